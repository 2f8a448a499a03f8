// metrics.cgi from the recorder's database: the reports of its last cycle
// stand in for a fetch, so every family has the same values as a live
// scrape of that moment, and two families say how recent it is.
#pragma once

#include "history_store.h"
#include "status_core.h"
#include "web_recorder.h"

#include <cstdio>

// Fills each of the count reports (their hosts set) from the database:
// the host's latest report when its last poll was good, else a failed
// fetch with the poll's reason.  last_seen[i]: the time of the host's last
// good poll, 0 when never.
void load_recorded_reports(history_db *db, status_report *reports, int count, long long *last_seen);

// ups_last_seen_timestamp_seconds{ups} for every host ever seen.
void write_recorder_metrics(FILE *out, const status_report *reports, const long long *last_seen, int count);

// Whether the recorder works, for the rule that sees it stop: with a
// database in use (named, or at its default place),
// ups_recorder_database_ok (1, or 0 when it cannot be read) and
// ups_recorder_database_info{reason} (empty when it is read); with a
// readable one, fresh or not, ups_recorder_last_cycle_timestamp_seconds
// and ups_recorder_interval_seconds (both 0 before its first cycle).
void write_database_metrics(FILE *out, const recorder_source &source);
