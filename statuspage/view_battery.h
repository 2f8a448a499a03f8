// A UPS's battery on its page and in its JSON, from the recorder's
// database: the verdict and figures the batteries page gives, a chart of
// the health each qualifying discharge showed, and its discharges.
#pragma once

#include "web_recorder.h"

#include <cstdio>

// The "Battery" section: the verdict and its reason, the figures, the
// health chart (inline SVG with the 80 % and 90 % lines and its text
// alternative) and the discharges table, newest first; nothing without a
// database.
void write_battery_html(std::FILE *out, const recorder_source &source, const char *host, long long now);
// The members "battery" and "discharges" of a host's document (a comma
// before each): null and [] without a database.
void write_battery_json(std::FILE *out, const recorder_source &source, const char *host, long long now);
