// A UPS's past on its page: the span asked for, four charts of it as
// inline SVG (no script: the page's policy allows none) and the outages.
#include "view_history.h"

#include "chart_axes.h"
#include "history_store.h"
#include "html_writer.h"
#include "json_writer.h"
#include "url_codec.h"
#include "web_response.h"
#include "web_time.h"

#include <cmath>
#include <cstring>
#include <ctime>

namespace {

// The name is the `range` value in the links, their text and the JSON's "range";
// find_history_range matches it exactly. default_history_range picks by position, so a row put
// before "24h" changes the default.
const history_range ranges[] = {
    {"1h", 3600},
    {"24h", 24 * 3600},
    {"7d", 7 * 86400},
    {"30d", 30 * 86400},
};

// The two member pointers pick one reading out of a point, `mean` from the point itself and
// `reading` from its low and high, so one set of functions draws all four charts. Both must name
// the same quantity, or the band would not belong to its line.
struct chart_spec {
    const char *id;
    const char *title;
    const char *unit;
    double history_point::*mean;
    double history_point_values::*reading; // the same reading among the lowest and highest
    double floor;   // the scale's least top, so a flat line is not magnified
    bool from_zero; // the scale starts at 0; else a little below the lowest value
};

// Charge and runtime first: what is left in an outage.
const chart_spec charts[] = {
    {"charge", "Battery charge", "%", &history_point::charge_percent, &history_point_values::charge_percent, 100,
     true},
    {"runtime", "Runtime left", "min", &history_point::runtime_minutes, &history_point_values::runtime_minutes,
     10, true},
    {"load", "Load", "%", &history_point::load_percent, &history_point_values::load_percent, 100, true},
    {"line", "Line voltage", "V", &history_point::line_volts, &history_point_values::line_volts, 0, false},
};

// Doubles, because they are printed with %.0f and mixed with the fractional x of the bands.
constexpr double WIDTH = CHART_WIDTH, HEIGHT = CHART_HEIGHT;
constexpr double RIGHT = CHART_RIGHT, TOP = CHART_TOP, BOTTOM = CHART_BOTTOM;
// A period on battery never narrower than this: 2 px where the chart is
// drawn 320 px wide.
constexpr double EVENT_WIDTH_MIN = 4;
// Both outage limits load into the one `outages` array, which has OUTAGES_JSON_MAX entries, so
// this must not exceed it.
constexpr int OUTAGE_ROWS = 20;
constexpr int OUTAGES_JSON_MAX = 100;

// Shared by the functions below rather than passed along: load_points fills `points` and `chart`,
// and must have succeeded before anything is drawn or listed from them. Each load overwrites the
// last, so two requests cannot be served at once from these buffers.
history_point points[HISTORY_CHART_MAX];
history_chart chart;
history_outage outages[OUTAGES_JSON_MAX];

// An unreachable host's point counts as having no value whatever number it carries, which is what
// opens a gap in the line.
bool has_value(const history_point &p, const chart_spec &drawn)
{
    return p.reachable && std::isfinite(p.*drawn.mean);
}

// A step's lowest and highest, the mean where the database has none.
double low_of(const history_point &p, const chart_spec &drawn)
{
    double v = p.low.*drawn.reading;
    return std::isfinite(v) ? v : p.*drawn.mean;
}

double high_of(const history_point &p, const chart_spec &drawn)
{
    double v = p.high.*drawn.reading;
    return std::isfinite(v) ? v : p.*drawn.mean;
}

struct extent {
    double low = 0, high = 0, latest = 0;
    int count = 0;
};

// Taken from each step's lowest and highest rather than its mean, so the scale made from it has
// room for the whole band. `latest` is the mean of the last point with a value, which relies on
// the points being in time order. `count` leaves out points without a value; at 0 the other fields
// mean nothing.
extent extent_of(const chart_spec &drawn, int count)
{
    extent e;
    for (int i = 0; i < count; ++i) {
        if (!has_value(points[i], drawn))
            continue;
        double low = low_of(points[i], drawn), high = high_of(points[i], drawn);
        // The first value is taken as it is; compared with the initial 0, a lowest of 228 would
        // never replace it.
        e.low = e.count == 0 || low < e.low ? low : e.low;
        e.high = e.count == 0 || high > e.high ? high : e.high;
        e.latest = points[i].*drawn.mean;
        ++e.count;
    }
    return e;
}

// The scale of a chart: round ticks over its values, never below 0 (no
// reading charted is negative).
value_axis scale_of(const chart_spec &drawn, const extent &e)
{
    // The scale of an empty chart: 0 to 100 for charge, 0 to 10 for runtime, and 0 to 250 for line
    // voltage, which has no floor of its own.
    double low = 0, high = drawn.floor > 0 ? drawn.floor : 250;
    if (e.count > 0) {
        // Line voltage from 228 to 236 gives 218 to 246 before rounding; a lowest of 4 gives 0,
        // not -6. Runtime with a highest of 42 gives 0 to 42, and with a highest of 6 gives 0 to
        // 10 because of the floor.
        low = drawn.from_zero ? 0 : std::fmax(0, e.low - 10);
        high = std::fmax(drawn.from_zero ? e.high : e.high + 10, drawn.floor);
    }
    return round_value_axis(low, high);
}

// The periods on battery as bands behind the line, each at least
// EVENT_WIDTH_MIN wide so that a short one still shows.
void write_shading(std::FILE *out, const chart_frame &f, int count)
{
    // No increment here: the body moves on by one point, or past the whole band it has just drawn.
    for (int i = 0; i < count;) {
        if (!points[i].on_battery) {
            ++i;
            continue;
        }
        int end = i;
        // Points join while they are on battery and at most one step apart, so a missing step
        // splits the band rather than claiming battery use nobody recorded.
        while (end + 1 < count && points[end + 1].on_battery &&
               points[end + 1].time - points[end].time <= chart.step_seconds)
            ++end;
        double x0 = chart_x(f, points[i].time);
        // A point stands for the step that starts at its time, so the band runs to the end of its
        // last step: with 60 s steps, points at 0, 60 and 120 shade 0 to 180.
        double x1 = chart_x(f, points[end].time + chart.step_seconds);
        if (x1 - x0 < EVENT_WIDTH_MIN) {
            // A narrow band grows to the right, and at the chart's edge to the left instead: one
            // from RIGHT - 1 to RIGHT becomes RIGHT - 4 to RIGHT.
            x1 = std::fmin(x0 + EVENT_WIDTH_MIN, RIGHT);
            x0 = x1 - EVENT_WIDTH_MIN;
        }
        web_printf(out, "<rect class=\"onbatt\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\"/>", x0, TOP,
                   x1 - x0, BOTTOM - TOP);
        i = end + 1;
    }
}

// The next run of points with a value at or after *first: steps that
// follow each other, none unknown, none of a host that was not reachable.
// *first and *last are its ends; false when there is none.
bool next_run(const chart_spec &drawn, int count, int *first, int *last)
{
    // Work on a copy, so that *first and *last stay as they were when no run is found.
    int i = *first;
    while (i < count && !has_value(points[i], drawn))
        ++i;
    if (i >= count)
        return false;
    int end = i;
    // Two points with values still belong to different runs when a step between them is missing;
    // otherwise the line would bridge the gap.
    while (end + 1 < count && has_value(points[end + 1], drawn) &&
           points[end + 1].time - points[end].time <= chart.step_seconds)
        ++end;
    *first = i;
    *last = end;
    return true;
}

void write_vertex(std::FILE *out, const chart_frame &f, long long time, double value)
{
    // The leading space separates the vertices, as the list in a `points` attribute allows.
    web_printf(out, " %.1f,%.1f", chart_x(f, time), chart_y(f, value));
}

// One line of the means and one band from the lowest to the highest per
// run; a gap breaks both.  A lone point still shows: a line of its own
// step's width.
void write_lines(std::FILE *out, const chart_frame &f, const chart_spec &drawn, int count)
{
    int step = chart.step_seconds;
    // next_run moves i to the start of the run it finds, and the loop goes on from the point after
    // its end.
    for (int i = 0, last = 0; next_run(drawn, count, &i, &last); i = last + 1) {
        bool lone = last == i;
        web_write(out, "<polygon class=\"band\" points=\"");
        for (int k = i; k <= last; ++k)
            write_vertex(out, f, points[k].time, high_of(points[k], drawn));
        // One point alone would give an outline without area. With a 60 s step, a point at 600
        // gets the corners 600 and 660 along the top, then 660 and 600 along the bottom.
        if (lone) {
            write_vertex(out, f, points[i].time + step, high_of(points[i], drawn));
            write_vertex(out, f, points[i].time + step, low_of(points[i], drawn));
        }
        // The lows go backwards so that the outline runs round the band: high A, high B, high C,
        // low C, low B, low A. In forward order the polygon would cross itself.
        for (int k = last; k >= i; --k)
            write_vertex(out, f, points[k].time, low_of(points[k], drawn));
        web_write(out, "\"/><polyline class=\"line\" points=\"");
        for (int k = i; k <= last; ++k)
            write_vertex(out, f, points[k].time, points[k].*drawn.mean);
        if (lone)
            write_vertex(out, f, points[i].time + step, points[i].*drawn.mean);
        web_write(out, "\"/>");
    }
}

// Goes from the readings' extent to a rounded axis, and from that to the frame that maps times and
// values to coordinates. The text below the chart uses the extent, not the axis, so it gives the
// real extremes and not the rounded ones.
void write_chart(std::FILE *out, const chart_spec &drawn, const history_range &range, long long now, int count)
{
    extent e = extent_of(drawn, count);
    value_axis axis = scale_of(drawn, e);
    // The time axis is the range asked for, not the span of the points, so a recorder that started
    // late leaves the left side empty.
    chart_frame f{now - range.seconds, now, axis.bottom, axis.top};
    web_printf(out, "<figure class=\"chart\"><figcaption id=\"chart-%s\">%s, %s</figcaption>\n", drawn.id,
               drawn.title, drawn.unit);
    // The label joins the caption above and the text paragraph below by their ids, so each chart's
    // id must be unique on the page.
    web_printf(out, "<svg viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-labelledby=\"chart-%s chart-%s-text\">",
               WIDTH, HEIGHT, drawn.id, drawn.id);
    // SVG paints in document order: shading first, or it would cover the axes and the lines.
    write_shading(out, f, count);
    write_chart_axes(out, f, axis);
    write_lines(out, f, drawn, count);
    web_write(out, "</svg>\n");
    web_printf(out, "<p class=\"muted chart-text\" id=\"chart-%s-text\">", drawn.id);
    if (e.count == 0) {
        web_printf(out, "No readings in the last %s.", range.name);
    } else {
        // A no-break space holds each number to its unit on a narrow screen.
        const struct {
            const char *name;
            double value;
        } extremes[] = {{"Lowest ", e.low}, {", highest ", e.high}, {", latest ", e.latest}};
        for (const auto &x : extremes) {
            web_write(out, x.name);
            web_write_fixed(out, x.value, 1);
            web_printf(out, "\xC2\xA0%s", drawn.unit);
        }
        web_write(out, ".");
    }
    web_write(out, "</p></figure>\n");
}

void write_range_links(std::FILE *out, const host_entry &entry, const history_range &range)
{
    web_write(out, "<p class=\"ranges\">Show the last ");
    for (const history_range &r : ranges) {
        if (&r != ranges)
            web_write(out, " \xC2\xB7 ");
        // Compared by name because the caller's range is a copy, not an element of `ranges`.
        if (std::strcmp(r.name, range.name) == 0) {
            web_printf(out, "<strong aria-current=\"page\">%s</strong>", r.name);
            continue;
        }
        web_write(out, "<a href=\"");
        url_write_path(out, self_path());
        web_write(out, "?host=");
        // Encoded as a URL component, so that a character such as & in the host cannot end the
        // parameter early.
        url_write_component(out, entry.host);
        web_printf(out, "&amp;range=%s\">%s</a>", r.name, r.name);
    }
    web_write(out, "</p>\n");
}

// Fills `points` and `chart` for the span that ends at now, and returns the number of points, or
// -1 when the database cannot be read. No points is 0, not a failure.
int load_points(const recorder_source &source, const char *host, const history_range &range, long long now)
{
    chart = {};
    if (history_chart_points(source.db, host, now - range.seconds, now, points, HISTORY_CHART_MAX, &chart) < 0)
        return -1;
    // With a step of 0, points at different times would never join into a run, and a lone point
    // would have no width.
    if (chart.step_seconds <= 0)
        chart.step_seconds = 1;
    return chart.count;
}

// "mains returned", "UPS lost, last seen 14:35", "ongoing".
void write_outage_end(std::FILE *out, const history_outage &o, long long now)
{
    char clock[32];
    // Any word other than "line" and "lost" is shown as ongoing.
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
    if (std::isfinite(value)) {
        web_write_fixed(out, value, 1);
        web_printf(out, " %s</td>", unit);
    } else
        web_write(out, "<span class=\"muted\">\xE2\x80\x94</span></td>");
}

void write_outages_html(std::FILE *out, const recorder_source &source, const char *host, long long now)
{
    int count = 0, total = 0;
    web_write(out, "<h2>Outages</h2>\n");
    // `count` is how many were loaded, at most OUTAGE_ROWS, and `total` how many there are: 35
    // outages give a caption of "The latest 20 of 35".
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
        write_duration(duration, sizeof duration, span_seconds(o.start, o.end, now));
        web_printf(out, "<tr><td data-label=\"Start\">%s</td><td data-label=\"Duration\">%s</td>", start, duration);
        write_lowest(out, "Lowest charge", o.lowest_charge_percent, "%");
        write_lowest(out, "Lowest runtime", o.lowest_runtime_minutes, "min");
        web_write(out, "<td data-label=\"How it ended\">");
        write_outage_end(out, o, now);
        web_write(out, "</td></tr>\n");
    }
    web_write(out, "</tbody>\n</table>\n");
}

