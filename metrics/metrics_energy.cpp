#include "metrics_energy.h"

#include "metrics_text.h"

void write_energy_metrics(FILE *out, history_db *db, const status_report *reports, int count)
{
    metric_family energy{"ups_output_energy_watt_hours_total", "counter",
                         "Output energy the recorder has recorded of the UPS since its first recording, estimated "
                         "from LOADPCT x NOMPOWER / 100 of each poll.",
                         false};
    for (int i = 0; i < count; ++i) {
        double watt_hours = 0;
        if (history_host_energy_total(db, reports[i].host, &watt_hours) <= 0)
            continue;
        metric_label host{"ups", reports[i].host};
        metric_put_sample(out, energy, &host, 1, watt_hours);
    }
}
