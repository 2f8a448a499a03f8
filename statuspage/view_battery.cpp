// A UPS's battery on its page: what the recorder worked out of its
// discharges, the health each one showed over time, and the discharges
// themselves, so that a reader can see what the verdict rests on.
#include "view_battery.h"

#include "battery_facts.h"
#include "chart_axes.h"
#include "html_writer.h"
#include "json_writer.h"
#include "web_response.h"
#include "web_time.h"

#include <cmath>
#include <cstring>

namespace {

// The chart's points come from the newest this many discharges; the
// table shows the newest DISCHARGE_ROWS of them, the JSON DISCHARGES_JSON_MAX.
constexpr int DISCHARGES_MAX = 400;
constexpr int DISCHARGE_ROWS = 20;
// Must not exceed DISCHARGES_MAX: write_battery_json reads up to this many into discharges[],
// which has room for that many.
constexpr int DISCHARGES_JSON_MAX = 100;

constexpr double DAY = 86400;
// The lines the verdicts are drawn at, in percent.
constexpr double WEAK_LINE = 80, WATCH_LINE = 90;

// Module storage shared by both entry points: write_battery_html and write_battery_json each
// refill it from index 0, and the functions that walk it take the count of that read. Entries past
// that count may be left over from an earlier read and must not be used.
history_discharge discharges[DISCHARGES_MAX];

// The one test of what belongs on the chart. extent_of and write_points both use it, so the count
// and range in the text agree with the dots drawn. A discharge without a finite health ratio would
// have no place on the axis.
bool charted(const history_discharge &d)
{
    return d.qualifies && std::isfinite(d.health_ratio);
}

// With count 0 the other members are placeholders, not measurements, so count has to be looked at
// first.
struct health_extent {
    int count = 0;
    long long first = 0, last = 0;
    double low = 0, high = 0, latest = 0; // percent
};

// discharges[] is newest first.
health_extent extent_of(int count)
{
    health_extent e;
    // Walks from the oldest to the newest, so first is set once, by the oldest charted discharge,
    // while last and latest are overwritten until the newest one stands. Ratios of 1.00, 0.95 and
    // 0.82 in order of time give high 100, low 82, latest 82 and count 3.
    for (int i = count - 1; i >= 0; --i) {
        const history_discharge &d = discharges[i];
        if (!charted(d))
            continue;
        double percent = d.health_ratio * 100;
        // The count test makes the first point set both bounds. Compared with the initial 0
        // instead, low would stay at 0 for good.
        e.low = e.count == 0 || percent < e.low ? percent : e.low;
        e.high = e.count == 0 || percent > e.high ? percent : e.high;
        e.first = e.count == 0 ? d.start : e.first;
        e.last = d.start;
        e.latest = percent;
        ++e.count;
    }
    return e;
}

// The span drawn: the points' own, a twentieth wider on the left and a
// sixth on the right, where the 80 % and 90 % labels stand (about 60 of
// the chart's 640 units wide in a phone's larger type), so that the latest
// point never runs into them; at least half a day each side, so that a
// lone point stands inside the frame.
chart_frame frame_of(const health_extent &e, const value_axis &axis)
{
    long long span = e.last - e.first;
    long long least = static_cast<long long>(DAY) / 2;
    // The half day gives way to the proportional margin once the span passes 10 days on the left
    // and 3 days on the right. Points 60 days apart get 3 days before and 10 after; a lone point
    // has span 0 and gets 43200 seconds on each side, which also keeps the frame's width from
    // being zero.
    long long before = span / 20 > least ? span / 20 : least;
    long long after = span / 6 > least ? span / 6 : least;
    return {e.first - before, e.last + after, axis.bottom, axis.top};
}

// The 80 % and 90 % lines, labelled at the right: 90 above its line, 80
// below its own, so the two labels never meet.
void write_limits(std::FILE *out, const chart_frame &f)
{
    const struct {
        double value;
        const char *css_class;
        const char *dy;
    } limits[] = {{WATCH_LINE, "watch", "-0.3em"}, {WEAK_LINE, "weak", "1em"}};
    // Vertical coordinates grow downwards in SVG, so the negative dy lifts the 90 label above its
    // line and the positive one drops the 80 label below.
    for (const auto &limit : limits) {
        double y = chart_y(f, limit.value);
        web_printf(out, "<line class=\"limit %s\" x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\"/>",
                   limit.css_class, CHART_LEFT, y, CHART_RIGHT, y);
        web_printf(out, "<text class=\"y\" x=\"%.0f\" y=\"%.1f\" dy=\"%s\" text-anchor=\"end\">%.0f %%</text>",
                   CHART_RIGHT - 4, y, limit.dy, limit.value);
    }
}

void write_points(std::FILE *out, const chart_frame &f, int count)
{
    // The line goes out first and the dots in a second pass, because SVG paints in document order
    // and the dots must lie on top. A lone point gives the line no length, so its dot is what
    // makes it visible. A discharge that is not charted leaves no gap: the line joins its
    // neighbours.
    web_write(out, "<polyline class=\"line\" points=\"");
    for (int i = count - 1; i >= 0; --i)
        if (charted(discharges[i]))
            web_printf(out, " %.1f,%.1f", chart_x(f, discharges[i].start), chart_y(f, discharges[i].health_ratio * 100));
    web_write(out, "\"/>");
    for (int i = count - 1; i >= 0; --i)
        if (charted(discharges[i]))
            web_printf(out, "<circle class=\"dot\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\"/>", chart_x(f, discharges[i].start),
                       chart_y(f, discharges[i].health_ratio * 100));
}

void write_chart(std::FILE *out, int count)
{
    health_extent e = extent_of(count);
    // Has to come before frame_of, which would otherwise build a span around time 0 from the
    // placeholder extent.
    if (e.count == 0) {
        web_write(out, "<p class=\"muted\">No discharge has a health figure yet: that takes two qualifying "
                  "discharges.</p>\n");
        return;
    }
    // Asking for at least 110 keeps the 80 and 90 lines and the 100 % baseline inside the frame
    // however low the health is. A highest point of 123 raises the request to 123.
    value_axis axis = round_value_axis(0, std::fmax(e.high, 110));
    chart_frame f = frame_of(e, axis);
    web_write(out, "<figure class=\"chart health\"><figcaption id=\"chart-health\">Health per discharge, % of "
              "the baseline</figcaption>\n");
    // The two names in aria-labelledby are the ids of the figcaption above and the paragraph
    // below; change them together or the chart loses its text alternative.
    web_printf(out, "<svg viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-labelledby=\"chart-health "
               "chart-health-text\">", CHART_WIDTH, CHART_HEIGHT);
    write_chart_axes(out, f, axis);
    write_limits(out, f);
    write_points(out, f, count);
    web_write(out, "</svg>\n");
    char first[16], last[16];
    // The dates come from the extent, not the frame, so they name real discharges and leave out
    // the margins.
    write_local_date(first, sizeof first, e.first);
    write_local_date(last, sizeof last, e.last);
    web_printf(out, "<p class=\"muted chart-text\" id=\"chart-health-text\">%d qualifying discharge%s from %s "
               "to %s: lowest %.0f\xC2\xA0%%, highest %.0f\xC2\xA0%%, latest %.0f\xC2\xA0%%. The lines mark "
               "80\xC2\xA0%% and 90\xC2\xA0%%.</p></figure>\n",
               e.count, e.count == 1 ? "" : "s", first, last, e.low, e.high, e.latest);
}

// Whatever is neither a self-test nor a calibration is labelled an outage, an unfamiliar kind
// included. The result is one of three fixed words, so the row can print it without html_text.
const char *kind_label(const history_discharge &d)
{
    return std::strcmp(d.kind, "selftest") == 0      ? "Self-test"
           : std::strcmp(d.kind, "calibration") == 0 ? "Calibration"
                                                     : "Outage";
}

const char DASH[] = "<span class=\"muted\">\xE2\x80\x94</span>";

void write_discharge_row(std::FILE *out, const history_discharge &d, long long now)
{
    char start[32], duration[32];
    write_clock_minutes(start, sizeof start, d.start, now);
    write_duration(duration, sizeof duration, span_seconds(d.start, d.end, now));
    web_printf(out, "<tr><td data-label=\"Start\">%s</td><td data-label=\"Kind\">%s%s</td>"
               "<td data-label=\"Duration\">%s</td><td class=\"num\" data-label=\"Load\">",
               start, kind_label(d), d.qualifies ? "" : " <span class=\"muted\">(not counted)</span>", duration);
    if (std::isfinite(d.mean_load_percent))
        web_printf(out, "%.1f %%", d.mean_load_percent);
    else
        web_write(out, DASH);
    web_write(out, "</td><td class=\"num\" data-label=\"Charge drop\">");
    // Both ends are needed for a drop. From 100 to 72.5 the cell reads 27.5 %, with the two
    // charges in brackets after it; with either one unknown it shows the dash.
    if (std::isfinite(d.start_charge_percent) && std::isfinite(d.end_charge_percent))
        web_printf(out, "%.1f %% (%.1f \xE2\x86\x92 %.1f %%)", d.start_charge_percent - d.end_charge_percent,
                   d.start_charge_percent, d.end_charge_percent);
    else
        web_write(out, DASH);
    web_write(out, "</td><td class=\"num\" data-label=\"Accuracy\">");
    if (std::isfinite(d.runtime_accuracy_ratio))
        web_printf(out, "%.2f", d.runtime_accuracy_ratio);
    else
        web_write(out, DASH);
    web_write(out, "</td></tr>\n");
}

void write_discharges_table(std::FILE *out, int count, int total, long long now)
{
    web_write(out, "<h3>Discharges</h3>\n");
    if (total == 0) {
        web_write(out, "<p class=\"muted\">The recorder has seen no discharge of this battery.</p>\n");
        return;
    }
    // count is what was read, at most DISCHARGES_MAX, while total is what the database holds. With
    // 450 stored, 400 are read, 20 are shown and the caption says 20 of 450; with 7 stored all are
    // shown and the caption gives just the 7.
    int shown = count < DISCHARGE_ROWS ? count : DISCHARGE_ROWS;
    web_write(out, "<table class=\"outages discharges\">\n");
    if (total > shown)
        web_printf(out, "<caption>The latest %d of %d discharges, newest first</caption>\n", shown, total);
    else
        web_printf(out, "<caption>%d discharge%s, newest first</caption>\n", total, total == 1 ? "" : "s");
    web_write(out, "<thead><tr><th scope=\"col\">Start</th><th scope=\"col\">Kind</th>"
              "<th scope=\"col\">Duration</th><th scope=\"col\">Load</th><th scope=\"col\">Charge drop</th>"
              "<th scope=\"col\">Accuracy</th></tr></thead>\n<tbody>\n");
    for (int i = 0; i < shown; ++i)
        write_discharge_row(out, discharges[i], now);
    web_write(out, "</tbody>\n</table>\n");
}

// The figures beside their names.
void write_facts(std::FILE *out, const history_battery *b, const history_test *test)
{
    web_write(out, "<dl class=\"facts\">\n<dt>Health</dt><dd>");
    write_health_html(out, b);
    web_write(out, "</dd>\n<dt>Runtime accuracy</dt><dd>");
    write_accuracy_html(out, b);
    web_write(out, "<span class=\"since\">of the latest qualifying discharge</span></dd>\n<dt>Age</dt><dd>");
    write_age_html(out, b);
    web_write(out, "</dd>\n<dt>Replace by</dt><dd>");
    write_replace_by_html(out, b);
    web_write(out, "</dd>\n<dt>Projected 80 %</dt><dd>");
    write_projection_html(out, b);
    web_write(out, "</dd>\n<dt>Last self-test</dt><dd>");
    write_last_test_html(out, test);
    web_write(out, "</dd>\n</dl>\n");
}

// Needs an open database, since the message is taken from it; write_battery_html has returned
// before this when there is none.
void write_read_failure(std::FILE *out, const recorder_source &source)
{
    web_write(out, "<p class=\"note\">The battery figures cannot be read: ");
    html_text(out, history_error(source.db));
    web_write(out, "</p>\n");
}

void write_discharge_json(std::FILE *out, const history_discharge &d, long long now)
{
    json_list list;
    web_write(out, "{");
    json_member(out, list, "start");
    json_time(out, d.start);
    json_member(out, list, "end");
    json_time(out, d.end);
    json_member(out, list, "kind");
    json_string(out, d.kind);
    json_member(out, list, "ended");
    json_string(out, d.ended);
    json_member(out, list, "duration_seconds");
    web_printf(out, "%lld", span_seconds(d.start, d.end, now));
    json_member(out, list, "qualifies");
    web_write(out, d.qualifies ? "true" : "false");
    // In hundredths, as the charges are kept; NaN when either is unknown.
    double drop = std::round((d.start_charge_percent - d.end_charge_percent) * 100) / 100;
    const struct {
        const char *name;
        double value;
    } figures[] = {
        {"mean_load_percent", d.mean_load_percent},
        {"start_charge_percent", d.start_charge_percent},
        {"end_charge_percent", d.end_charge_percent},
        {"charge_drop_percent", drop},
        {"start_runtime_minutes", d.start_runtime_minutes},
        {"end_runtime_minutes", d.end_runtime_minutes},
        {"start_battery_volts", d.start_battery_volts},
        {"end_battery_volts", d.end_battery_volts},
        {"lowest_battery_volts", d.lowest_battery_volts},
        {"mean_temperature_celsius", d.mean_temperature_celsius},
        {"runtime_accuracy_ratio", d.runtime_accuracy_ratio},
        {"health_ratio", d.health_ratio},
    };
    // An unknown figure is NaN, which json_number turns into null, so each member is present in
    // every discharge.
    for (const auto &figure : figures) {
        json_member(out, list, figure.name);
        json_number(out, figure.value, nullptr);
    }
    json_member(out, list, "cause");
    if (d.cause[0])
        json_string(out, d.cause);
    else
        web_write(out, "null");
    json_member(out, list, "low_battery");
    // Three states: negative is unknown and gives null, 0 gives false, anything above gives true.
    web_write(out, d.low_battery < 0 ? "null" : d.low_battery ? "true" : "false");
    web_write(out, "}");
}

} // namespace

