// In-process cost of a gauge request and of the rectangle fill, without the
// process start-up that bench/run.sh measures around them.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "dispatch.h"
#include "gauge_frame.h"

namespace {

// The same queries as bench/run.sh: readings a status page sends for a healthy UPS.
struct gauge_query {
    const char *gauge;
    const char *query;
};

const gauge_query gauge_queries[] = {
    {"upsload", "host=127.0.0.1&display=upsload&value=42.5"},
    {"battcap", "host=127.0.0.1&display=battcap&value=64.5&value2=20"},
    {"battvolt", "host=127.0.0.1&display=battvolt&value=27.1&value2=24"},
    {"utility", "host=127.0.0.1&display=utility&value=230.2&value2=208&value3=253"},
    {"outputv", "host=127.0.0.1&display=outputv&value=229.8"},
    {"runtime", "host=127.0.0.1&display=runtime&value=34.5&value2=5"},
};

// A response is written into a fixed buffer, rewound before every request, so
// that no write reaches the kernel.
struct memory_response {
    char buffer[64 * 1024];
    FILE *stream = fmemopen(buffer, sizeof buffer, "w");
    memory_response() { set_response_stream(stream); }
    ~memory_response()
    {
        set_response_stream(nullptr);
        fclose(stream);
    }
    bool is_gif() { return strncmp(buffer, "Content-type: image/gif\n", 24) == 0; }
};

void BM_gauge_request(benchmark::State &state)
{
    const gauge_query &g = gauge_queries[state.range(0)];
    char text[128];
    memory_response response;
    long bytes = 0;
    for (auto _ : state) {
        strcpy(text, g.query);  // parsing cuts the query in place
        rewind(response.stream);
        serve_request(text);
        fflush(response.stream);
        bytes = ftell(response.stream);
    }
    // A wrong query would time the short error response instead of a gauge.
    if (!response.is_gif())
        state.SkipWithError("the query did not draw a gauge");
    state.SetLabel(g.gauge);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_gauge_request)->DenseRange(0, 5);

struct fill_shape {
    const char *name;
    int x1, y1, x2, y2;
};

const fill_shape fill_shapes[] = {
    {"canvas", 0, 0, GAUGE_WIDTH, GAUGE_HEIGHT},
    {"band", 50, 0, GAUGE_WIDTH, 60},
    {"bar", 75, 150, 125, 300},
    {"far-out", INT_MIN, INT_MIN, INT_MAX, INT_MAX},
    {"outside", -1000000, 400, 1000000, 1000000},
};

void BM_fill_rect(benchmark::State &state)
{
    const fill_shape &s = fill_shapes[state.range(0)];
    gdImagePtr im = gdImageCreate(GAUGE_WIDTH, GAUGE_HEIGHT);
    alloc_gauge_colors(im);
    for (auto _ : state) {
        fill_rect(im, s.x1, s.y1, s.x2, s.y2, gauge_palette.red);
        benchmark::DoNotOptimize(im->pixels);
        benchmark::ClobberMemory();
    }
    state.SetLabel(s.name);
    gdImageDestroy(im);
}
BENCHMARK(BM_fill_rect)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
