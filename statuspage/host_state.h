// What a page knows of one host of the list, whichever way it was learnt:
// its report now, or nothing and why.  The overview, the one-UPS page and
// the JSON all read a host through this, so they agree on its badge, its
// age and how long it has been on battery.
#pragma once

#include "history_store.h"
#include "status_report.h"
#include "ups_reading.h"
#include "status_views.h"
#include "web_recorder.h"

#include <cstddef>

enum class data_source { live, recorder };

struct host_state {
    const host_entry *entry;
    int index;                // position on the host list
    data_source source;
    bool reachable;           // it answered with a report
    const char *report;       // the report shown; "" when there is none
    bool truncated;           // it was longer than a report keeps
    bool last_known;          // report is the recorder's last one of a host
                              // that does not answer now
    char was[96];             // for last_known: "was on battery, 9 %"
    fetch_outcome outcome;    // what the fetch amounted to (live)
    char why[STATUS_ERROR_SIZE + 64]; // why there is no report; empty when there is
    ups_reading reading;      // the client's reading of report
    report_index lines;       // report's lines, read once for every key a
                              // page shows of it
    long long reading_time;   // when report was had (for last_known, the
                              // time of its last-known readings); 0 for none
    int test;                 // UPS_TEST_*: a self-test or calibration runs
                              // (as of the report)
    char words[256];          // the report's status words
    unsigned flags;           // their UPS_* bits
    status_badge badge;       // its state, worst first among the others
    long long as_of;          // when the data was had (Unix time)
    long long last_seen;      // the last report had, 0 when none
    bool dated;               // the report's DATE was readable
    long long report_time;    // its moment, when dated
    long long on_battery_since; // 0 when not on battery, or not known since when;
                                // for last_known, since when it was on battery
                                // when it went silent
    char transition[HISTORY_NAME_SIZE]; // the recorder's latest, "" for none
    long long transition_time;
};

// The state of a host from the report fetched from it at now.  A UPS on
// battery counts from its TONBATT (seconds on battery) back from now.
void live_host_state(const host_entry &entry, int index, const status_report &fetched, long long now,
                     host_state *state);

// The state of a host as the recorder last saw it (seen: it ever did).
// A host whose last poll failed keeps its last report as last known.
void recorded_host_state(const host_entry &entry, int index, const history_latest &latest, bool seen,
                         host_state *state);
// Adds what the recorder last knew to the state of a host that does not
// answer now: its last report, when it was seen, its latest transition.
void add_last_known(host_state *state, const history_latest &latest);

// The states of every host of the list in list order (at most
// HOST_LIST_MAX, their count returned): from the recorder's database alone
// when it is fresh; else fetched at once under the deadline, with the
// recorder's last known state for the hosts that do not answer when there
// is a database.  Module storage: one fleet per request.
int collect_fleet_states(const host_list_view &list, const recorder_source &source, long long deadline_ms,
                         host_state *states);
// The same for one host.
void collect_host_state(const host_list_view &list, const host_entry &entry, const recorder_source &source,
                        long long deadline_ms, host_state *state);

// The indices of states ordered worst first (by their states' rank), list
// order within a rank.
void order_worst_first(const host_state *states, int count, int *order);

// The age of the report at the time of its data, when it is dated.
bool report_age(const host_state &state, long long *seconds);
// A report older than this is marked stale, and its host is "Stale
// report" unless something worse applies.
constexpr long long STALE_SECONDS = 5 * 60;
// A self-test that keeps the UPS on battery longer than this is an outage.
constexpr long long SELF_TEST_LIMIT_SECONDS = 60;

// ---- the state in a page (state_html.cpp) ----

// "3 min ago", with a stale mark past STALE_SECONDS; nothing when the
// report's date cannot be read.
void write_age_html(std::FILE *out, const host_state &state);
// separator, then "On battery for 12 min (since 14:31)"; nothing when it is
// not on battery or since when is not known.
void write_on_battery_html(std::FILE *out, const host_state &state, const char *separator);
// "As of 14:38:02, live from each UPS host": when the page's data was had
// and where from; then the source's note, when it has one.
void write_as_of_html(std::FILE *out, const recorder_source &source, data_source from, long long as_of);
// The badge, and the other status words beside it; for a host known only
// from the past, "Unreachable — was on line, 100 %" and when it was last
// seen, or while it was on battery "Unreachable — on battery since 19:05,
// last seen 19:12 · 84 % · 31.2 min left at 19:12".
void write_state_badge_html(std::FILE *out, const host_state &state);
// separator, then "On battery since 14:31": the recorder's latest
// transition, unless the time on battery says it already.
void write_transition_html(std::FILE *out, const host_state &state, const char *separator);
