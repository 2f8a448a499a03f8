// status.cgi: the status pages of the UPSes on the host list.
//
//   status.cgi                      the overview of every host
//   status.cgi?host=H               one UPS: gauges, the whole report, events
//   range=1h|24h|7d|30d with host   the span of its history (24h)
//   format=json with either         the same for scripts
//
// The host comes from the request, so it is checked against the host list
// before any connection is made: the page must not become a way to probe
// arbitrary machines.  The list is read once, and everything this request
// does is decided from that one reading.  When it cannot be read the page
// serves 127.0.0.1 only and says why.
//
// Every request has one deadline (OHMSENTRY_TIMEOUT, counted from the
// start), which bounds every connection the page makes: a silent UPS host
// costs a slow answer, never a hung one.  When the recorder's database is
// fresh (OHMSENTRY_DATABASE) the pages answer from it and make none.
#include "html_writer.h"
#include "status_views.h"
#include "url_codec.h"
#include "web_env.h"
#include "web_response.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A refusal in the form the request asked for.  It never repeats the host
// that was asked for: the message is the page's own text.
void refuse(std::FILE *out, bool json, const char *status, const char *message)
{
    if (json)
        show_json_error(out, status, message);
    else
        error_page(out, status, "Request refused", message, nullptr);
}

} // namespace

int main()
{
    // Counted from the start, so the whole request fits in it.
    long long deadline_ms = status_deadline_in(web_timeout_seconds());
    std::FILE *out = stdout;
    const char *query = std::getenv("QUERY_STRING");

    char format[8];
    param_result format_param = query_param(query, "format", format, sizeof format);
    bool json = format_param == param_result::ok && std::strcmp(format, "json") == 0;
    if (format_param == param_result::bad ||
        (format_param == param_result::ok && !json && std::strcmp(format, "html") != 0)) {
        refuse(out, false, "400 Bad Request", "The format parameter must be json or html.");
        return 0;
    }

    char host[STATUS_HOST_SIZE];
    param_result host_param = query_param(query, "host", host, sizeof host);
    if (host_param == param_result::bad) {
        refuse(out, json, "400 Bad Request", "The host parameter is not a host name.");
        return 0;
    }

    // Checked whatever the view, so a wrong link fails the same way always.
    char range_name[8];
    history_range range = default_history_range();
    param_result range_param = query_param(query, "range", range_name, sizeof range_name);
    if (range_param == param_result::bad ||
        (range_param == param_result::ok && !find_history_range(range_name, &range))) {
        refuse(out, json, "400 Bad Request", "The range parameter must be 1h, 24h, 7d or 30d.");
        return 0;
    }

    host_list_view list = read_request_host_list("status.cgi", web_config_dir(), deadline_ms);
    recorder_source source;
    open_recorder_source(&source, std::time(nullptr));
    if (host_param == param_result::absent) {
        if (json)
            show_overview_json(out, list, source, deadline_ms);
        else
            show_overview(out, list, source, deadline_ms);
        close_recorder_source(&source);
        return 0;
    }
    const host_entry *entry = find_listed_host(list, host);
    if (!entry) {
        close_recorder_source(&source);
        refuse(out, json, "403 Forbidden",
               list.readable ? "That host is not on the host list."
                             : "The host list cannot be read, so only 127.0.0.1 is served.");
        return 0;
    }
    if (json)
        show_ups_json(out, list, *entry, source, range, deadline_ms);
    else
        show_ups(out, list, *entry, source, range, deadline_ms);
    close_recorder_source(&source);
    return 0;
}
