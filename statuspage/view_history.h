// A UPS's past on its page and in its JSON, from the recorder's database:
// four charts over the range asked for, and its outages.
#pragma once

#include "status_views.h"

#include <cstdio>

// The range links, the four charts (charge, runtime, load, line volts) as
// inline SVG: each step's mean as a line in the band of its lowest and
// highest reading, on round scales, with on-battery periods shaded and
// gaps where the host was not reachable, each with its text alternative
// (the span's true lowest and highest, and the latest mean); then the
// outages table.
// Without a database, one line saying there is no history.
void write_history_html(std::FILE *out, const recorder_source &source, const host_entry &entry,
                        const history_range &range, long long now);
// The members "history" and "outages" of a host's document (a comma
// before each): null and [] without a database.  A point's readings are
// its step's means; its "low" and "high" hold the same four readings, the
// step's lowest and highest.
void write_history_json(std::FILE *out, const recorder_source &source, const char *host,
                        const history_range &range, long long now);
