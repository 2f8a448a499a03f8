/*
 * Turns what the recorder's database holds into status reports and into series about the recorder
 * itself. Loading first marks each host as not yet polled, then hands the store a pair of
 * callbacks: one lends the shared buffer, the other copies a host's record out of it into that
 * host's report and last-seen time. The writers need those last-seen times filled beforehand. The
 * buffer and the host array are module storage without a lock, so loads must not overlap.
 */
#include "metrics_recorded.h"

#include "host_list.h"
#include "metrics_text.h"
#include "text_helpers.h"

#include <cstring>

namespace {

history_latest latest; // one host at a time; too large for the stack

void fill_report(status_report *report, const history_latest &known)
{
    // No fetch took place, so ups_scrape_duration_seconds comes out as 0 for these hosts.
    report->seconds = 0;
    if (known.sample.reachable && known.report_time > 0) {
        report->result = STATUS_FETCH_OK;
        copy_cut(report->text, sizeof report->text, known.report);
        // Measured after the cut, so len matches the text actually stored.
        report->len = static_cast<int>(std::strlen(report->text));
        report->error[0] = '\0';
        return;
    }
    report->result = STATUS_FETCH_CONNECT;
    report->text[0] = '\0';
    report->len = 0;
    copy_cut(report->error, sizeof report->error, known.sample.error);
}

struct recorded_fleet {
    status_report *reports;
    long long *last_seen;
};

// Every index gets the same buffer, so a record must be copied out before the next one is read
// into it.
history_latest *place_latest(void *, int)
{
    return &latest;
}

void fill_host(void *context, int index, const history_latest &known)
{
    auto *fleet = static_cast<recorded_fleet *>(context);
    fill_report(&fleet->reports[index], known);
    // Set even when the latest poll failed, so a host that is down keeps its last-seen time.
    fleet->last_seen[index] = known.last_good;
}

const char *hosts[HOST_LIST_MAX];

} // namespace

void load_recorded_reports(history_db *db, status_report *reports, int count, long long *last_seen)
{
    if (count > HOST_LIST_MAX)
        count = HOST_LIST_MAX;
    for (int i = 0; i < count; ++i) {
        last_seen[i] = 0;
        hosts[i] = reports[i].host;
        // A host that fill_host is never called for keeps this failure and a last_seen of 0, which
        // write_recorder_metrics skips.
        reports[i].result = STATUS_FETCH_CONNECT;
        std::snprintf(reports[i].error, sizeof reports[i].error, "%s", "the recorder has not polled this host yet");
    }
    recorded_fleet fleet{reports, last_seen};
    read_recorded_hosts(db, hosts, count, recorded_reader{place_latest, fill_host, &fleet});
}

void write_recorder_metrics(FILE *out, const status_report *reports, const long long *last_seen, int count)
{
    metric_family seen{"ups_last_seen_timestamp_seconds", "gauge",
                       "Unix time of the recorder's last good poll of the UPS.", false};
    for (int i = 0; i < count; ++i) {
        if (last_seen[i] <= 0)
            continue;
        metric_label host{"ups", reports[i].host};
        metric_put_sample(out, seen, &host, 1, static_cast<double>(last_seen[i]));
    }
}

void write_database_metrics(FILE *out, const recorder_source &source)
{
    // An empty error with a null db means no recorder and writes nothing; a non-empty error writes
    // ok 0 and its reason, then stops before the cycle series.
    bool readable = source.error[0] == '\0';
    if (source.db == nullptr && readable)
        return; // no recorder in use here
    metric_family ok{"ups_recorder_database_ok", "gauge",
                     "1 when the recorder's database can be read, 0 when not (see ups_recorder_database_info).",
                     false};
    metric_put_sample(out, ok, nullptr, 0, readable ? 1 : 0);
    metric_family info{"ups_recorder_database_info", "gauge",
                       "Why the recorder's database cannot be read, in reason; empty when it is read.", false};
    metric_label reason{"reason", source.error};
    metric_put_sample(out, info, &reason, 1, 1);
    if (!readable)
        return;
    metric_family cycle{"ups_recorder_last_cycle_timestamp_seconds", "gauge",
                        "Unix time of the recorder's last completed cycle, 0 before its first.", false};
    metric_put_sample(out, cycle, nullptr, 0, static_cast<double>(source.last_cycle));
    metric_family interval{"ups_recorder_interval_seconds", "gauge",
                           "The recorder's poll interval, 0 before its first cycle.", false};
    metric_put_sample(out, interval, nullptr, 0, source.interval_seconds);
}
