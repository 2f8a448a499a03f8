// The energy counter of metrics.cgi, from the recorder's database: every
// watt-hour recorded of each host since its first recording.
#pragma once

#include "history_store.h"
#include "status_core.h"

#include <cstdio>

// ups_output_energy_watt_hours_total{ups} for each of the count hosts the
// database has a total of.  The total is the recorder's running sum, which
// pruning never lowers, so the counter only resets with a new database.
// Every total is read before anything is written: HISTORY_OK, or the
// store's negative code (see history_error) with nothing written.
int write_energy_metrics(FILE *out, history_db *db, const status_report *reports, int count);
