// The overview: one row per host of the list, worst first (list order
// within each kind of trouble): from the recorder's database when it is
// fresh, else every host fetched at once under the request's deadline.  A
// host that does not answer shows what the recorder last knew of it,
// dimmed.
#include "host_state.h"
#include "html_writer.h"
#include "status_report.h"
#include "status_views.h"
#include "url_codec.h"
#include "view_energy.h"
#include "web_response.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

struct reading_column {
    const char *heading;
    int quantity; // ups_reading.h
    const char *unit;
};

const reading_column reading_columns[] = {
    {"Load", UPS_LOAD, "%"},
    {"Charge", UPS_CHARGE, "%"},
    {"Runtime", UPS_RUNTIME, "min"},
    {"Line", UPS_LINE_VOLTS, "V"},
};
constexpr int READING_COLUMNS = static_cast<int>(std::size(reading_columns));

// One state per entry the host list can hold, and the order they are shown in.
host_state states[HOST_LIST_MAX];
int order[HOST_LIST_MAX];

// The runtime is what matters most while the UPS is on battery.
void write_readings(std::FILE *out, const host_state &state)
{
    bool on_battery = (state.flags & UPS_ONBATT) != 0;
    for (const reading_column &column : reading_columns) {
        double number = state.reading.values[column.quantity];
        bool strong = on_battery && column.quantity == UPS_RUNTIME;
        web_write(out, "<td class=\"num\" data-label=\"");
        web_write(out, column.heading);
        web_write(out, "\">");
        if (!std::isnan(number)) {
            web_write(out, strong ? "<strong>" : "");
            web_write_fixed(out, number, 1);
            web_write(out, " ");
            web_write(out, column.unit);
            web_write(out, strong ? "</strong>" : "");
            if (column.quantity == UPS_LOAD)
                write_watts_html(out, state); // the load in watts, where the report rates the UPS
        } else {
            web_write(out, "<span class=\"muted\">\xE2\x80\x94</span>");
        }
        web_write(out, "</td>");
    }
    web_write(out, "<td data-label=\"Report\">");
    if (state.reading.date[0] != '\0') {
        html_text(out, state.reading.date);
        write_age_html(out, state);
    } else {
        web_write(out, "<span class=\"muted\">no date</span>");
    }
    web_write(out, "</td>");
}

void write_row(std::FILE *out, const host_state &state)
{
    const char *tint = state.badge.tint;
    web_printf(out, "<tr id=\"ups-%d\"", state.index + 1);
    if (*tint || state.last_known)
        web_printf(out, " class=\"%s%s%s\"", tint, *tint && state.last_known ? " " : "",
                   state.last_known ? "dim" : "");
    web_write(out, "><td data-label=\"Host\">");
    write_host_link(out, state.entry->host, "");
    web_write(out, "</td><td data-label=\"Description\">");
    html_text(out, state.entry->description);
    // One element, so a phone's card keeps the badge and its words together.
    web_write(out, "</td><td data-label=\"Status\"><span>");
    write_state_badge_html(out, state);
    web_write(out, "</span>");
    write_on_battery_html(out, state, " ");
    write_transition_html(out, state, " ");
    web_write(out, "</td>");
    if (state.reachable || state.last_known) {
        write_readings(out, state);
    } else {
        web_printf(out, "<td colspan=\"%d\" data-label=\"Why\">", READING_COLUMNS + 1);
        html_text(out, state.why);
        web_write(out, "</td>");
    }
    web_write(out, "</tr>\n");
}

// "3 UPSes: 1 Low battery, 1 Unreachable, 1 On line": the state of the
// room at a glance, worst first, each count a link to its first row.
void write_summary(std::FILE *out, int count)
{
    struct tally {
        const host_state *first;
        int hosts;
    } tallies[16] = {};
    int kinds = 0;
    for (int i = 0; i < count; ++i) {
        const host_state &state = states[order[i]];
        int k = 0;
        while (k < kinds && std::strcmp(tallies[k].first->badge.name, state.badge.name) != 0)
            ++k;
        if (k == kinds) {
            if (kinds == static_cast<int>(std::size(tallies)))
                continue;
            tallies[kinds++] = {&state, 0};
        }
        ++tallies[k].hosts;
    }
    web_printf(out, "<p class=\"summary\">%d UPS%s: ", count, count == 1 ? "" : "es");
    for (int k = 0; k < kinds; ++k)
        web_printf(out, "%s<a class=\"%s\" href=\"#ups-%d\">%d %s</a>", k > 0 ? ", " : "",
                   tallies[k].first->badge.css_class, tallies[k].first->index + 1, tallies[k].hosts,
                   tallies[k].first->badge.name);
    web_write(out, "</p>\n");
}

void write_table(std::FILE *out, int count)
{
    web_write(out, "<table class=\"fleet\">\n<thead><tr><th scope=\"col\">Host</th>"
              "<th scope=\"col\">Description</th><th scope=\"col\">Status</th>");
    for (const reading_column &column : reading_columns)
        web_printf(out, "<th scope=\"col\">%s</th>", column.heading);
    web_write(out, "<th scope=\"col\">Report</th></tr></thead>\n<tbody>\n");
    for (int i = 0; i < count; ++i)
        write_row(out, states[order[i]]);
    web_write(out, "</tbody>\n</table>\n");
}

// The fleet's batteries have a page of their own.
void write_batteries_link(std::FILE *out)
{
    web_write(out, "<p><a href=\"");
    url_write_path(out, self_path());
    web_write(out, "?view=batteries\">Batteries: which will not hold, worst first</a></p>\n");
}

} // namespace

void show_overview(std::FILE *out, const host_list_view &list, const recorder_source &source,
                   long long deadline_ms)
{
    int count = collect_fleet_states(list, source, deadline_ms, states);
    order_worst_first(states, count, order);

    page_frame frame{nullptr, "UPS overview", nullptr, true};
    page_begin(out, frame);
    write_list_note(out, list);
    write_capacity_note(out, list);
    if (count == 0) {
        web_write(out, "<p>The host list names no UPS: add a MONITOR line to hosts.conf.</p>\n");
        page_end(out);
        return;
    }
    if (source.fresh)
        write_as_of_html(out, source, data_source::recorder, source.last_cycle);
    else
        write_as_of_html(out, source, data_source::live, states[0].as_of);
    write_summary(out, count);
    write_fleet_watts_html(out, states, count);
    write_table(out, count);
    write_batteries_link(out);
    write_page_footer(out, nullptr);
    page_end(out);
}
