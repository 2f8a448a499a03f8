// The page of one UPS: one line of what matters in an outage (state,
// runtime left, charge, load, on battery since), the six gauges, the whole
// report and the event log, newest first.  The report and the log are
// fetched one after the other under the request's one deadline.
#include "host_state.h"
#include "html_writer.h"
#include "report_names.h"
#include "view_energy.h"
#include "view_battery.h"
#include "view_history.h"
#include "view_tests.h"
#include "web_time.h"
#include "status_report.h"
#include "text_helpers.h"
#include "status_views.h"
#include "url_codec.h"
#include "web_response.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

struct gauge_spec {
    const char *display; // gauge.cgi's name of the gauge
    const char *title;
    const char *unit;
    int readings[3]; // the quantities (ups_reading.h) of value, value2, value3; -1 where none
};

// The same readings and limits for each gauge as the page has always sent;
// runtime and charge first, the two numbers that matter in an outage.
const gauge_spec gauges[] = {
    {"runtime", "Runtime", "min", {UPS_RUNTIME, UPS_MIN_RUNTIME, -1}},
    {"battcap", "Battery charge", "%", {UPS_CHARGE, UPS_MIN_CHARGE, -1}},
    {"upsload", "Load", "%", {UPS_LOAD, -1, -1}},
    {"battvolt", "Battery voltage", "V", {UPS_BATTERY_VOLTS, UPS_NOMINAL_BATTERY_VOLTS, -1}},
    {"utility", "Line voltage", "V", {UPS_LINE_VOLTS, UPS_TRANSFER_LOW, UPS_TRANSFER_HIGH}},
    {"outputv", "Output voltage", "V", {UPS_OUTPUT_VOLTS, -1, -1}},
};

struct headline_reading {
    int quantity;
    int decimals;
    const char *unit;
};

// The one line at the top: what is left, then what draws on it.
const headline_reading headline_readings[] = {
    {UPS_RUNTIME, 1, "min left"},
    {UPS_CHARGE, 0, "% charge"},
    {UPS_LOAD, 0, "% load"},
};

// gauge.cgi keeps 15 characters of each value.
constexpr size_t GAUGE_VALUE_SIZE = 16;
// Room for one value of the report table; longer ones are cut.
constexpr size_t VALUE_SIZE = 1024;
constexpr size_t KEY_SIZE = 64;

status_report events;
host_state state;
// Where each line of the event log starts: a line takes two bytes at least.
size_t event_lines[STATUS_REPORT_SIZE / 2];

// A reading as the report wrote it, cut to what gauge.cgi reads; false
// when it is unknown (not reported, or no reading a UPS can give).
bool gauge_value(int quantity, char *word)
{
    if (quantity < 0)
        return false;
    copy_cut(word, GAUGE_VALUE_SIZE, state.reading.written[quantity]);
    return word[0] != '\0';
}

// gauge.cgi lies beside this program.
void write_gauge_base(std::FILE *out)
{
    const char *self = self_path();
    const char *slash = std::strrchr(self, '/');
    if (slash) {
        char dir[512];
        std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - self + 1), self);
        url_write_path(out, dir);
    }
    web_write(out, "gauge.cgi");
}

// gauge.cgi reads its parameters undecoded; the report's numbers consist
// of unreserved characters and pass unchanged, anything else is encoded
// so it cannot add parameters.
void write_gauge(std::FILE *out, const gauge_spec &g)
{
    static const char *const params[] = {"value", "value2", "value3"};
    char value[GAUGE_VALUE_SIZE];
    char reading[GAUGE_VALUE_SIZE];
    web_write(out, "<figure>");
    if (!gauge_value(g.readings[0], reading)) {
        web_printf(out, "<p>%s: not reported</p></figure>\n", g.title);
        return;
    }
    web_write(out, "<img src=\"");
    write_gauge_base(out);
    web_printf(out, "?display=%s", g.display);
    for (int i = 0; i < 3 && g.readings[i] >= 0; ++i) {
        if (!gauge_value(g.readings[i], value))
            continue;
        web_printf(out, "&amp;%s=", params[i]);
        url_write_component(out, value);
    }
    web_printf(out, "\" width=\"150\" height=\"350\" alt=\"%s ", g.title);
    html_text(out, reading);
    web_printf(out, " %s\"><figcaption>%s</figcaption></figure>\n", g.unit, g.title);
}

