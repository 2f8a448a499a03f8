// The pieces the views share: what a fetch amounts to, and the badge.
#include "status_views.h"

#include "html_writer.h"
#include "status_report.h"
#include "text_helpers.h"
#include "ups_reading.h"
#include "url_codec.h"
#include "web_env.h"
#include "web_response.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

// Every state a host can be in, worst first: what is about to end the
// load, a host lost while on battery, a lost link (which hides whatever
// the UPS is doing), running on battery, a test on battery, a host that
// does not answer (a broken reply is one way of not answering), what needs
// doing some day, a report that stopped changing.  A host with a report
// gets the first state whose word it reports.
constexpr status_badge badges[] = {
    {"Low battery", "Low battery", "low_battery", "b-bad", "t-bad", 0, UPS_LOWBATT},
    {"Unreachable", "Unreachable on battery", "lost_on_battery", "b-bad", "t-bad", 1, 0},
    {"Communication lost", "Communication lost", "comm_lost", "b-bad", "t-bad", 2, UPS_COMMLOST},
    {"Overload", "Overload", "overload", "b-bad", "t-bad", 3, UPS_OVERLOAD},
    {"On battery", "On battery", "on_battery", "b-warn", "t-warn", 4, UPS_ONBATT},
    {"Self-test", "Self-test", "self_test", "b-warn", "t-warn", 5, 0},
    {"Unreachable", "Unreachable", "unreachable", "b-bad", "t-bad", 6, 0},
    {"Bad reply", "Bad reply", "bad_reply", "b-bad", "t-bad", 6, 0},
    {"Replace battery", "Replace battery", "replace_battery", "b-warn", "t-warn", 7, UPS_REPLACEBATT},
    {"Stale report", "Stale report", "stale", "b-warn", "t-warn", 8, 0},
    {"Status unknown", "Status unknown", "unknown", "b-off", "t-warn", 9, 0},
    {"On line", "On line", "on_line", "b-ok", "", 10, UPS_ONLINE},
};

// Where the state of that token stands in the table; found when the
// program is compiled.
constexpr size_t badge_index(std::string_view token)
{
    size_t i = 0;
    while (i < std::size(badges) && std::string_view(badges[i].token) != token)
        ++i;
    return i;
}

// The states of a host without a report, of one whose words name none,
// and those that the words alone never give.
constexpr size_t BAD_REPLY = badge_index("bad_reply");
constexpr size_t UNREACHABLE = badge_index("unreachable");
constexpr size_t STATUS_UNKNOWN = badge_index("unknown");
constexpr size_t LOST_ON_BATTERY = badge_index("lost_on_battery");
constexpr size_t SELF_TEST = badge_index("self_test");
constexpr size_t STALE = badge_index("stale");
static_assert(BAD_REPLY < std::size(badges) && UNREACHABLE < std::size(badges) &&
              STATUS_UNKNOWN < std::size(badges) && LOST_ON_BATTERY < std::size(badges) &&
              SELF_TEST < std::size(badges) && STALE < std::size(badges));

// The status words that never make the badge, in words.
struct flag_label {
    unsigned flag;
    const char *label;
};

const flag_label other_flag_labels[] = {
    {UPS_CAL, "Calibrating"},
    {UPS_TRIM, "Trimming high line"},
    {UPS_BOOST, "Boosting low line"},
};

// A known status word in words: the label of its badge, or of its bit
// among the others; null for a word the client does not know.
const char *label_of_word(const char *word)
{
    unsigned flag = status_word_flags(word);
    if (flag == 0)
        return nullptr;
    for (const status_badge &b : badges)
        if (b.flag == flag)
            return b.label;
    for (const flag_label &f : other_flag_labels)
        if (f.flag == flag)
            return f.label;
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

// The client's one verdict on a fetch (ups_reading.h), in a page's terms.
fetch_outcome classify_fetch(const status_report &report)
{
    switch (ups_fetch_outcome(&report)) {
    case UPS_ANSWERED: return fetch_outcome::report;
    case UPS_TIMED_OUT: return fetch_outcome::timeout;
    // The daemon was reached and said something, only not a whole reply.
    case UPS_BAD_REPLY: return fetch_outcome::broken;
    case UPS_EMPTY:
    case UPS_ERROR_REPLY: return fetch_outcome::refused;
    default: return fetch_outcome::failed;
    }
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
        if (ups_fetch_outcome(&report) == UPS_EMPTY) {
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
        return badges[BAD_REPLY];
    if (outcome != fetch_outcome::report)
        return badges[UNREACHABLE];
    for (const status_badge &b : badges)
        if (flags & b.flag)
            return b;
    return badges[STATUS_UNKNOWN];
}

status_badge lost_on_battery_badge()
{
    return badges[LOST_ON_BATTERY];
}

status_badge self_test_badge()
{
    return badges[SELF_TEST];
}

status_badge stale_badge()
{
    return badges[STALE];
}

void write_badge_html(std::FILE *out, const status_badge &badge, const char *words, bool with_words)
{
    web_printf(out, "<span class=\"badge %s\">%s</span>", badge.css_class, badge.label);
    if (!with_words)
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

namespace {

// How often the page reloads, and the start of the link to its JSON.
void write_footer_start(std::FILE *out)
{
    web_write(out, "<p class=\"muted footer\">");
    int refresh = web_refresh_seconds();
    if (refresh > 0)
        web_printf(out, "This page reloads every %d s. ", refresh);
    web_write(out, "<a href=\"");
    url_write_path(out, self_path());
}

} // namespace

void write_page_footer(std::FILE *out, const char *host)
{
    write_footer_start(out);
    if (host) {
        web_write(out, "?host=");
        url_write_component(out, host);
        web_write(out, "&amp;format=json\">This UPS as JSON</a></p>\n");
    } else {
        web_write(out, "?format=json\">The overview as JSON</a></p>\n");
    }
}

void write_view_footer(std::FILE *out, const char *view, const char *what)
{
    write_footer_start(out);
    web_printf(out, "?view=%s&amp;format=json\">%s as JSON</a></p>\n", view, what);
}

void write_host_link(std::FILE *out, const char *host, const char *fragment)
{
    web_write(out, "<a href=\"");
    url_write_path(out, self_path());
    web_write(out, "?host=");
    url_write_component(out, host);
    web_printf(out, "%s\">", fragment);
    html_text(out, host);
    web_write(out, "</a>");
}