void write_battery_html(std::FILE *out, const recorder_source &source, const char *host, long long now)
{
    if (!source.db)
        return;
    // This id is the target of the "#battery" links that the batteries page puts on its host
    // names.
    web_write(out, "<h2 id=\"battery\">Battery</h2>\n");
    history_battery battery;
    int found = history_host_battery(source.db, host, &battery);
    history_test test;
    int tests = 0, all_tests = 0;
    int count = 0, total = 0;
    // All three reads are made before any figure is written, so a failure leaves the heading and
    // one note, not half a section. The first read that fails stops the rest.
    if (found < 0 || history_tests(source.db, host, &test, 1, &tests, &all_tests) < 0 ||
        history_discharges(source.db, host, discharges, DISCHARGES_MAX, &count, &total) < 0) {
        write_read_failure(out, source);
        return;
    }
    if (found == 1)
        battery = battery_as_of(battery, now);
    // battery holds figures only when found is 1. Otherwise the null pointer carries "nothing
    // worked out yet" to the verdict and the facts, and the section is still written.
    const history_battery *b = found == 1 ? &battery : nullptr;
    battery_verdict verdict;
    judge_battery(b, now, &verdict);
    web_write(out, "<p class=\"headline\">");
    write_verdict_badge_html(out, verdict);
    web_write(out, " ");
    html_text(out, verdict.reason);
    web_write(out, "</p>\n");
    write_facts(out, b, tests == 1 ? &test : nullptr);
    write_chart(out, count);
    write_discharges_table(out, count, total, now);
}

void write_battery_json(std::FILE *out, const recorder_source &source, const char *host, long long now)
{
    history_battery battery;
    // A missing database counts as a failed read, and both give null. A host with no stored
    // battery is different: it gets an object, its members written from a null battery.
    int found = source.db ? history_host_battery(source.db, host, &battery) : -1;
    web_write(out, ", \"battery\": ");
    if (found < 0) {
        web_write(out, "null");
    } else {
        json_list list;
        web_write(out, "{");
        if (found == 1)
            battery = battery_as_of(battery, now);
        write_battery_members_json(out, list, found == 1 ? &battery : nullptr);
        web_write(out, "}");
    }
    web_write(out, ", \"discharges\": [");
    int listed = 0, total = 0;
    // This read does not depend on the one for the battery, so either member can be filled without
    // the other. When it is skipped or fails the array stays empty, and the bracket is closed
    // outside the block so the document remains well formed.
    if (source.db && history_discharges(source.db, host, discharges, DISCHARGES_JSON_MAX, &listed, &total) >= 0) {
        json_list list;
        for (int i = 0; i < listed; ++i) {
            json_next(out, list);
            write_discharge_json(out, discharges[i], now);
        }
    }
    web_write(out, "]");
}
