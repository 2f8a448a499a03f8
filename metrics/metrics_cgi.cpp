// metrics.cgi: the UPSes of hosts.conf in the Prometheus text format, for a
// Prometheus server to scrape.  Every MONITOR host is asked for its report
// at once, and the whole request is bounded by OHMSENTRY_TIMEOUT, so a
// silent UPS costs a scrape the deadline and never more.
//
// When the recorder's database is fresh (OHMSENTRY_DATABASE), the scrape
// answers from its last cycle and asks no daemon at all, so a silent host
// no longer holds it up.
//
// The request itself selects nothing: which machines are asked comes from
// the host list alone, so a scrape cannot be turned into a probe of hosts
// the list does not name.  Without a readable list only 127.0.0.1 is asked,
// as on the status page, and ups_hosts_list_readable says so.
#include "metrics_fleet.h"
#include "metrics_recorded.h"
#include "status_core.h"
#include "web_env.h"
#include "web_recorder.h"
#include "web_request.h"
#include "web_response.h"

#include <cstdio>
#include <ctime>

namespace {

// Module storage for the largest list: about 8.5 MiB of reports, far too
// much for the stack.
status_report reports[HOST_LIST_MAX];
long long last_seen[HOST_LIST_MAX];

// The hosts to ask, each once: a host listed twice would give every series
// twice, and Prometheus rejects a scrape with duplicate series.  Returns how
// many reports were set up, or -1 when the list cannot be read; *dropped is
// how many hosts past the list's capacity were left out.
int prepare_reports(long long deadline, int *dropped)
{
    host_list_view list = read_request_host_list("metrics.cgi", web_config_dir(), deadline);
    *dropped = list.dropped;
    if (!list.readable) {
        // The server's error log is the one place an administrator will look.
        std::fprintf(stderr, "metrics.cgi: %s; only %s is asked\n", list.why, LOCAL_HOST);
        status_report_init(&reports[0], LOCAL_HOST);
        return -1;
    }
    int count = 0;
    for (int i = 0; i < list.count; ++i)
        if (!host_list_contains(list.entries, i, list.entries[i].host))
            status_report_init(&reports[count++], list.entries[i].host);
    return count;
}

} // namespace

int main()
{
    // The deadline starts with the request: reading the list counts too.
    long long deadline = status_deadline_in(web_timeout_seconds());
    int dropped = 0;
    int count = prepare_reports(deadline, &dropped);
    bool list_readable = count >= 0;
    if (!list_readable)
        count = 1;
    recorder_source source;
    open_recorder_source(&source, std::time(nullptr));
    if (source.fresh)
        load_recorded_reports(source.db, reports, count, last_seen);
    else
        status_fetch_fleet(reports, count, "status", deadline);

    // The headers every web response of ours carries; no-store matters here,
    // since a cache between the server and Prometheus would repeat old values.
    std::FILE *out = stdout;
    web_headers(out, nullptr, "text/plain; version=0.0.4; charset=utf-8");
    write_fleet_metrics(out, reports, count, list_readable, dropped);
    if (source.fresh)
        write_recorder_metrics(out, reports, last_seen, count, source.last_cycle);
    close_recorder_source(&source);
    return std::fflush(out) == 0 ? 0 : 1;
}
