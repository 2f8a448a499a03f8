/*
 * Turns the recorder's stored polls into status reports shaped like the results of a live fetch,
 * and writes the series that tell their age. load_recorded_reports reads one host at a time into
 * the shared latest, and fill_report copies from it before the next lookup reuses it. The
 * last_seen array filled on the way is what write_recorder_metrics reads later, by the same index.
 */
#include "metrics_recorded.h"

#include "metrics_text.h"
#include "status_text.h"

#include <cstring>

namespace {

history_latest latest; // one host at a time; too large for the stack

void fill_report(status_report *report, const history_latest &known)
{
    report->seconds = 0;
    // Both must hold: a reachable sample whose report_time is 0 takes the failed form below.
    if (known.sample.reachable && known.report_time > 0) {
        report->result = STATUS_FETCH_OK;
        copy_cut(report->text, sizeof report->text, known.report);
        // Measured after the cut, so len matches what text really holds.
        report->len = static_cast<int>(std::strlen(report->text));
        report->error[0] = '\0';
        return;
    }
    report->result = STATUS_FETCH_CONNECT;
    report->text[0] = '\0';
    report->len = 0;
    copy_cut(report->error, sizeof report->error, known.sample.error);
}

} // namespace

void load_recorded_reports(history_db *db, status_report *reports, int count, long long *last_seen)
{
    for (int i = 0; i < count; ++i) {
        last_seen[i] = 0;
        if (history_host_latest(db, reports[i].host, &latest) != 1) {
            reports[i].result = STATUS_FETCH_CONNECT;
            std::snprintf(reports[i].error, sizeof reports[i].error, "%s",
                          "the recorder has not polled this host yet");
            continue;
        }
        fill_report(&reports[i], latest);
        // Set after a failed poll too, so a host that is down still shows when it last answered.
        last_seen[i] = latest.last_good;
    }
}

void write_recorder_metrics(FILE *out, const status_report *reports, const long long *last_seen, int count,
                            long long last_cycle)
{
    metric_family seen{"ups_last_seen_timestamp_seconds", "gauge",
                       "Unix time of the recorder's last good poll of the UPS.", false};
    for (int i = 0; i < count; ++i) {
        if (last_seen[i] <= 0)
            continue;
        metric_label host{"ups", reports[i].host};
        metric_put_sample(out, seen, &host, 1, static_cast<double>(last_seen[i]));
    }
    metric_family cycle{"ups_recorder_last_cycle_timestamp_seconds", "gauge",
                        "Unix time of the recorder's last completed cycle, which this scrape reports.", false};
    metric_put_sample(out, cycle, nullptr, 0, static_cast<double>(last_cycle));
}
