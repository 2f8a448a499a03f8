// Power and energy on the pages.  The UPS reports a load percentage and a
// nominal power, never watts, so every figure here is an estimate and says
// so; the energy is what the recorder kept of the watts of its polls, and
// a span it did not record throughout (it was stopped, the host did not
// answer, or the recording began inside it) is marked partial.
#include "view_energy.h"

#include "history_store.h"
#include "html_writer.h"
#include "json_writer.h"
#include "ups_reading.h"
#include "web_response.h"
#include "web_time.h"

#include <cmath>
#include <iterator>

namespace {

// The spans of the energy figures, in the pages' local calendar: today,
// this month, and today with the 29 days before it.
struct energy_span {
    const char *json;  // its member
    const char *label; // its heading
    int days_back;     // -1: the month
};

constexpr energy_span spans[] = {
    {"today_kwh", "Today", 0},
    {"month_kwh", "This month", -1},
    {"last_30_days_kwh", "Last 30 days", 29},
};
constexpr int SPAN_COUNT = static_cast<int>(std::size(spans));

struct energy_figures {
    double watts;
    history_energy spans[SPAN_COUNT];
    bool any_known; // the watts or any span's energy
    bool partial;   // any span not covered whole
};

long long span_start(const energy_span &span, long long now)
{
    return span.days_back < 0 ? local_month_start(now) : local_day_start(now, span.days_back);
}

// What the database says of each span; all unknown (and partial) without
// one, or when it cannot be read.
void read_figures(const recorder_source &source, const host_state &state, long long now, energy_figures *f)
{
    f->watts = host_watts_now(state);
    f->any_known = !std::isnan(f->watts);
    f->partial = false;
    for (int i = 0; i < SPAN_COUNT; ++i) {
        history_energy &e = f->spans[i];
        e = history_energy{NAN, 0, 1};
        long long from = span_start(spans[i], now);
        if (source.db != nullptr && from >= 0 &&
            history_host_energy(source.db, state.entry->host, from, now, &e) < 0)
            e = history_energy{NAN, 0, 1};
        f->any_known = f->any_known || !std::isnan(e.watt_hours);
        f->partial = f->partial || e.partial;
    }
}

// Kilowatt-hours to the watt-hour, watts to the hundredth: no more than
// an estimate deserves.
double to_kwh(double watt_hours)
{
    return std::round(watt_hours) / 1000;
}

double to_hundredths(double value)
{
    return std::round(value * 100) / 100;
}

void write_watts_now_html(std::FILE *out, const host_state &state, double watts)
{
    if (std::isnan(watts)) {
        web_write(out, "<p class=\"muted\">The output power now is not known: the report has no load or no "
                       "nominal power (NOMPOWER).</p>\n");
        return;
    }
    web_printf(out, "<p>Output now: <strong>%.0f W</strong> <span class=\"muted\">(estimated: %.1f %% load of "
                    "%.0f W nominal power)</span></p>\n",
               watts, state.reading.values[UPS_LOAD], state.reading.values[UPS_NOMINAL_POWER]);
}

void write_span_cell(std::FILE *out, const energy_span &span, const history_energy &e)
{
    web_printf(out, "<td class=\"num\" data-label=\"%s\">", span.label);
    if (std::isnan(e.watt_hours))
        web_write(out, "<span class=\"muted\">\xE2\x80\x94</span>");
    else
        web_printf(out, "%.3f kWh%s", to_kwh(e.watt_hours), e.partial ? " <span class=\"muted\">(partial)</span>" : "");
    web_write(out, "</td>");
}

} // namespace

double host_watts_now(const host_state &state)
{
    return state.reachable ? ups_output_watts(&state.reading) : NAN;
}

void write_energy_html(std::FILE *out, const recorder_source &source, const host_state &state, long long now)
{
    energy_figures f{};
    read_figures(source, state, now, &f);
    if (!f.any_known)
        return;
    web_write(out, "<h2>Power and energy</h2>\n");
    write_watts_now_html(out, state, f.watts);
    if (source.db == nullptr)
        return;
    web_write(out, "<table class=\"outages energy\">\n<caption>Energy drawn at the output, estimated</caption>\n"
                   "<thead><tr>");
    for (const energy_span &span : spans)
        web_printf(out, "<th scope=\"col\">%s</th>", span.label);
    web_write(out, "</tr></thead>\n<tbody>\n<tr>");
    for (int i = 0; i < SPAN_COUNT; ++i)
        write_span_cell(out, spans[i], f.spans[i]);
    web_write(out, "</tr>\n</tbody>\n</table>\n");
    char zone[64];
    write_time_zone(zone, sizeof zone, now);
    web_write(out, "<p class=\"muted\">Worked out of the load and the nominal power of every poll the recorder kept; "
                   "days and months as the clock here has them (");
    html_text(out, zone);
    web_write(out, ").");
    if (f.partial)
        web_write(out, " A partial figure leaves out time the recorder has no watts of: it was not running, the "
                       "UPS host did not answer or its report had no nominal power, or the recording began "
                       "later.");
    web_write(out, "</p>\n");
}

void write_energy_json(std::FILE *out, const recorder_source &source, const host_state &state, long long now)
{
    energy_figures f{};
    read_figures(source, state, now, &f);
    json_list energy;
    web_write(out, ", \"energy\": {");
    json_member(out, energy, "watts");
    json_number(out, to_hundredths(f.watts), nullptr); // null when unknown
    for (int i = 0; i < SPAN_COUNT; ++i) {
        json_member(out, energy, spans[i].json);
        json_number(out, to_kwh(f.spans[i].watt_hours), nullptr);
    }
    json_member(out, energy, "estimated");
    web_write(out, "true");
    json_member(out, energy, "partial");
    web_write(out, f.partial ? "true" : "false");
    web_write(out, "}");
}

void write_watts_html(std::FILE *out, const host_state &state)
{
    double watts = ups_output_watts(&state.reading);
    if (std::isnan(watts))
        return;
    web_write(out, " <span class=\"muted\">\xC2\xB7 ");
    web_write_fixed(out, watts, 0);
    web_write(out, " W</span>");
}

void write_fleet_watts_html(std::FILE *out, const host_state *states, int count)
{
    double total = 0;
    int reporting = 0;
    for (int i = 0; i < count; ++i) {
        double watts = host_watts_now(states[i]);
        if (std::isnan(watts))
            continue;
        total += watts;
        ++reporting;
    }
    if (reporting == 0)
        return;
    web_printf(out, "<p class=\"fleet-power\">Output power in all: <strong>%.0f W</strong> <span class=\"muted\">"
                    "(estimated from load and nominal power; %d of %d UPS%s report%s it)</span></p>\n",
               total, reporting, count, count == 1 ? "" : "es", reporting == 1 ? "s" : "");
}
