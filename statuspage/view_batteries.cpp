// The batteries page: every UPS of the list, the battery that will not
// hold first, from what the recorder worked out of each one's discharges.
// Nothing here is asked of a daemon: the figures exist only in the
// recorder's database, so without one the page says so and no more.
#include "battery_facts.h"
#include "host_state.h"
#include "html_writer.h"
#include "json_writer.h"
#include "status_views.h"
#include "url_codec.h"
#include "web_env.h"
#include "web_response.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

struct battery_row {
    const host_entry *entry;
    int index;                       // its place on the list
    const history_battery *battery;  // null: nothing worked out yet
    bool tested;                     // test holds its latest self-test
    history_test test;
    battery_verdict verdict;
};

// Module storage: one fleet per request.
history_battery batteries[HOST_LIST_MAX];
battery_row rows[HOST_LIST_MAX];

const history_battery *find_battery(const char *host, int count)
{
    // The store gives them by host name.
    const history_battery *first = batteries, *end = batteries + count;
    const history_battery *at = std::lower_bound(
        first, end, host, [](const history_battery &b, const char *name) { return std::strcmp(b.host, name) < 0; });
    return at != end && std::strcmp(at->host, host) == 0 ? at : nullptr;
}

// The lower of its two ratios in whole percent, for the order within a
// rank; unknown last.  Differences finer than the page shows leave the
// list's order, not noise, to decide.
double worst_ratio(const battery_row &row)
{
    const history_battery *b = row.battery;
    double worst = INFINITY;
    if (b && std::isfinite(b->health_ratio))
        worst = b->health_ratio;
    if (b && std::isfinite(b->runtime_accuracy_ratio))
        worst = std::fmin(worst, b->runtime_accuracy_ratio);
    return std::isfinite(worst) ? std::round(worst * 100) : worst;
}

bool worse_first(const battery_row &a, const battery_row &b)
{
    if (a.verdict.rank != b.verdict.rank)
        return a.verdict.rank < b.verdict.rank;
    double wa = worst_ratio(a), wb = worst_ratio(b);
    if (wa != wb)
        return wa < wb;
    return a.index < b.index;
}

// The rows of the list in the page's order; the count, or negative when
// the database cannot be read.
int collect_rows(const host_list_view &list, history_db *db, long long now)
{
    int stored = 0;
    if (history_batteries(db, batteries, static_cast<int>(std::size(batteries)), &stored) < 0)
        return -1;
    for (int i = 0; i < stored; ++i)
        batteries[i] = battery_as_of(batteries[i], now);
    int count = list.count < HOST_LIST_MAX ? list.count : HOST_LIST_MAX;
    for (int i = 0; i < count; ++i) {
        battery_row &row = rows[i];
        row.entry = &list.entries[i];
        row.index = i;
        row.battery = find_battery(row.entry->host, stored);
        int listed = 0, total = 0;
        row.tested = history_tests(db, row.entry->host, &row.test, 1, &listed, &total) >= 0 && listed == 1;
        judge_battery(row.battery, now, &row.verdict);
    }
    std::stable_sort(rows, rows + count, worse_first);
    return count;
}

void write_row(std::FILE *out, const battery_row &row)
{
    const history_battery *b = row.battery;
    web_printf(out, "<tr id=\"battery-%d\"", row.index + 1);
    if (row.verdict.tint[0])
        web_printf(out, " class=\"%s\"", row.verdict.tint);
    web_write(out, "><td data-label=\"UPS\">");
    write_host_link(out, row.entry->host, "#battery");
    if (row.entry->description[0]) {
        web_write(out, "<span class=\"since\">");
        html_text(out, row.entry->description);
        web_write(out, "</span>");
    }
    web_write(out, "</td><td data-label=\"Verdict\">");
    write_verdict_badge_html(out, row.verdict);
    web_write(out, "</td><td data-label=\"Health\">");
    write_health_html(out, b);
    web_write(out, "</td><td data-label=\"Accuracy\">");
    write_accuracy_html(out, b);
    web_write(out, "</td><td data-label=\"Age\">");
    write_age_html(out, b);
    if (b && b->replace_by > 0) {
        web_write(out, "<span class=\"since\">replace by ");
        write_replace_by_html(out, b);
        web_write(out, "</span>");
    }
    web_write(out, "</td><td data-label=\"Last self-test\">");
    write_last_test_html(out, row.tested ? &row.test : nullptr);
    web_write(out, "</td><td data-label=\"Projected 80 %\">");
    write_projection_html(out, b);
    web_write(out, "</td><td data-label=\"Why\">");
    html_text(out, row.verdict.reason);
    web_write(out, "</td></tr>\n");
}

// "7 UPSes: 2 Weak, 1 Watch, 4 Good", each count a link to its first row.
void write_summary(std::FILE *out, int count)
{
    web_printf(out, "<p class=\"summary\">%d UPS%s: ", count, count == 1 ? "" : "es");
    for (int i = 0, kinds = 0; i < count;) {
        int end = i;
        while (end < count && rows[end].verdict.rank == rows[i].verdict.rank)
            ++end;
        web_printf(out, "%s<a class=\"%s\" href=\"#battery-%d\">%d %s</a>", kinds++ > 0 ? ", " : "",
                   rows[i].verdict.css_class, rows[i].index + 1, end - i, rows[i].verdict.label);
        i = end;
    }
    web_write(out, "</p>\n");
}