// The four readings under the names of a point's means, null when unknown.
void write_values_json(std::FILE *out, json_list &list, const history_point_values &v)
{
    const struct {
        const char *name;
        double value;
    } values[] = {
        {"load_percent", v.load_percent},
        {"battery_charge_percent", v.charge_percent},
        {"runtime_minutes", v.runtime_minutes},
        {"line_volts", v.line_volts},
    };
    // json_number is given no written form here, as these values come from the database and not
    // from a report's text.
    for (const auto &value : values) {
        json_member(out, list, value.name);
        json_number(out, value.value, nullptr);
    }
}

void write_point_values_json(std::FILE *out, const history_point_values &v)
{
    // A list of its own, since these members sit in a nested object and must start without a
    // comma.
    json_list values;
    web_write(out, "{");
    write_values_json(out, values, v);
    web_write(out, "}");
}

// Unlike the charts, this keeps the points of an unreachable host; a script tells them by
// "reachable".
void write_point_json(std::FILE *out, const history_point &p)
{
    json_list point;
    web_write(out, "{");
    json_member(out, point, "time");
    json_time(out, p.time);
    // The means are placed by position, and all are doubles: another order of the struct's fields
    // would swap readings without a compile error.
    write_values_json(out, point, {p.load_percent, p.charge_percent, p.runtime_minutes, p.line_volts});
    json_member(out, point, "on_battery");
    web_write(out, p.on_battery ? "true" : "false");
    json_member(out, point, "reachable");
    web_write(out, p.reachable ? "true" : "false");
    json_member(out, point, "low");
    write_point_values_json(out, p.low);
    json_member(out, point, "high");
    write_point_values_json(out, p.high);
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
    web_printf(out, "%lld", span_seconds(o.start, o.end, now));
    json_member(out, outage, "lowest_charge_percent");
    json_number(out, o.lowest_charge_percent, nullptr);
    json_member(out, outage, "lowest_runtime_minutes");
    json_number(out, o.lowest_runtime_minutes, nullptr);
    json_member(out, outage, "ended");
    json_string(out, o.ended);
    web_write(out, "}");
}

} // namespace

