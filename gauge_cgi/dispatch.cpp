/*
 * Serves one request by parsing the query into the shared cgi_params, matching its display text
 * against a table and calling that entry's gauge with just the texts it takes. The gauge writes
 * its own response, so only the two error texts are written here. A null query matches no route
 * and gets the second of them, with status 0.
 */
#include "dispatch.h"

#include <cstdio>
#include <cstring>

#include "gauge_frame.h"
#include "gauges.h"
#include "query.h"

namespace {

using gauge_call = void (*)(const request_params &);

struct gauge_route {
    const char *display;
    gauge_call draw;
};

// Tried in this order; a name must match whole and case-sensitively.
const gauge_route routes[] = {
    {"upsload", [](const request_params &p) { draw_load_gauge(p.value); }},
    {"battcap", [](const request_params &p) { draw_charge_gauge(p.value, p.value2); }},
    {"battvolt", [](const request_params &p) { draw_battery_volts_gauge(p.value, p.value2); }},
    {"utility", [](const request_params &p) { draw_line_volts_gauge(p.value, p.value2, p.value3); }},
    {"outputv", [](const request_params &p) { draw_output_volts_gauge(p.value); }},
    {"runtime", [](const request_params &p) { draw_runtime_gauge(p.value, p.value2); }},
};

}  // namespace

int serve_request(char *query)
{
    // Parsing writes only the fields the query names, so without this reset a second call in one
    // process would see the first one's values.
    cgi_params = {};
    FILE *out = response_stream();
    if (parse_query_string(query) != 0) {
        fputs("Broken string\n", out);
        return 1;
    }
    for (const gauge_route &route : routes) {
        if (strcmp(cgi_params.display, route.display) == 0) {
            route.draw(cgi_params);
            return 0;
        }
    }
    fputs("Content-type: text/plain\n\nInvalid request!\n", out);
    return 0;
}
