// metrics.cgi: the UPSes of hosts.conf in the Prometheus text format, for a
// Prometheus server to scrape.  Every MONITOR host is asked for its report
// at once, and the whole request is bounded by OHMSENTRY_TIMEOUT, or by the
// scrape's own timeout when Prometheus sends a shorter one, so a silent UPS
// costs a scrape the deadline and never more.
//
//   metrics.cgi             every host of the list
//   metrics.cgi?ups=HOST    that one host, for sites that give each UPS its
//                           own target
//
// Which machines are asked comes from the host list alone: HOST must be on
// it, checked before any connection is made (403 otherwise), so a scrape
// cannot be turned into a probe of hosts the list does not name.  Without a
// readable list only 127.0.0.1 is asked, as on the status page, and
// ups_hosts_list_readable says so.
//
// When the recorder's database is fresh (OHMSENTRY_DATABASE), the scrape
// answers from its last cycle and asks no daemon at all, so a silent host
// no longer holds it up.  Whenever it can be read, fresh or not, the
// batteries the recorder judged come from it too.
#include "metrics_battery.h"
#include "metrics_fleet.h"
#include "metrics_recorded.h"
#include "scrape_deadline.h"
#include "status_core.h"
#include "url_codec.h"
#include "web_env.h"
#include "web_recorder.h"
#include "web_request.h"
#include "web_response.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Module storage for the largest list: about 8.5 MiB of reports, far too
// much for the stack.
status_report reports[HOST_LIST_MAX];
const char *descriptions[HOST_LIST_MAX];
long long last_seen[HOST_LIST_MAX];

// OHMSENTRY_TIMEOUT, shortened to the scrape's own limit.
double request_seconds()
{
    char why[160];
    double seconds = scrape_deadline_seconds(
        web_timeout_seconds(), std::getenv("HTTP_X_PROMETHEUS_SCRAPE_TIMEOUT_SECONDS"), why, sizeof why);
    if (why[0])
        std::fprintf(stderr, "metrics.cgi: %s\n", why);
    return seconds;
}

void add_report(int index, const host_entry &entry)
{
    status_report_init(&reports[index], entry.host);
    descriptions[index] = entry.description;
}

// The hosts to ask, each once: a host listed twice would give every series
// twice, and Prometheus rejects a scrape with duplicate series.  Returns how
// many reports were set up.
int prepare_all(const host_list_view &list)
{
    int count = 0;
    for (int i = 0; i < list.count; ++i)
        if (!host_list_contains(list.entries, i, list.entries[i].host))
            add_report(count++, list.entries[i]);
    return count;
}

void refuse(std::FILE *out, const char *status, const char *message)
{
    web_headers(out, status, "text/plain; charset=utf-8");
    web_printf(out, "%s\n", message);
}

} // namespace

int main()
{
    // The deadline starts with the request: reading the list counts too.
    long long deadline = status_deadline_in(request_seconds());
    std::FILE *out = stdout;

    char ups[STATUS_HOST_SIZE];
    param_result one = query_param(std::getenv("QUERY_STRING"), "ups", ups, sizeof ups);
    if (one == param_result::bad) {
        refuse(out, "400 Bad Request", "The ups parameter is not a host name.");
        return 0;
    }

    host_list_view list = read_request_host_list("metrics.cgi", web_config_dir(), deadline);
    if (!list.readable) {
        // The server's error log is the one place an administrator will look.
        std::fprintf(stderr, "metrics.cgi: %s; only %s is asked\n", list.why, LOCAL_HOST);
    }
    int count = 1;
    if (one == param_result::absent) {
        count = prepare_all(list);
    } else if (const host_entry *entry = find_listed_host(list, ups)) {
        add_report(0, *entry);
    } else {
        // The refusal never repeats the host asked for.
        refuse(out, "403 Forbidden",
               list.readable ? "That host is not on the host list."
                             : "The host list cannot be read, so only 127.0.0.1 is served.");
        return 0;
    }
    recorder_source source;
    open_recorder_source(&source, std::time(nullptr));
    if (source.fresh)
        load_recorded_reports(source.db, reports, count, last_seen);
    else
        status_fetch_fleet(reports, count, "status", deadline);

    // The headers every web response of ours carries; no-store matters here,
    // since a cache between the server and Prometheus would repeat old values.
    web_headers(out, nullptr, "text/plain; version=0.0.4; charset=utf-8");
    write_fleet_metrics(out, reports, descriptions, count, list.readable, list.dropped);
    if (source.fresh)
        write_recorder_metrics(out, reports, last_seen, count);
    // The batteries as the recorder judged them hold however old its last
    // cycle is; a database whose batteries cannot be read is one that
    // cannot be read, and says so.
    if (source.db && source.error[0] == '\0' && write_battery_metrics(out, source.db, reports, count) != HISTORY_OK)
        std::snprintf(source.error, sizeof source.error, "%s", history_error(source.db));
    write_database_metrics(out, source);
    close_recorder_source(&source);
    return std::fflush(out) == 0 ? 0 : 1;
}
