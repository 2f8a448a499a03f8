/*
 * Writes each host's recorded energy total as a Prometheus counter, in two loops over shared
 * module arrays: the first reads every total, the second prints them, so a failed read returns
 * before any sample is out.
 */
#include "metrics_energy.h"

#include "host_list.h"
#include "metrics_text.h"

#include <algorithm>

namespace {

// Module storage: one scrape per process.
double totals[HOST_LIST_MAX];
bool known[HOST_LIST_MAX];

} // namespace

int write_energy_metrics(FILE *out, history_db *db, const status_report *reports, int count)
{
    count = std::min(count, HOST_LIST_MAX);
    for (int i = 0; i < count; ++i) {
        int rc = history_host_energy_total(db, reports[i].host, &totals[i]);
        if (rc < 0)
            return rc;
        // Zero means there is no total for this host, which then gets no sample rather than a 0.
        known[i] = rc > 0;
    }
    metric_family energy{"ups_output_energy_watt_hours_total", "counter",
                         "Output energy the recorder has recorded of the UPS since its first recording, estimated "
                         "from LOADPCT x NOMPOWER / 100 of each poll.",
                         false};
    for (int i = 0; i < count; ++i) {
        if (!known[i])
            continue;
        metric_label host{"ups", reports[i].host};
        metric_put_sample(out, energy, &host, 1, totals[i]);
    }
    return HISTORY_OK;
}