// "On battery · 31.2 min left · 84 % charge · 25 % load · On battery for
// 12 min (since 14:29)".  A host lost on battery says what it had left in
// its state's words, with their time.
void write_headline(std::FILE *out)
{
    web_write(out, "<p class=\"headline\">");
    write_state_badge_html(out, state);
    bool said = state.last_known && (state.flags & UPS_ONBATT);
    for (const headline_reading &r : headline_readings) {
        double number = state.reading.values[r.quantity];
        if (said || std::isnan(number))
            continue;
        web_printf(out, " \xC2\xB7 %.*f %s", r.decimals, number, r.unit);
    }
    if (!state.last_known)
        write_on_battery_html(out, state, " \xC2\xB7 ");
    write_transition_html(out, state, " \xC2\xB7 ");
    web_write(out, "</p>\n");
}

void write_summary(std::FILE *out, const recorder_source &source, const host_entry &entry)
{
    char value[VALUE_SIZE];
    write_headline(out);
    if (entry.description[0] || report_index_value(&state.lines, "MODEL", value, sizeof value)) {
        web_write(out, "<p>");
        html_text(out, entry.description);
        if (report_index_value(&state.lines, "MODEL", value, sizeof value)) {
            web_write(out, entry.description[0] ? " \xC2\xB7 " : "");
            html_text(out, value);
        }
        web_write(out, "</p>\n");
    }
    web_write(out, "<p class=\"muted\">Report of ");
    if (report_index_value(&state.lines, "DATE", value, sizeof value)) {
        html_text(out, value);
        write_age_html(out, state);
    } else {
        web_write(out, "an unknown date (the report has no DATE)");
    }
    web_write(out, "</p>\n");
    write_as_of_html(out, source, state.source, state.as_of);
}

void write_report_table(std::FILE *out)
{
    char key[KEY_SIZE];
    char value[VALUE_SIZE];
    web_write(out, "<h2>Report</h2>\n<table class=\"report\">\n<tbody>\n");
    for (size_t at = 0; (at = report_next_line(state.report, at, key, sizeof key, value,
                                               sizeof value)) != 0;) {
        web_write(out, "<tr><td>");
        html_text(out, key);
        if (const char *name = report_key_name(key))
            web_printf(out, "<span class=\"plain\"> \xE2\x80\x94 %s</span>", name);
        web_write(out, "</td><td>");
        html_text(out, value);
        web_write(out, "</td></tr>\n");
    }
    web_write(out, "</tbody>\n</table>\n");
    if (state.truncated)
        web_write(out, "<p class=\"muted\">The report is longer than this page keeps; it is cut.</p>\n");
}

// The daemon sends the log oldest first; a person wants the latest first.
void write_event_lines(std::FILE *out)
{
    size_t count = 0;
    const char *text = events.text;
    for (size_t at = 0; text[at] && count < std::size(event_lines);) {
        size_t len = std::strcspn(text + at, "\n");
        if (!trim_blanks(std::string_view(text + at, len)).empty())
            event_lines[count++] = at;
        at += len + (text[at + len] ? 1 : 0);
    }
    if (count == 0) {
        web_write(out, "<p class=\"muted\">The event log is empty.</p>\n");
        return;
    }
    web_write(out, "<ol class=\"events\" reversed>\n");
    while (count-- > 0) {
        const char *line = text + event_lines[count];
        size_t len = std::strcspn(line, "\r\n");
        web_write(out, "<li>");
        html_text_n(out, line, len);
        web_write(out, "</li>\n");
    }
    web_write(out, "</ol>\n");
    // The log keeps its newest whole events when it is longer than the page holds.
    if (events.truncated)
        web_write(out, "<p class=\"muted\">Older events were left out.</p>\n");
}

