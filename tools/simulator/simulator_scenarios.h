// What each simulated UPS reports over time: the named scenarios, the
// cycles of phases with the event lines their changes write, the battery
// that drains on battery and recharges on line, and the reports the
// samples and files give.  The server asks a listener's scenario for the
// text of its answer to a command; framing and sending it is the server's.
//
// Module state: the scenarios of one process, parsed once at the start.
#pragma once

#include "tool_options.h"

#include <ctime>
#include <string>
#include <string_view>

// The name every message of the simulator begins with.
inline constexpr char SIMULATOR_PROGRAM[] = "ohmsentry-simulator";
// At most this many scenarios are played at once, one per listener.
inline constexpr int SCENARIOS_MAX = 1024;

// What the scenarios draw on, from the options: the sample directory, the
// online scenario's report (-s), the event log (-e) and the error reply of
// the addresses given without a scenario (-x); null for the defaults.
struct scenario_files {
    const char *sample_dir;
    const char *status_file;
    const char *events_file;
    const char *error_reply;
};

enum class scenario_kind { report, error, silent, slow, cycle };

struct cycle_state;

// One listener's scenario, settled by scenario_parse.
struct scenario {
    scenario_kind kind;
    bool drip;               // one byte a second
    const char *status_file; // the report of a report scenario
    const char *error_text;
    cycle_state *cycle;      // the cycle's state, or null
};

// Takes the files the scenarios draw on and settles their defaults in the
// sample directory; false (and a message) when a path does not fit.
bool scenario_set_files(const scenario_files &files);
// name (null: online, or error with -x) into s; false (and a usage
// message) when it is not one.
bool scenario_parse(const char *name, scenario &s);
// Whether every file s serves, and the event log, can be read now (a
// message names the first that cannot).
bool scenario_readable(const scenario &s);
// Starts every cycle at now_ms (the monotonic clock), wall then.
void scenarios_start(long long now_ms, std::time_t wall);
// The text of s's answer to command at now_ms into text; false when the
// scenario answers nothing at all (silent).
bool scenario_answer(const scenario &s, std::string_view command, long long now_ms, std::string &text);

// Seconds as milliseconds, -1 outside 0.1 to 86400: the seconds' rule of
// every program (tool_options.h).
long long parse_seconds(const char *text);
