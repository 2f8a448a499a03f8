// A UPS's past on its page: the span asked for, four charts of it as
// inline SVG (no script: the page's policy allows none) and the outages.
#include "view_history.h"

#include "html_writer.h"
#include "json_writer.h"
#include "url_codec.h"
#include "web_response.h"
#include "web_time.h"

#include <cmath>
#include <cstring>
#include <ctime>

namespace {

const history_range ranges[] = {
    {"1h", 3600},
    {"24h", 24 * 3600},
    {"7d", 7 * 86400},
    {"30d", 30 * 86400},
};

// Which value of a point a chart draws.
enum class series { charge, runtime, load, line };

struct chart_spec {
    series what;
    const char *id;
    const char *title;
    const char *unit;
    double floor;   // the scale's least top, so a flat line is not magnified
    bool from_zero; // the scale starts at 0; else just below the lowest value
};

// Charge and runtime first: what is left in an outage.
const chart_spec charts[] = {
    {series::charge, "charge", "Battery charge", "%", 100, true},
    {series::runtime, "runtime", "Runtime left", "min", 10, true},
    {series::load, "load", "Load", "%", 100, true},
    {series::line, "line", "Line voltage", "V", 0, false},
};

// The drawing's own units; the SVG scales to the page's width.
constexpr double WIDTH = 640, HEIGHT = 170;
constexpr double LEFT = 46, RIGHT = 632, TOP = 8, BOTTOM = 146;
constexpr int TICKS = 4;
constexpr int OUTAGE_ROWS = 20;
constexpr int OUTAGES_JSON_MAX = 100;

history_point points[HISTORY_CHART_MAX];
history_chart chart;
history_outage outages[OUTAGES_JSON_MAX];

double value_of(const history_point &p, series what)
{
    switch (what) {
    case series::charge: return p.charge_percent;
    case series::runtime: return p.runtime_minutes;
    case series::load: return p.load_percent;
    case series::line: return p.line_volts;
    }
    return NAN;
}

bool has_value(const history_point &p, series what)
{
    return p.reachable && std::isfinite(value_of(p, what));
}

struct extent {
    double low = 0, high = 0, latest = 0;
    int count = 0;
};

extent extent_of(series what, int count)
{
    extent e;
    for (int i = 0; i < count; ++i) {
        if (!has_value(points[i], what))
            continue;
        double v = value_of(points[i], what);
        e.low = e.count == 0 || v < e.low ? v : e.low;
        e.high = e.count == 0 || v > e.high ? v : e.high;
        e.latest = v;
        ++e.count;
    }
    return e;
}

// The scale of a chart: [bottom, top] of its values.
void scale_of(const chart_spec &drawn, const extent &e, double *bottom, double *top)
{
    *bottom = drawn.from_zero || e.count == 0 ? 0 : std::floor(e.low / 10) * 10 - 10;
    *top = e.count == 0 ? (drawn.floor > 0 ? drawn.floor : 250) : e.high;
    if (*top < drawn.floor)
        *top = drawn.floor;
    if (!drawn.from_zero)
        *top = std::ceil(*top / 10) * 10 + 10;
    if (*top <= *bottom)
        *top = *bottom + 1;
}

struct frame {
    long long from, to;
    double bottom, top;
};

double x_of(const frame &f, long long time)
{
    double share = static_cast<double>(time - f.from) / static_cast<double>(f.to - f.from);
    share = share < 0 ? 0 : share > 1 ? 1 : share;
    return LEFT + share * (RIGHT - LEFT);
}

double y_of(const frame &f, double value)
{
    double share = (value - f.bottom) / (f.top - f.bottom);
    share = share < 0 ? 0 : share > 1 ? 1 : share;
    return BOTTOM - share * (BOTTOM - TOP);
}

// The periods on battery as bands behind the line.
void write_shading(std::FILE *out, const frame &f, int count)
{
    for (int i = 0; i < count;) {
        if (!points[i].on_battery) {
            ++i;
            continue;
        }
        int end = i;
        while (end + 1 < count && points[end + 1].on_battery &&
               points[end + 1].time - points[end].time <= chart.step_seconds)
            ++end;
        double x0 = x_of(f, points[i].time);
        double x1 = x_of(f, points[end].time + chart.step_seconds);
        web_printf(out, "<rect class=\"onbatt\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\"/>", x0, TOP,
                   x1 - x0, BOTTOM - TOP);
        i = end + 1;
    }
}

// One polyline per run of known values: a step without a value, or a host
// that was not reachable, breaks the line.
void write_lines(std::FILE *out, const frame &f, series what, int count)
{
    bool open = false;
    for (int i = 0; i < count; ++i) {
        bool joins = open && points[i].time - points[i - 1].time <= chart.step_seconds;
        if (open && (!has_value(points[i], what) || !joins)) {
            web_write(out, "\"/>");
            open = false;
        }
        if (!has_value(points[i], what))
            continue;
        double x = x_of(f, points[i].time), y = y_of(f, value_of(points[i], what));
        if (!open) {
            web_printf(out, "<polyline class=\"line\" points=\"%.1f,%.1f", x, y);
            open = true;
            // A lone point still shows: a line of its own step's width.
            if (i + 1 >= count || !has_value(points[i + 1], what) ||
                points[i + 1].time - points[i].time > chart.step_seconds)
                web_printf(out, " %.1f,%.1f", x_of(f, points[i].time + chart.step_seconds), y);
        } else {
            web_printf(out, " %.1f,%.1f", x, y);
        }
    }
    if (open)
        web_write(out, "\"/>");
}

// The time axis in the server's local time: clock times for a day or
// less, dates beyond.
void write_axes(std::FILE *out, const frame &f, const chart_spec &drawn, const history_range &range)
{
    web_printf(out, "<line class=\"axis\" x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\"/>", LEFT, BOTTOM, RIGHT,
               BOTTOM);
    web_printf(out, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.0f</text>", LEFT - 4, TOP + 10, f.top);
    web_printf(out, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.0f</text>", LEFT - 4, BOTTOM, f.bottom);
    web_printf(out, "<text x=\"4\" y=\"%.0f\">%s</text>", (TOP + BOTTOM) / 2, drawn.unit);
    for (int k = 0; k <= TICKS; ++k) {
        long long t = f.from + (f.to - f.from) * k / TICKS;
        char label[32];
        std::tm parts{};
        std::time_t when = static_cast<std::time_t>(t);
        localtime_r(&when, &parts);
        if (range.seconds <= 86400)
            std::strftime(label, sizeof label, "%H:%M", &parts);
        else
            std::strftime(label, sizeof label, "%m-%d", &parts);
        const char *anchor = k == 0 ? "start" : k == TICKS ? "end" : "middle";
        web_printf(out, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"%s\">%s</text>", x_of(f, t), BOTTOM + 16,
                   anchor, label);
    }
}

void write_chart(std::FILE *out, const chart_spec &drawn, const history_range &range, long long now, int count)
{
    extent e = extent_of(drawn.what, count);
    frame f{now - range.seconds, now, 0, 0};
    scale_of(drawn, e, &f.bottom, &f.top);
    web_printf(out, "<figure class=\"chart\"><figcaption id=\"chart-%s\">%s, %s</figcaption>\n", drawn.id,
               drawn.title, drawn.unit);
    web_printf(out, "<svg viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-labelledby=\"chart-%s chart-%s-text\">",
               WIDTH, HEIGHT, drawn.id, drawn.id);
    write_shading(out, f, count);
    write_axes(out, f, drawn, range);
    write_lines(out, f, drawn.what, count);
    web_write(out, "</svg>\n");
    web_printf(out, "<p class=\"muted chart-text\" id=\"chart-%s-text\">", drawn.id);
    if (e.count == 0)
        web_printf(out, "No readings in the last %s.", range.name);
    else
        web_printf(out, "Lowest %.1f %s, highest %.1f %s, latest %.1f %s.", e.low, drawn.unit, e.high, drawn.unit,
                   e.latest, drawn.unit);
    web_write(out, "</p></figure>\n");
}

void write_range_links(std::FILE *out, const host_entry &entry, const history_range &range)
{
    web_write(out, "<p class=\"ranges\">Show the last ");
    for (const history_range &r : ranges) {
        if (&r != ranges)
            web_write(out, " \xC2\xB7 ");
        if (std::strcmp(r.name, range.name) == 0) {
            web_printf(out, "<strong aria-current=\"page\">%s</strong>", r.name);
            continue;
        }
        web_write(out, "<a href=\"");
        url_write_path(out, self_path());
        web_write(out, "?host=");
        url_write_component(out, entry.host);
        web_printf(out, "&amp;range=%s\">%s</a>", r.name, r.name);
    }
    web_write(out, "</p>\n");
}

int load_points(const recorder_source &source, const char *host, const history_range &range, long long now)
{
    chart = {};
    if (history_chart_points(source.db, host, now - range.seconds, now, points, HISTORY_CHART_MAX, &chart) < 0)
        return -1;
    if (chart.step_seconds <= 0)
        chart.step_seconds = 1;
    return chart.count;
}

// "mains returned", "UPS lost, last seen 14:35", "ongoing".
void write_outage_end(std::FILE *out, const history_outage &o, long long now)
{
    char clock[32];
    if (std::strcmp(o.ended, "line") == 0) {
        web_write(out, "mains returned");
    } else if (std::strcmp(o.ended, "lost") == 0) {
        write_clock_minutes(clock, sizeof clock, o.end, now);
        web_printf(out, "UPS lost, last seen %s", clock);
    } else {
        web_write(out, "ongoing");
    }
}

// Each cell is labelled, so a phone's card says what it holds.
void write_lowest(std::FILE *out, const char *label, double value, const char *unit)
{
    web_printf(out, "<td class=\"num\" data-label=\"%s\">", label);
    if (std::isfinite(value))
        web_printf(out, "%.1f %s</td>", value, unit);
    else
        web_write(out, "<span class=\"muted\">\xE2\x80\x94</span></td>");
}

void write_outages_html(std::FILE *out, const recorder_source &source, const char *host, long long now)
{
    int count = 0, total = 0;
    web_write(out, "<h2>Outages</h2>\n");
    if (history_outages(source.db, host, outages, OUTAGE_ROWS, &count, &total) < 0) {
        web_write(out, "<p class=\"note\">The outages cannot be read: ");
        html_text(out, history_error(source.db));
        web_write(out, "</p>\n");
        return;
    }
    if (total == 0) {
        web_write(out, "<p class=\"muted\">The recorder has seen no outage of this UPS.</p>\n");
        return;
    }
    web_write(out, "<table class=\"outages\">\n");
    if (total > count)
        web_printf(out, "<caption>The latest %d of %d outages, newest first</caption>\n", count, total);
    else
        web_printf(out, "<caption>%d outage%s, newest first</caption>\n", total, total == 1 ? "" : "s");
    web_write(out, "<thead><tr><th scope=\"col\">Start</th><th scope=\"col\">Duration</th>"
              "<th scope=\"col\">Lowest charge</th><th scope=\"col\">Lowest runtime</th>"
              "<th scope=\"col\">How it ended</th></tr></thead>\n<tbody>\n");
    for (int i = 0; i < count; ++i) {
        const history_outage &o = outages[i];
        char start[32], duration[32];
        write_clock_minutes(start, sizeof start, o.start, now);
        write_duration(duration, sizeof duration, (o.end > 0 ? o.end : now) - o.start);
        web_printf(out, "<tr><td data-label=\"Start\">%s</td><td data-label=\"Duration\">%s</td>", start, duration);
        write_lowest(out, "Lowest charge", o.lowest_charge_percent, "%");
        write_lowest(out, "Lowest runtime", o.lowest_runtime_minutes, "min");
        web_write(out, "<td data-label=\"How it ended\">");
        write_outage_end(out, o, now);
        web_write(out, "</td></tr>\n");
    }
    web_write(out, "</tbody>\n</table>\n");
}

void write_point_json(std::FILE *out, const history_point &p)
{
    json_list point;
    web_write(out, "{");
    json_member(out, point, "time");
    json_time(out, p.time);
    const struct {
        const char *name;
        double value;
    } values[] = {
        {"load_percent", p.load_percent},
        {"battery_charge_percent", p.charge_percent},
        {"runtime_minutes", p.runtime_minutes},
        {"line_volts", p.line_volts},
    };
    for (const auto &v : values) {
        json_member(out, point, v.name);
        json_number(out, v.value, nullptr); // null when unknown
    }
    json_member(out, point, "on_battery");
    web_write(out, p.on_battery ? "true" : "false");
    json_member(out, point, "reachable");
    web_write(out, p.reachable ? "true" : "false");
    web_write(out, "}");
}

void write_outage_json(std::FILE *out, const history_outage &o, long long now)
{
    json_list outage;
    web_write(out, "{");
    json_member(out, outage, "start");
    json_time(out, o.start);
    json_member(out, outage, "end");
    json_time(out, o.end); // null while ongoing
    json_member(out, outage, "seconds");
    web_printf(out, "%lld", (o.end > 0 ? o.end : now) - o.start);
    json_member(out, outage, "lowest_charge_percent");
    json_number(out, o.lowest_charge_percent, nullptr);
    json_member(out, outage, "lowest_runtime_minutes");
    json_number(out, o.lowest_runtime_minutes, nullptr);
    json_member(out, outage, "ended");
    json_string(out, o.ended);
    web_write(out, "}");
}

} // namespace

bool find_history_range(const char *text, history_range *range)
{
    for (const history_range &r : ranges) {
        if (std::strcmp(r.name, text) == 0) {
            *range = r;
            return true;
        }
    }
    return false;
}

history_range default_history_range()
{
    return ranges[1];
}

void write_history_html(std::FILE *out, const recorder_source &source, const host_entry &entry,
                        const history_range &range, long long now)
{
    web_write(out, "<h2>History</h2>\n");
    if (!source.db) {
        web_write(out, "<p class=\"muted\">No history: the recorder's database is not in use "
                  "(see OHMSENTRY_DATABASE).</p>\n");
        return;
    }
    write_range_links(out, entry, range);
    int count = load_points(source, entry.host, range, now);
    if (count < 0) {
        web_write(out, "<p class=\"note\">The history cannot be read: ");
        html_text(out, history_error(source.db));
        web_write(out, "</p>\n");
        return;
    }
    web_write(out, "<p class=\"muted\">Shaded: on battery. A gap: the host did not answer, or the "
              "reading is unknown.</p>\n<div class=\"charts\">\n");
    for (const chart_spec &drawn : charts)
        write_chart(out, drawn, range, now, count);
    web_write(out, "</div>\n");
    write_outages_html(out, source, entry.host, now);
}

void write_history_json(std::FILE *out, const recorder_source &source, const char *host,
                        const history_range &range, long long now)
{
    int count = source.db ? load_points(source, host, range, now) : -1;
    web_write(out, ", \"history\": ");
    if (count < 0) {
        web_write(out, "null");
    } else {
        web_write(out, "{\"range\": ");
        json_string(out, range.name);
        web_printf(out, ", \"step_seconds\": %d, \"points\": [", chart.step_seconds);
        json_list list;
        for (int i = 0; i < count; ++i) {
            json_next(out, list);
            write_point_json(out, points[i]);
        }
        web_write(out, "]}");
    }
    web_write(out, ", \"outages\": [");
    int listed = 0, total = 0;
    if (source.db && history_outages(source.db, host, outages, OUTAGES_JSON_MAX, &listed, &total) >= 0) {
        json_list list;
        for (int i = 0; i < listed; ++i) {
            json_next(out, list);
            write_outage_json(out, outages[i], now);
        }
    }
    web_write(out, "]");
}