// Leaves *range untouched when the text matches no name, so the caller must check the result or
// set a default first.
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
    // Written before the load, so the reader can still choose another range when this one cannot
    // be read.
    write_range_links(out, entry, range);
    // Loaded once; the four charts then draw from the same points.
    int count = load_points(source, entry.host, range, now);
    if (count < 0) {
        web_write(out, "<p class=\"note\">The history cannot be read: ");
        html_text(out, history_error(source.db));
        web_write(out, "</p>\n");
        return;
    }
    web_write(out, "<p class=\"muted\">The line: each step's mean, in a band from its lowest to its highest "
              "reading. Shaded: on battery. A gap: the host did not answer, or the reading is unknown.</p>\n"
              "<div class=\"charts\">\n");
    for (const chart_spec &drawn : charts)
        write_chart(out, drawn, range, now, count);
    web_write(out, "</div>\n");
    // The outages are not limited to the chosen range: the host and the row limit alone select
    // them.
    write_outages_html(out, source, entry.host, now);
}

void write_history_json(std::FILE *out, const recorder_source &source, const char *host,
                        const history_range &range, long long now)
{
    // No database and a failed read both become -1 and so "history": null; a readable history
    // without points is an object with an empty list.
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
    // A failed read leaves the array empty, just as no outages would; the brackets go out either
    // way, so the document stays valid JSON.
    if (source.db && history_outages(source.db, host, outages, OUTAGES_JSON_MAX, &listed, &total) >= 0) {
        json_list list;
        for (int i = 0; i < listed; ++i) {
            json_next(out, list);
            write_outage_json(out, outages[i], now);
        }
    }
    web_write(out, "]");
}
