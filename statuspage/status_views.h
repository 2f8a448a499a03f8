// What the views of status.cgi share: the request as the router read it,
// the outcome of a fetch, the status badge, and the views themselves.
#pragma once

#include "status_core.h"
#include "web_recorder.h"
#include "web_request.h"

#include <cstddef>
#include <cstdio>

// The reports of every host of the list, fetched at once under one
// deadline, in list order (module storage: one fleet per request).
status_report *fetch_fleet(const host_list_view &list, long long deadline_ms);

// What a fetched report amounts to for a page.
enum class fetch_outcome {
    report,   // a report with text that is not an error reply
    timeout,  // the deadline passed first (504)
    failed,   // no answer: no address, no connection (503)
    refused,  // an error reply or an empty report (502)
    broken,   // a reply cut short or not valid records (502)
};
fetch_outcome classify_fetch(const status_report &report);
// The reason to show for any outcome but report, e.g. "the status service
// answered ERR ACCESS-DENIED"; written into why (cut, terminated).
void describe_failure(const status_report &report, char *why, size_t why_size);
// The HTTP status of an outcome for a one-host response: "504 Gateway Timeout"...
const char *outcome_status(fetch_outcome outcome);

// The state of a host: one of a fixed table, which says for each how it
// ranks among the others (worst first), how it is coloured, what its badge
// reads and what the JSON calls it.  From its status words alone a host
// with a report gets the worst state they name; one without gets "Bad
// reply" when its daemon's reply was broken, "Unreachable" otherwise.  What
// else decides a host's state (its last known report, a test, the age of
// the report) is the host state's to say (host_state.h).
struct status_badge {
    const char *label;     // "On battery": what the badge reads
    const char *name;      // the state in the summary; the label but for
                           // "Unreachable on battery"
    const char *token;     // "on_battery": the state in the JSON
    const char *css_class; // "b-warn": the badge's colour
    const char *tint;      // "t-warn": the colour of a row in trouble, "" for none
    int rank;              // worst first; states that weigh the same share one
    unsigned flag;         // the UPS_* bit of the status word it stands for, 0 for none
};
status_badge pick_badge(unsigned flags, fetch_outcome outcome);
// The states the words alone never give.
status_badge lost_on_battery_badge();
status_badge self_test_badge();
status_badge stale_badge();
// The badge, then (with_words) the other status words in words beside it.
void write_badge_html(std::FILE *out, const status_badge &badge, const char *words, bool with_words);

// The line under a page's content: how often it reloads, and a link to the
// same view as JSON (host null for the overview).
void write_page_footer(std::FILE *out, const char *host);
// The same under a view of the whole fleet other than the overview:
// "view=batteries", linked as "The batteries as JSON".
void write_view_footer(std::FILE *out, const char *view, const char *what);
// A link to a host's page, at fragment ("#battery") when not empty.
void write_host_link(std::FILE *out, const char *host, const char *fragment);

// The note that the host list cannot be read, when it cannot.
void write_list_note(std::FILE *out, const host_list_view &list);
// The note that the list names more hosts than it can hold, when it does.
void write_capacity_note(std::FILE *out, const host_list_view &list);

// The span of a UPS's history its page shows: range=1h|24h|7d|30d.
struct history_range {
    const char *name;  // "24h"
    long long seconds;
};
// The range named text; false when text names none.
bool find_history_range(const char *text, history_range *range);
// 24h, when the request names none.
history_range default_history_range();

// The views.  Each writes one whole response, from the recorder's database
// alone when the source is fresh, else from the daemons (and what the
// database has of the past, when there is one).
void show_overview(std::FILE *out, const host_list_view &list, const recorder_source &source,
                   long long deadline_ms);
void show_ups(std::FILE *out, const host_list_view &list, const host_entry &entry, const recorder_source &source,
              const history_range &range, long long deadline_ms);
void show_overview_json(std::FILE *out, const host_list_view &list, const recorder_source &source,
                        long long deadline_ms);
void show_ups_json(std::FILE *out, const host_list_view &list, const host_entry &entry,
                   const recorder_source &source, const history_range &range, long long deadline_ms);
// The batteries page: every UPS of the list, worst battery first, from
// the recorder's database alone (without one it says so).
void show_batteries(std::FILE *out, const host_list_view &list, const recorder_source &source,
                    long long deadline_ms);
void show_batteries_json(std::FILE *out, const host_list_view &list, const recorder_source &source,
                         long long deadline_ms);
// The members a fleet's document has beside its list, each only when it
// has something to say: "hosts_dropped", "hosts_list_error" and
// "database_error" (a comma before each).
void write_fleet_notes_json(std::FILE *out, const host_list_view &list, const recorder_source &source);
// {"error": "..."} with an HTTP status, for refused JSON requests.
void show_json_error(std::FILE *out, const char *status, const char *message);
