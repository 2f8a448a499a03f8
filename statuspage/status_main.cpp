// status.cgi: the status pages of the UPSes on the host list.
//
//   status.cgi                      the overview of every host
//   status.cgi?view=overview        the same: the fleet's pages by name
//   status.cgi?view=batteries       every UPS's battery, the weakest first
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
#include <iterator>

namespace {

// The pages of the whole fleet, by the name view= gives them; without a
// view the first one.  Each is one row: its name and its two forms.
using fleet_view_writer = void (*)(std::FILE *, const host_list_view &, const recorder_source &, long long);
struct fleet_view {
    const char *name;
    fleet_view_writer html;
    fleet_view_writer json;
};
const fleet_view fleet_views[] = {
    {"overview", show_overview, show_overview_json},
    {"batteries", show_batteries, show_batteries_json},
};

const fleet_view *find_fleet_view(const char *name)
{
    for (const fleet_view &view : fleet_views) {
        if (std::strcmp(view.name, name) == 0)
            return &view;
    }
    return nullptr;
}

// Appends text to the message, cut to its size and always terminated.
void append_text(char *message, size_t size, const char *text)
{
    size_t used = std::strlen(message);
    std::snprintf(message + used, size - used, "%s", text);
}

// "The view parameter must be overview." with every name of the table:
// "a or b", "a, b or c".
void write_view_refusal(char *message, size_t size)
{
    std::snprintf(message, size, "The view parameter must be ");
    size_t count = std::size(fleet_views);
    for (size_t i = 0; i < count; i++) {
        if (i > 0)
            append_text(message, size, i + 1 == count ? " or " : ", ");
        append_text(message, size, fleet_views[i].name);
    }
    append_text(message, size, ".");
}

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

    // Checked with a host too, where the UPS's page is written whatever it
    // names: a link that names no view fails alike everywhere.
    char view_name[32];
    const fleet_view *view = &fleet_views[0];
    param_result view_param = query_param(query, "view", view_name, sizeof view_name);
    if (view_param == param_result::ok)
        view = find_fleet_view(view_name);
    if (view_param == param_result::bad || !view) {
        char message[160];
        write_view_refusal(message, sizeof message);
        refuse(out, json, "400 Bad Request", message);
        return 0;
    }

    host_list_view list = read_request_host_list("status.cgi", web_config_dir(), deadline_ms);
    recorder_source source;
    open_recorder_source(&source, std::time(nullptr));
    if (host_param == param_result::absent) {
        (json ? view->json : view->html)(out, list, source, deadline_ms);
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