// The recorder keeps the daemon's log, so the log is there when the host
// is not; with a fresh database no daemon is asked at all.
bool write_recorded_events(std::FILE *out, const recorder_source &source)
{
    int lines = 0;
    status_report_init(&events, state.entry->host);
    if (history_event_lines(source.db, state.entry->host, events.text, sizeof events.text, &lines) < 0)
        return false;
    write_event_lines(out);
    web_write(out, "<p class=\"muted\">The log as the recorder keeps it.</p>\n");
    return true;
}

void write_events(std::FILE *out, const recorder_source &source, long long deadline_ms)
{
    web_write(out, "<h2>Events</h2>\n");
    if ((source.fresh || (!state.reachable && source.db)) && write_recorded_events(out, source))
        return;
    status_report_init(&events, state.entry->host);
    status_fetch(&events, "events", deadline_ms);
    // An empty log is an answer too: a daemon that has logged nothing yet.
    if (events.result == STATUS_FETCH_OK && reply_error_code(events.text) == 0) {
        write_event_lines(out);
        return;
    }
    char why[STATUS_ERROR_SIZE + 64];
    describe_failure(events, why, sizeof why);
    web_write(out, "<p class=\"note\">The event log cannot be shown: ");
    html_text(out, why);
    web_write(out, "</p>\n");
}

// A host that does not answer now, shown as the recorder last saw it.
void write_last_known_note(std::FILE *out)
{
    char clock[32];
    write_clock_minutes(clock, sizeof clock, state.last_seen, state.as_of);
    web_write(out, "<p class=\"note\">This UPS host does not answer now (");
    html_text(out, state.why);
    web_printf(out, "). What follows is what the recorder last had from it, at %s.</p>\n", clock);
}

// A host with nothing to show but why: the reason, what the host list
// says of it, and where the page's knowledge comes from.
void write_failure_page(std::FILE *out, const host_list_view &list, const recorder_source &source,
                        const host_entry &entry, const char *title)
{
    const char *what = state.outcome == fetch_outcome::timeout ? "The status service did not answer in time"
                       : state.outcome == fetch_outcome::failed ? "The status service cannot be reached"
                       : state.outcome == fetch_outcome::broken ? "The status service sent a broken reply"
                                                                : "The status service sent no report";
    page_frame frame{outcome_status(state.outcome), title, entry.host, false};
    page_begin(out, frame);
    write_list_note(out, list);
    web_write(out, "<p class=\"note\">");
    html_text(out, what);
    web_write(out, ": ");
    html_text(out, state.why);
    web_write(out, "</p>\n");
    if (entry.description[0]) {
        web_write(out, "<p>");
        html_text(out, entry.description);
        web_write(out, "</p>\n");
    }
    // A host the recorder never polled has no time of its own.
    long long as_of = state.source == data_source::recorder ? source.last_cycle : state.as_of;
    write_as_of_html(out, source, state.source, as_of);
    write_page_footer(out, entry.host);
    page_end(out);
}

} // namespace

void show_ups(std::FILE *out, const host_list_view &list, const host_entry &entry, const recorder_source &source,
              const history_range &range, long long deadline_ms)
{
    collect_host_state(list, entry, source, deadline_ms, &state);
    char title[STATUS_HOST_SIZE + 16];
    std::snprintf(title, sizeof title, "UPS %s", entry.host);
    if (!state.reachable && !state.last_known) {
        write_failure_page(out, list, source, entry, title);
        return;
    }
    page_frame frame{outcome_status(state.outcome), title, entry.host, false};
    page_begin(out, frame);
    write_list_note(out, list);
    if (state.last_known)
        write_last_known_note(out);
    write_summary(out, source, entry);
    web_write(out, "<div class=\"gauges\">\n");
    for (const gauge_spec &g : gauges)
        write_gauge(out, g);
    web_write(out, "</div>\n");
    write_energy_html(out, source, state, std::time(nullptr));
    write_history_html(out, source, entry, range, std::time(nullptr));
    write_tests_html(out, source, entry.host, std::time(nullptr));
    write_battery_html(out, source, entry.host, std::time(nullptr));
    write_report_table(out);
    write_events(out, source, deadline_ms);
    write_page_footer(out, entry.host);
    page_end(out);
}
