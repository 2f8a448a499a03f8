// A UPS's power and energy: its output watts (LOADPCT x NOMPOWER / 100,
// always an estimate) and the kilowatt-hours the recorder added up of them
// today, this month and over the last 30 days, in the pages' local
// calendar; the overview's watts beside the load and the fleet's total.
#pragma once

#include "host_state.h"
#include "web_recorder.h"

#include <cstdio>

// The "Power and energy" section of a UPS's page: the watts now and the
// three kilowatt-hour figures, each marked when the recording does not
// cover it whole; nothing when neither the watts nor any energy is known.
void write_energy_html(std::FILE *out, const recorder_source &source, const host_state &state, long long now);
// The member "energy" of a host's document (a comma before it):
// {"watts", "today_kwh", "month_kwh", "last_30_days_kwh", "estimated",
// "partial"}, null where unknown; partial when the recording does not
// cover every one of the three spans whole.
void write_energy_json(std::FILE *out, const recorder_source &source, const host_state &state, long long now);

// The watts of a host's report now, NaN when unknown or when the host
// does not answer (its last known watts are no power drawn now).
double host_watts_now(const host_state &state);
// " · 216 W" after an overview's load, when the report gives the watts.
void write_watts_html(std::FILE *out, const host_state &state);
// The overview's line of the fleet's output power: the sum of the hosts'
// watts now and how many of the count hosts report theirs; nothing when
// none does.
void write_fleet_watts_html(std::FILE *out, const host_state *states, int count);