void write_table(std::FILE *out, int count)
{
    web_write(out, "<table class=\"fleet batteries\">\n<thead><tr><th scope=\"col\">UPS</th>"
              "<th scope=\"col\">Verdict</th><th scope=\"col\">Health</th><th scope=\"col\">Runtime accuracy</th>"
              "<th scope=\"col\">Age</th><th scope=\"col\">Last self-test</th><th scope=\"col\">Projected 80 %</th>"
              "<th scope=\"col\">Why</th></tr></thead>\n<tbody>\n");
    for (int i = 0; i < count; ++i)
        write_row(out, rows[i]);
    web_write(out, "</tbody>\n</table>\n");
}

const char INTRO[] =
    "<p>Worst first: health below 80 % or a runtime that runs out more than a fifth sooner than the UPS "
    "reports; then health below 90 %; then past the replace-by date; then batteries not known yet; then the "
    "good ones. Health is what a battery's latest outages gave, at the same load, against its first ones; "
    "an outage counts when it lasted 2 minutes or more at 10 % load or more and took 5 points of charge or "
    "more. Self-tests never count.</p>\n";

// The shared source note ends "live readings", which this page has none
// of: it says why in its own words.
void write_no_database(std::FILE *out, const recorder_source &source)
{
    if (source.error[0]) {
        web_write(out, "<p class=\"note\">No battery figures: the recorder's database cannot be read (");
        html_text(out, source.error);
        web_write(out, ").</p>\n");
        return;
    }
    web_write(out, "<p class=\"muted\">No battery figures: the recorder's database is not in use (see "
              "OHMSENTRY_DATABASE). They are worked out from the outages the recorder sees.</p>\n");
}

void write_batteries_json(std::FILE *out, const battery_row &row)
{
    json_list list;
    web_write(out, "{");
    json_member(out, list, "host");
    json_string(out, row.entry->host);
    json_member(out, list, "rank");
    json_string(out, row.verdict.token);
    json_member(out, list, "reason");
    json_string(out, row.verdict.reason);
    write_battery_members_json(out, list, row.battery);
    json_member(out, list, "health_since");
    json_time(out, row.battery ? row.battery->since : 0);
    json_member(out, list, "last_self_test");
    if (!row.tested) {
        web_write(out, "null");
    } else {
        json_list test;
        web_write(out, "{");
        json_member(out, test, "start");
        json_time(out, row.test.start);
        json_member(out, test, "kind");
        json_string(out, row.test.kind);
        json_member(out, test, "ended");
        json_string(out, row.test.ended);
        json_member(out, test, "result");
        if (row.test.result[0])
            json_string(out, row.test.result);
        else
            web_write(out, "null");
        web_write(out, "}");
    }
    web_write(out, "}");
}

} // namespace

void show_batteries(std::FILE *out, const host_list_view &list, const recorder_source &source, long long)
{
    page_frame frame{nullptr, "Batteries", nullptr, false};
    page_begin(out, frame);
    write_list_note(out, list);
    write_capacity_note(out, list);
    if (!source.db) {
        write_no_database(out, source);
        page_end(out);
        return;
    }
    long long now = std::time(nullptr);
    int count = collect_rows(list, source.db, now);
    write_as_of_html(out, source, data_source::recorder, source.last_cycle);
    if (count < 0) {
        web_write(out, "<p class=\"note\">The battery figures cannot be read: ");
        html_text(out, history_error(source.db));
        web_write(out, "</p>\n");
    } else if (count == 0) {
        web_write(out, "<p>The host list names no UPS: add a MONITOR line to hosts.conf.</p>\n");
    } else {
        web_write(out, INTRO);
        write_summary(out, count);
        write_table(out, count);
    }
    write_view_footer(out, "batteries", "The batteries");
    page_end(out);
}

void show_batteries_json(std::FILE *out, const host_list_view &list, const recorder_source &source, long long)
{
    web_headers(out, nullptr, "application/json");
    int count = source.db ? collect_rows(list, source.db, std::time(nullptr)) : -1;
    web_write(out, "{\"batteries\": ");
    if (count < 0) {
        web_write(out, "null");
    } else {
        web_write(out, "[");
        for (int i = 0; i < count; ++i) {
            web_write(out, i > 0 ? ",\n  " : "\n  ");
            write_batteries_json(out, rows[i]);
        }
        web_write(out, count > 0 ? "\n]" : "]");
    }
    write_fleet_notes_json(out, list, source);
    // A database that opened but whose figures cannot be read says why
    // too, for a script as for a person.
    if (count < 0 && source.db && !source.error[0]) {
        web_write(out, ",\n \"database_error\": ");
        json_string(out, history_error(source.db));
    }
    web_write(out, "}\n");
}
