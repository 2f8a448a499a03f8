// The pieces the views share: what a fetch amounts to, and the badge.
#include "status_views.h"

#include "html_writer.h"
#include "status_queries.h"
#include "status_report.h"
#include "status_text.h"
#include "url_codec.h"
#include "web_env.h"
#include "web_response.h"

#include <cstdio>
#include <cstring>

namespace {

// The badges in priority order: what needs a person's attention first.  A
// lost link makes every other word stale, a low battery or an overload is
// about to end the load, then running on battery, and a battery to replace.
const status_badge badges[] = {
    {"Communication lost", "b-bad", UPS_COMMLOST},
    {"Low battery", "b-bad", UPS_LOWBATT},
    {"Overload", "b-bad", UPS_OVERLOAD},
    {"On battery", "b-warn", UPS_ONBATT},
    {"Replace battery", "b-warn", UPS_REPLACEBATT},
    {"On line", "b-ok", UPS_ONLINE},
};

struct word_label {
    const char *word;
    const char *label;
};

const word_label word_labels[] = {
    {"CAL", "Calibrating"},        {"TRIM", "Trimming high line"},
    {"BOOST", "Boosting low line"}, {"ONLINE", "On line"},
    {"ONBATT", "On battery"},       {"OVERLOAD", "Overload"},
    {"LOWBATT", "Low battery"},     {"REPLACEBATT", "Replace battery"},
    {"COMMLOST", "Communication lost"},
};

const char *label_of_word(const char *word)
{
    for (const word_label &w : word_labels)
        if (std::strcmp(w.word, word) == 0)
            return w.label;
    return nullptr;
}

// The first line of text, cut to fit line and terminated.
void first_line(const char *text, char *line, size_t line_size)
{
    size_t len = std::strcspn(text, "\r\n");
    std::snprintf(line, line_size, "%.*s", static_cast<int>(len), text);
}

// One report per entry the host list can hold: about 17 KiB each, and only
// the ones a request uses are ever touched.
status_report fleet[HOST_LIST_MAX];

} // namespace

status_report *fetch_fleet(const host_list_view &list, long long deadline_ms)
{
    int count = list.count < HOST_LIST_MAX ? list.count : HOST_LIST_MAX;
    for (int i = 0; i < count; ++i)
        status_report_init(&fleet[i], list.entries[i].host);
    status_fetch_fleet(fleet, count, "status", deadline_ms);
    return fleet;
}

fetch_outcome classify_fetch(const status_report &report)
{
    if (report.result == STATUS_FETCH_TIMEOUT)
        return fetch_outcome::timeout;
    // The daemon was reached and said something, only not a whole reply.
    if (report.result == STATUS_FETCH_BROKEN)
        return fetch_outcome::broken;
    if (report.result != STATUS_FETCH_OK)
        return fetch_outcome::failed;
    return report_answered(report) ? fetch_outcome::report : fetch_outcome::refused;
}

void describe_failure(const status_report &report, char *why, size_t why_size)
{
    char line[128];
    switch (classify_fetch(report)) {
    case fetch_outcome::report:
        std::snprintf(why, why_size, "%s", "");
        break;
    case fetch_outcome::timeout:
    case fetch_outcome::failed:
    case fetch_outcome::broken:
        std::snprintf(why, why_size, "%s", report.error[0] ? report.error : "no answer");
        break;
    case fetch_outcome::refused:
        if (report.len == 0) {
            std::snprintf(why, why_size, "%s", "the status service sent an empty report");
        } else {
            first_line(report.text, line, sizeof line);
            std::snprintf(why, why_size, "the status service answered \"%s\"", line);
        }
        break;
    }
}

const char *outcome_status(fetch_outcome outcome)
{
    switch (outcome) {
    case fetch_outcome::report: return nullptr;
    case fetch_outcome::timeout: return "504 Gateway Timeout";
    case fetch_outcome::failed: return "503 Service Unavailable";
    case fetch_outcome::refused:
    case fetch_outcome::broken: return "502 Bad Gateway";
    }
    return "500 Internal Server Error";
}

status_badge pick_badge(unsigned flags, fetch_outcome outcome)
{
    if (outcome == fetch_outcome::broken)
        return {"Bad reply", "b-bad", 0};
    if (outcome != fetch_outcome::report)
        return {"Unreachable", "b-bad", 0};
    for (const status_badge &b : badges)
        if (flags & b.flag)
            return b;
    return {"Status unknown", "b-off", 0};
}

void write_badge_html(std::FILE *out, const char *words, fetch_outcome outcome)
{
    status_badge badge = pick_badge(status_word_flags(words), outcome);
    web_printf(out, "<span class=\"badge %s\">%s</span>", badge.css_class, badge.label);
    if (outcome != fetch_outcome::report)
        return;
    // The other words, in the report's order, in words where they are known.
    bool first = true;
    char word[64];
    for_each_word(words, [&](std::string_view each) {
        copy_cut(word, sizeof word, each);
        const char *label = label_of_word(word);
        if (label && std::strcmp(label, badge.label) == 0)
            return;
        web_write(out, first ? " <span class=\"words\">" : ", ");
        html_text(out, label ? label : word);
        first = false;
    });
    if (!first)
        web_write(out, "</span>");
}

void write_list_note(std::FILE *out, const host_list_view &list)
{
    if (list.readable)
        return;
    web_write(out, "<p class=\"note\">The host list cannot be read (");
    html_text(out, list.why);
    web_write(out, "), so only 127.0.0.1 is served.</p>\n");
}

void write_capacity_note(std::FILE *out, const host_list_view &list)
{
    if (list.dropped > 0)
        web_printf(out, "<p class=\"note\">The host list names %d hosts; only the first %d are shown.</p>\n",
                   list.count + list.dropped, list.count);
}

void write_page_footer(std::FILE *out, const char *host)
{
    web_write(out, "<p class=\"muted footer\">");
    int refresh = web_refresh_seconds();
    if (refresh > 0)
        web_printf(out, "This page reloads every %d s. ", refresh);
    web_write(out, "<a href=\"");
    url_write_path(out, self_path());
    if (host) {
        web_write(out, "?host=");
        url_write_component(out, host);
        web_write(out, "&amp;format=json\">This UPS as JSON</a></p>\n");
    } else {
        web_write(out, "?format=json\">The overview as JSON</a></p>\n");
    }
}
