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

void write_host_link(const char *host)
{
    web_write("<a href=\"");
    url_write_path(self_path());
    web_write("?host=");
    url_write_component(host);
    web_write("\">");
    html_text(host);
    web_write("</a>");
}

bool has_report(const status_report &report)
{
    return classify_fetch(report) == fetch_outcome::report;
}

status_badge badge_of(const status_report &report)
{
    char words[256] = "";
    bool reachable = has_report(report);
    if (reachable)
        report_status_words(report.text, words, sizeof words);
    return pick_badge(status_word_flags(words), reachable);
}

void write_readings(const status_report &report)
{
    for (const reading_column &column : reading_columns) {
        double number = 0;
        web_printf("<td class=\"num\" data-label=\"%s\">", column.heading);
        if (report_number(report.text, column.key, &number))
            web_printf("%.1f %s", number, column.unit);
        else
            web_write("<span class=\"muted\">\xE2\x80\x94</span>");
        web_write("</td>");
    }
    char date[128];
    web_write("<td data-label=\"Report\">");
    if (report_value(report.text, "DATE", date, sizeof date))
        html_text(date);
    else
        web_write("<span class=\"muted\">no date</span>");
    web_write("</td>");
}

void write_row(const host_entry &entry, const status_report &report)
{
    bool reachable = has_report(report);
    web_write("<tr><td data-label=\"Host\">");
    write_host_link(entry.host);
    web_write("</td><td data-label=\"Description\">");
    html_text(entry.description);
    web_write("</td><td data-label=\"Status\">");
    char words[256] = "";
    if (reachable)
        report_status_words(report.text, words, sizeof words);
    // One element, so a phone's card keeps the badge and its words together.
    web_write("<span>");
    write_badge_html(words, reachable);
    web_write("</span></td>");
    if (reachable) {
        write_readings(report);
    } else {
        char why[STATUS_ERROR_SIZE + 64];
        describe_failure(report, why, sizeof why);
        web_printf("<td colspan=\"%d\" data-label=\"Why\">", READING_COLUMNS + 1);
        html_text(why);
        web_write("</td>");
    }
    web_write("</tr>\n");
}

// "3 UPSes: 1 On line, 1 On battery, 1 Unreachable": the state of the
// room at a glance, in the order the hosts first show each badge.
void write_summary(const status_report *reports, int count)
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
    web_printf("<p class=\"summary\">%d UPS%s: ", count, count == 1 ? "" : "es");
    for (int k = 0; k < kinds; ++k)
        web_printf("%s%d %s", k > 0 ? ", " : "", tallies[k].hosts, tallies[k].label);
    web_write("</p>\n");
}

} // namespace

void show_overview(const host_list_view &list, long long deadline_ms)
{
    status_report *reports = fetch_fleet(list, deadline_ms);
    page_frame frame{nullptr, "UPS overview", nullptr, true};
    page_begin(frame);
    write_list_note(list);
    write_capacity_note(list);
    if (list.count == 0) {
        web_write("<p>The host list names no UPS: add a MONITOR line to hosts.conf.</p>\n");
        page_end();
        return;
    }
    write_summary(reports, list.count);
    web_write("<table class=\"fleet\">\n<thead><tr><th scope=\"col\">Host</th>"
              "<th scope=\"col\">Description</th><th scope=\"col\">Status</th>");
    for (const reading_column &column : reading_columns)
        web_printf("<th scope=\"col\">%s</th>", column.heading);
    web_write("<th scope=\"col\">Report</th></tr></thead>\n<tbody>\n");
    for (int i = 0; i < list.count; ++i)
        write_row(list.entries[i], reports[i]);
    web_write("</tbody>\n</table>\n");
    write_page_footer(nullptr);
    page_end();
}
