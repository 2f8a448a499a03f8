// The overview: one row per host of the list, in list order, every host
// fetched at once under the request's deadline.
#include "html_writer.h"
#include "status_report.h"
#include "status_views.h"
#include "url_codec.h"
#include "web_response.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

struct reading_column {
    const char *heading;
    const char *key;
    const char *unit;
};

const reading_column reading_columns[] = {
    {"Load", "LOADPCT", "%"},
    {"Charge", "BCHARGE", "%"},
    {"Runtime", "TIMELEFT", "min"},
    {"Line", "LINEV", "V"},
};
constexpr int READING_COLUMNS = static_cast<int>(std::size(reading_columns));

void write_host_link(std::FILE *out, const char *host)
{
    web_write(out, "<a href=\"");
    url_write_path(out, self_path());
    web_write(out, "?host=");
    url_write_component(out, host);
    web_write(out, "\">");
    html_text(out, host);
    web_write(out, "</a>");
}

bool has_report(const status_report &report)
{
    return classify_fetch(report) == fetch_outcome::report;
}

status_badge badge_of(const status_report &report)
{
    char words[256] = "";
    fetch_outcome outcome = classify_fetch(report);
    if (outcome == fetch_outcome::report)
        report_status_words(report.text, words, sizeof words);
    return pick_badge(status_word_flags(words), outcome);
}

void write_readings(std::FILE *out, const report_index &report)
{
    for (const reading_column &column : reading_columns) {
        double number = 0;
        web_printf(out, "<td class=\"num\" data-label=\"%s\">", column.heading);
        if (report_index_number(&report, column.key, &number))
            web_printf(out, "%.1f %s", number, column.unit);
        else
            web_write(out, "<span class=\"muted\">\xE2\x80\x94</span>");
        web_write(out, "</td>");
    }
    char date[128];
    web_write(out, "<td data-label=\"Report\">");
    if (report_index_value(&report, "DATE", date, sizeof date))
        html_text(out, date);
    else
        web_write(out, "<span class=\"muted\">no date</span>");
    web_write(out, "</td>");
}

void write_row(std::FILE *out, const host_entry &entry, const status_report &report)
{
    bool reachable = has_report(report);
    web_write(out, "<tr><td data-label=\"Host\">");
    write_host_link(out, entry.host);
    web_write(out, "</td><td data-label=\"Description\">");
    html_text(out, entry.description);
    web_write(out, "</td><td data-label=\"Status\">");
    static report_index lines; // one row at a time; too large for the stack
    report_index_build(&lines, reachable ? report.text : "");
    char words[256] = "";
    report_index_status_words(&lines, words, sizeof words);
    // One element, so a phone's card keeps the badge and its words together.
    web_write(out, "<span>");
    write_badge_html(out, words, classify_fetch(report));
    web_write(out, "</span></td>");
    if (reachable) {
        write_readings(out, lines);
    } else {
        char why[STATUS_ERROR_SIZE + 64];
        describe_failure(report, why, sizeof why);
        web_printf(out, "<td colspan=\"%d\" data-label=\"Why\">", READING_COLUMNS + 1);
        html_text(out, why);
        web_write(out, "</td>");
    }
    web_write(out, "</tr>\n");
}

// "3 UPSes: 1 On line, 1 On battery, 1 Unreachable": the state of the
// room at a glance, in the order the hosts first show each badge.
void write_summary(std::FILE *out, const status_report *reports, int count)
{
    struct tally {
        const char *label;
        int hosts;
    } tallies[16] = {};
    int kinds = 0;
    for (int i = 0; i < count; ++i) {
        const char *label = badge_of(reports[i]).label;
        int k = 0;
        while (k < kinds && std::strcmp(tallies[k].label, label) != 0)
            ++k;
        if (k == kinds) {
            if (kinds == static_cast<int>(std::size(tallies)))
                continue;
            tallies[kinds++] = {label, 0};
        }
        ++tallies[k].hosts;
    }
    web_printf(out, "<p class=\"summary\">%d UPS%s: ", count, count == 1 ? "" : "es");
    for (int k = 0; k < kinds; ++k)
        web_printf(out, "%s%d %s", k > 0 ? ", " : "", tallies[k].hosts, tallies[k].label);
    web_write(out, "</p>\n");
}

} // namespace

void show_overview(std::FILE *out, const host_list_view &list, long long deadline_ms)
{
    status_report *reports = fetch_fleet(list, deadline_ms);
    page_frame frame{nullptr, "UPS overview", nullptr, true};
    page_begin(out, frame);
    write_list_note(out, list);
    write_capacity_note(out, list);
    if (list.count == 0) {
        web_write(out, "<p>The host list names no UPS: add a MONITOR line to hosts.conf.</p>\n");
        page_end(out);
        return;
    }
    write_summary(out, reports, list.count);
    web_write(out, "<table class=\"fleet\">\n<thead><tr><th scope=\"col\">Host</th>"
              "<th scope=\"col\">Description</th><th scope=\"col\">Status</th>");
    for (const reading_column &column : reading_columns)
        web_printf(out, "<th scope=\"col\">%s</th>", column.heading);
    web_write(out, "<th scope=\"col\">Report</th></tr></thead>\n<tbody>\n");
    for (int i = 0; i < list.count; ++i)
        write_row(out, list.entries[i], reports[i]);
    web_write(out, "</tbody>\n</table>\n");
    write_page_footer(out, nullptr);
    page_end(out);
}
