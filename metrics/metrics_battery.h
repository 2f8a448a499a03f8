// What the recorder has worked out of each UPS's battery from the
// discharges it saw, as metrics: read from its database, never from a
// report, so only a scrape with a readable database has them.
#pragma once

#include "history_store.h"
#include "status_core.h"

#include <cstdio>

// For each of the count hosts of reports that has a battery in db, each of
// ups_battery_health_ratio, ups_runtime_accuracy_ratio,
// ups_runtime_accuracy_latest_two_max_ratio,
// ups_battery_replace_by_timestamp_seconds and
// ups_battery_projected_80_percent_timestamp_seconds that is known, and
// ups_battery_qualifying_discharges always.  Everything is read before
// anything is written: HISTORY_OK, or the store's negative code (see
// history_error) with nothing written.
int write_battery_metrics(FILE *out, history_db *db, const status_report *reports, int count);
