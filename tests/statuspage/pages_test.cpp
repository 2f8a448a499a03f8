// status.cgi as a web server runs it, against a mixed fleet of scripted
// status services: the overview, one UPS, JSON, the refusals and the
// error pages, the escaping of whatever a daemon sends, the headers.
#include "page_fleet.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The page's row (or the text from one host link to the next) for addr.
std::string row_of(const std::string &body, const std::string &addr)
{
    size_t at = body.find("?host=" + addr + "\"");
    if (at == std::string::npos)
        return {};
    // Searching backwards from the link takes in the row's opening tag, so callers can check its
    // id and class. The page must have a "<tr" before the link: with none, start is npos and
    // substr throws.
    size_t start = body.rfind("<tr", at);
    size_t end = body.find("</tr>", at);
    // The result stops before "</tr>". If that is missing, the length is at least what remains and
    // substr returns the rest of the page.
    return body.substr(start, end - start);
}


// What every HTML page carries, error pages included.
void expect_frame(const fleet_page &page, bool is_overview)
{
    // No newline is asked for before this name, so it may be the first header. The other header
    // checks begin with one, which ties them to the start of a later line.
    EXPECT_HAS(page.headers, "Content-type: text/html; charset=utf-8");
    EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
    EXPECT_HAS(page.body, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
    EXPECT_HAS(page.body, "<meta name=\"robots\" content=\"noindex\">");
    // The newline on both sides makes this a whole line: "Refresh: 300" would not pass. It also
    // means the helper suits only runs that leave the refresh setting alone.
    EXPECT_HAS(page.headers, "\nRefresh: 30\n");
    EXPECT_HAS(page.body, "<title>");
    EXPECT_HAS(page.body, "<main>");
    EXPECT_HAS(page.body, "<h1>");
    EXPECT_HAS(page.body, "prefers-color-scheme:dark");
    // Error pages count as pages below the overview, so callers pass false for them and they too
    // must offer the way back.
    if (!is_overview) {
        EXPECT_HAS(page.body, "<a href=\"/cgi-bin/status.cgi\">");
    }
    // Checking the very end shows that the page was written out completely; output that stopped
    // halfway would still pass the checks above.
    EXPECT_TRUE(page.body.ends_with("</main>\n</body>\n</html>\n"));
}

// Holds for JSON as well as HTML replies, so it checks nothing that depends on the content type.
void expect_common_headers(const fleet_page &page)
{
    EXPECT_HAS(page.headers, "\nX-Content-Type-Options: nosniff");
    // With 'none' as the default, whatever the page uses must be let in by name: gauge images from
    // the same server, the icon as a data: address, and the inline style sheet. A page that starts
    // to load anything else needs a change here too.
    EXPECT_HAS(page.headers, "\nContent-Security-Policy: default-src 'none'; img-src 'self' data:; "
                             "style-src 'unsafe-inline';");
    EXPECT_HAS(page.headers, "\nCache-Control: no-store");
}

// GoogleTest builds a new fixture object for each test, so each gets its own peers, addresses and
// host list, and scripts replaced with serve() do not reach the next test.
class Pages : public ::testing::Test {
protected:
    page_fleet fleet;
    std::string host(fleet_host h) const { return fleet.address(h); }
};

// ---- the overview ----------------------------------------------------------

TEST_F(Pages, OverviewShowsTheWorstFirstEachWithItsBadge)
{
    fleet_page page = fleet.run("");
    ASSERT_EQ(page.code, 200);
    expect_frame(page, true);
    expect_common_headers(page);
    // All fetched at once: the silent host costs the deadline (1 s) once.
    EXPECT_LT(page.seconds, 2.5);

    // The low battery first, then the hosts without a report, then the
    // sample's report (months old: stale), then the calm one whose date
    // cannot be read; list order within each.
    struct {
        // The rows stand in the order the page must show them, which is not the order of the host
        // list; the loop below relies on it.
        fleet_host host;
        const char *badge;
        std::string beside; // more of the row: other words, readings or why
    } rows[] = {
        {fleet_host::on_battery, "<span class=\"badge b-bad\">Low battery</span>",
         "<span class=\"words\">On battery</span>"},
        {fleet_host::silent, "<span class=\"badge b-bad\">Unreachable</span>", "timed out after 1.0 s"},
        {fleet_host::refused, ">Unreachable</span>", "ERR ACCESS-DENIED"},
        {fleet_host::nobody, ">Unreachable</span>", host(fleet_host::nobody) + " port 7000"},
        {fleet_host::empty, ">Unreachable</span>", "empty report"},
        {fleet_host::ok, "<span class=\"badge b-warn\">Stale report</span> <span class=\"words\">On line</span>",
         "23.0 %"},
        {fleet_host::silent_log, "<span class=\"badge b-warn\">Stale report</span>", "41.5 min"},
        {fleet_host::hostile, "<span class=\"badge b-ok\">On line</span>",
         "<span class=\"words\">&lt;img&gt;</span>"},
    };
    // Zero works as the start because the page opens with its doctype, so no row can begin at
    // offset 0.
    size_t last = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(host(r.host));
        std::string row = row_of(page.body, host(r.host));
        // Has to stop the test: find() with an empty string returns 0, and the order check below
        // would then report a misleading failure.
        ASSERT_FALSE(row.empty());
        EXPECT_HAS(row, r.badge);
        EXPECT_HAS(row, r.beside);
        // A row holds its own host's link, so searching for its full text gives the place of that
        // row and no other.
        size_t at = page.body.find(row);
        EXPECT_GT(at, last) << "rows out of order";
        last = at;
    }
    // The counts add up to the total: 1 + 4 + 2 + 1 = 8. Each link leads to a host of its group by
    // its number in the host list, counted from 1: on_battery is second and so ups-2, silent is
    // third and so ups-3. Adding a role or moving one in the enum changes these numbers.
    EXPECT_HAS(page.body, "<p class=\"summary\">8 UPSes: <a class=\"b-bad\" href=\"#ups-2\">1 Low battery</a>, "
                          "<a class=\"b-bad\" href=\"#ups-3\">4 Unreachable</a>, "
                          "<a class=\"b-warn\" href=\"#ups-1\">2 Stale report</a>, "
                          "<a class=\"b-ok\" href=\"#ups-6\">1 On line</a></p>");
    std::string ok = row_of(page.body, host(fleet_host::ok));
    // The id follows the host list, not the place on the page: this row is shown sixth but stays
    // ups-1, so the summary's links still find it.
    EXPECT_TRUE(ok.starts_with("<tr id=\"ups-1\" class=\"t-warn\"><td")) << ok;
    for (const char *cell : {"Rack A", "100.0 %", "41.5 min", "229.6 V", "2026-11-03 14:22:07 +0100"})
        EXPECT_HAS(ok, cell);
    EXPECT_LACKS(page.body, fleet.unlisted_address());
    EXPECT_HAS(page.body, "This page reloads every 30 s. <a href=\"/cgi-bin/status.cgi?format=json\">");
}

TEST_F(Pages, WithoutAHostListOnlyLocalhostIsServedAndThePageSaysWhy)
{
    fleet_page page = fleet.run("", {"OHMSENTRY_CONFDIR=/nonexistent"});
    ASSERT_EQ(page.code, 200);
    EXPECT_HAS(page.body, "?host=127.0.0.1\">127.0.0.1</a>");
    EXPECT_HAS(page.body, "The host list cannot be read (");
    EXPECT_HAS(page.body, "so only 127.0.0.1 is served");
    EXPECT_LACKS(page.body, host(fleet_host::ok));

    fleet_page json = fleet.run("format=json", {"OHMSENTRY_CONFDIR=/nonexistent"});
    EXPECT_EQ(json.code, 200);
    EXPECT_HAS(json.body, "\"host\": \"127.0.0.1\"");
    // The error is a member after the "ups" array, so a reader that looks only at the array is not
    // disturbed. The next check shows that the member is absent, not null, when the list can be
    // read.
    EXPECT_HAS(json.body, "],\n \"hosts_list_error\": \"/nonexistent/hosts.conf: ");
    EXPECT_LACKS(fleet.run("format=json").body, "hosts_list_error");

    // The host asked for is one of the fleet's working ones. Without the list it is refused all
    // the same: a list that cannot be read narrows what is served and never widens it.
    fleet_page refused = fleet.run("host=" + host(fleet_host::ok), {"OHMSENTRY_CONFDIR=/nonexistent"});
    EXPECT_EQ(refused.code, 403);
    EXPECT_HAS(refused.body, "only 127.0.0.1 is served");
}

TEST_F(Pages, RefreshFollowsTheSetting)
{
    EXPECT_HAS(fleet.run("", {"OHMSENTRY_REFRESH=5"}).headers, "\nRefresh: 5\n");
    // Zero must drop the header altogether, since a browser would take "Refresh: 0" as an order to
    // reload at once, over and over.
    EXPECT_LACKS(fleet.run("", {"OHMSENTRY_REFRESH=0"}).headers, "Refresh:");
}

// ---- one UPS ---------------------------------------------------------------

TEST_F(Pages, OneUpsShowsBadgeGaugesTheWholeReportAndEventsNewestFirst)
{
    fleet_page page = fleet.run("host=" + host(fleet_host::ok));
    ASSERT_EQ(page.code, 200);
    expect_frame(page, false);
    EXPECT_HAS(page.body, "<span class=\"badge b-warn\">Stale report</span> <span class=\"words\">On line</span>");
    EXPECT_HAS(page.body, "Report of 2026-11-03 14:22:07 +0100");
    EXPECT_HAS(page.body, "Rack A \xC2\xB7 SentryPower 1500");

    // The ampersands are written as &amp; because the address stands in an HTML attribute. The
    // further values come from the report as well: value2=10 for the charge is the MBATTCHG limit
    // of "10 Percent", and value2=5 for the runtime is the JSON's min_runtime_minutes.
    const char *gauges[] = {
        "display=upsload&amp;value=23.0\" width=\"150\" height=\"350\" alt=\"Load 23.0 %\"",
        "display=battcap&amp;value=100.0&amp;value2=10\" width=\"150\" height=\"350\" "
        "alt=\"Battery charge 100.0 %\"",
        "display=battvolt&amp;value=27.3&amp;value2=24.0\" width=\"150\" height=\"350\" "
        "alt=\"Battery voltage 27.3 V\"",
        "display=utility&amp;value=229.6&amp;value2=196.0&amp;value3=253.0\" width=\"150\" "
        "height=\"350\" alt=\"Line voltage 229.6 V\"",
        "display=outputv&amp;value=230.4\" width=\"150\" height=\"350\" alt=\"Output voltage 230.4 V\"",
        "display=runtime&amp;value=41.5&amp;value2=5\" width=\"150\" height=\"350\" "
        "alt=\"Runtime 41.5 min\"",
    };
    for (const char *g : gauges)
        EXPECT_HAS(page.body, std::string("<img src=\"/cgi-bin/gauge.cgi?") + g);

    // Every line of the report, in order, as key, its plain name and value.
    std::istringstream report(sample_report());
    size_t last = 0;
    int lines = 0;
    for (std::string line; std::getline(report, line); ++lines) {
        // A report line has its value from column 11 on: in "MBATTCHG : 10 Percent" the key,
        // blank, colon and blank take 8 + 1 + 1 + 1 = 11 characters. The key itself ends at the
        // first blank or colon.
        std::string key = line.substr(0, line.find_first_of(" :"));
        // The key is tied to the cell's start and to the tag after it, so LINEV cannot be found
        // inside MINLINEV.
        size_t at = page.body.find("<tr><td>" + key + "<span class=\"plain\"> \xE2\x80\x94 ");
        ASSERT_NE(at, std::string::npos) << key;
        std::string row = page.body.substr(at, page.body.find("</tr>", at) - at);
        // The value is compared as the report has it, without escaping, so the sample report must
        // stay free of markup characters and quotes.
        EXPECT_TRUE(row.ends_with("</span></td><td>" + line.substr(11) + "</td>")) << row;
        EXPECT_GT(at, last);
        last = at;
    }
    // Guards the loop above: with an empty sample it would run zero times and check nothing.
    EXPECT_EQ(lines, 32);
    EXPECT_HAS(page.body, "<td>MBATTCHG<span class=\"plain\"> \xE2\x80\x94 shutdown at battery "
                          "charge</span></td><td>10 Percent</td>");

    // The log arrives oldest first and is shown newest first.
    size_t newest = page.body.find("<li>2026-11-02 22:10:52 +0100  Line voltage back in range");
    size_t oldest = page.body.find("<li>2026-10-28 09:14:02 +0100  Monitoring started");
    ASSERT_NE(newest, std::string::npos);
    ASSERT_NE(oldest, std::string::npos);
    EXPECT_LT(newest, oldest);
    EXPECT_HAS(page.body, "<a href=\"/cgi-bin/status.cgi?host=" + host(fleet_host::ok) +
                              "&amp;format=json\">This UPS as JSON</a>");
}

TEST_F(Pages, AnEventLogThatDoesNotComeInTimeLeavesTheRestOfThePage)
{
    // This host delivers its report but not its log, so the page is a success with a note in place
    // of the events, not a 504.
    fleet_page page = fleet.run("host=" + host(fleet_host::silent_log));
    EXPECT_EQ(page.code, 200);
    EXPECT_LT(page.seconds, 2.5);
    EXPECT_HAS(page.body, "model name</span></td><td>SentryPower 1500</td>");
    EXPECT_HAS(page.body, "<p class=\"note\">The event log cannot be shown: timed out");
}

// A daemon that has logged nothing yet answers with the end record alone.
TEST_F(Pages, AnEmptyEventLogIsSaidToBeEmpty)
{
    // One script per connection, in order: the report first, then the log. The call must come
    // before run(), as new scripts take effect with the next run.
    fleet.serve(fleet_host::ok, {serve_text(sample_report()), peer_script{read_request(), send_end()}});
    fleet_page page = fleet.run("host=" + host(fleet_host::ok));
    ASSERT_EQ(page.code, 200);
    EXPECT_HAS(page.body, "<p class=\"muted\">The event log is empty.</p>");
    EXPECT_LACKS(page.body, "The event log cannot be shown");
}

TEST_F(Pages, ALongEventLogShowsItsNewestEventsWhole)
{
    // 600 events of 46 characters, sent in records that cut them anywhere:
    // the newest 356 fit the page's 16,383 characters.
    std::string log;
    // Enough for the 46 characters of an event, newline included, and the terminating zero.
    char line[64];
    for (int i = 0; i < 600; ++i) {
        std::snprintf(line, sizeof line, "2026-11-02 12:00:00 +0100  Event number %05d\n", i);
        log += line;
    }
    // The record size is chosen not to be a multiple of the event length: 100 = 2 * 46 + 8, so the
    // first record of the log ends 8 characters into the third event and the reader has to join
    // the pieces.
    fleet.serve(fleet_host::ok, {serve_in_records(sample_report(), 200), serve_in_records(log, 100)});
    fleet_page page = fleet.run("host=" + host(fleet_host::ok));
    ASSERT_EQ(page.code, 200);
    size_t list = page.body.find("<ol class=\"events\" reversed>\n");
    ASSERT_NE(list, std::string::npos);
    // Cut just before "</ol>", so that the end of this string is the last item of the list.
    std::string events = page.body.substr(list, page.body.find("</ol>", list) - list);
    // 356 * 46 = 16,376 characters fit and 357 * 46 = 16,422 do not. The events kept are therefore
    // 600 - 356 = 244 to 599, with 244 last because the newest comes first.
    EXPECT_TRUE(events.ends_with("<li>2026-11-02 12:00:00 +0100  Event number 00244</li>\n"));
    EXPECT_HAS(events, "<ol class=\"events\" reversed>\n<li>2026-11-02 12:00:00 +0100  Event number 00599</li>");
    size_t items = 0;
    // The step by one character in the loop header keeps find() from returning the same item
    // again.
    for (size_t at = 0; (at = events.find("<li>2026-11-02 12:00:00 +0100  Event number ", at)) != std::string::npos; ++at)
        ++items;
    EXPECT_EQ(items, 356u);
    // The 7 characters left over (16,383 - 16,376) could hold only the tail of event 243; no piece
    // of it may show.
    EXPECT_LACKS(page.body, "Event number 00243");
    EXPECT_HAS(page.body, "</ol>\n<p class=\"muted\">Older events were left out.</p>");
}

TEST_F(Pages, WithoutSCRIPT_NAMELinksAreRelative)
{
    // Overrides the variable for this run; the links then lack the /cgi-bin/ prefix that the other
    // tests expect.
    fleet_page page = fleet.run("host=" + host(fleet_host::ok), {"SCRIPT_NAME="});
    EXPECT_HAS(page.body, "<img src=\"gauge.cgi?display=upsload&amp;value=23.0\"");
    EXPECT_HAS(page.body, "<a href=\"status.cgi\">");
}

TEST_F(Pages, HostParameterIsDecodedAndTheLastOneCounts)
{
    std::string ok = host(fleet_host::ok);
    std::string encoded = ok;
    for (size_t at; (at = encoded.find('.')) != std::string::npos;)
        encoded.replace(at, 1, "%2E");
    // The second query also shows that an unknown parameter is ignored. Were the first host to
    // count, "nope" would be refused, as it is not on the list.
    for (std::string query : {"host=" + encoded, "x=1&host=nope&host=" + ok, "host=" + ok + "&format=html"})
        EXPECT_EQ(fleet.run(query).code, 200) << query;
}

TEST_F(Pages, FailuresGetFullErrorPagesWithTheirStatus)
{
    // The codes tell apart who failed: 504 for no answer in time, 503 for no connection, 502 for
    // an answer that is no report, 403 for a well-formed name off the list, 400 for a parameter
    // that cannot be used. A name is compared as decoded, without trimming, so the address plus
    // "%20" is off the list. The mixed case has 85 + 171 = 256 characters, one above the limit,
    // each plus sign counting as one.
    struct {
        std::string query;
        int code;
        std::string says;
    } cases[] = {
        {"host=" + host(fleet_host::silent), 504, "timed out after 1.0 s"},
        {"host=" + host(fleet_host::nobody), 503, "cannot be reached"},
        {"host=" + host(fleet_host::refused), 502, "answered &quot;ERR ACCESS-DENIED&quot;"},
        {"host=" + host(fleet_host::empty), 502, "empty report"},
        {"host=" + fleet.unlisted_address(), 403, "not on the host list"},
        {"host=" + host(fleet_host::ok) + "%20", 403, "not on the host list"},
        {"host=localhost", 403, "not on the host list"},
        {"host=a%00b", 400, "not a host name"},
        {"host=" + std::string(255, 'h'), 403, "not on the host list"}, // fits exactly
        {"host=" + std::string(256, 'h'), 400, "not a host name"},
        {"host=" + std::string(85, 'h') + std::string(171, '+'), 400, "not a host name"},
        {"format=xml", 400, "json or html"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        fleet_page page = fleet.run(c.query);
        EXPECT_EQ(page.code, c.code);
        expect_frame(page, false);
        expect_common_headers(page);
        EXPECT_HAS(page.body, c.says);
        EXPECT_LT(page.seconds, 2.5);
        // A refusal never repeats what was asked for.
        if (c.code == 403 || c.code == 400) {
            // Skips the five characters of "host=" and takes at most twelve of the value, so the
            // long names are looked for by their first twelve letters. For "format=xml" the part
            // is "t=xml".
            EXPECT_LACKS(page.body, c.query.substr(5, 12));
        }
    }
}

// A daemon that was reached but sent a reply cut short or a record length
// no record has: 502 with the reason, and "Bad reply" in the overview.
TEST_F(Pages, ABrokenReplyIsABadReplyNotUnreachable)
{
    struct {
        const char *what;
        // The first script announces 200 bytes, sends the 15 of "DATE     : 2026" and closes. In
        // the second, 0x8000 is 32768, the lowest length that is refused.
        peer_script script;
        // Begins with a blank because the checks put the host's address in front of it.
        const char *reason;
    } cases[] = {
        {"cut mid-record", {read_request(), send_raw(length_field(200) + "DATE     : 2026"), close_connection()},
         " port 7000 closed the connection before the reply ended"},
        {"a record length of 32768", {read_request(), send_raw(length_field(0x8000) + "xx")},
         " port 7000 sent a record length of 32768 or more"},
    };
    const std::string broken = host(fleet_host::refused);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One script is enough, as the report already fails. It stays in force for the three runs
        // below, since peers start their scripts afresh for each run.
        fleet.serve(fleet_host::refused, {c.script});
        fleet_page page = fleet.run("host=" + broken);
        EXPECT_EQ(page.code, 502);
        EXPECT_HAS(page.body, "The status service sent a broken reply");
        EXPECT_HAS(page.body, broken + c.reason);

        fleet_page json = fleet.run("host=" + broken + "&format=json");
        EXPECT_EQ(json.code, 502);
        // The map gives an empty string for a path the document lacks, so a missing member shows
        // up as a failed comparison.
        auto doc = json_paths(json.body);
        EXPECT_EQ(doc["$.reachable"], "false");
        // json_paths returns values as JSON text, which is why the expected string carries its own
        // quotes.
        EXPECT_EQ(doc["$.error"], "\"" + broken + c.reason + "\"");

        fleet_page overview = fleet.run("");
        std::string row = row_of(overview.body, broken);
        // The overview itself succeeds; the failure shows only in this host's row and in the
        // summary, where one host has moved from "Unreachable" to "Bad reply": 1 + 3 + 1 + 2 + 1 =
        // 8.
        EXPECT_HAS(row, "<span class=\"badge b-bad\">Bad reply</span>");
        EXPECT_HAS(row, broken + c.reason);
        // A broken reply ranks with the hosts that do not answer.
        EXPECT_HAS(overview.body, "<p class=\"summary\">8 UPSes: <a class=\"b-bad\" href=\"#ups-2\">1 Low battery</a>, "
                                  "<a class=\"b-bad\" href=\"#ups-3\">3 Unreachable</a>, "
                                  "<a class=\"b-bad\" href=\"#ups-4\">1 Bad reply</a>, "
                                  "<a class=\"b-warn\" href=\"#ups-1\">2 Stale report</a>, "
                                  "<a class=\"b-ok\" href=\"#ups-6\">1 On line</a></p>");
    }
}

TEST_F(Pages, NoConnectionIsMadeForARefusedHost)
{
    // The first host's service is up; a spelling of it that the list does
    // not hold is refused before any connection is made.
    fleet.run("host=" + host(fleet_host::ok) + "%20");
    EXPECT_EQ(fleet.peer(fleet_host::ok).connections(), 0);
    fleet.run("host=" + host(fleet_host::ok));
    // One connection for the report and one for the event log. This also shows that the counter
    // works, so the zero above means something.
    EXPECT_EQ(fleet.peer(fleet_host::ok).connections(), 2);
}

// ---- escaping --------------------------------------------------------------

TEST_F(Pages, WhateverTheDaemonSendsNeverBecomesMarkupOrInvalidText)
{
    // The overview and the single page both show the host's description, so the checks in the loop
    // apply to both; those after it need the report's full table and the events.
    for (std::string query : {std::string(""), "host=" + host(fleet_host::hostile)}) {
        SCOPED_TRACE(query);
        fleet_page page = fleet.run(query);
        ASSERT_EQ(page.code, 200);
        // The style sheet is the page's only element with such text.
        for (const char *tag : {"<script", "<img>", "<b>", "alert(\"", "alert('"})
            EXPECT_LACKS(page.body, tag);
        EXPECT_TRUE(is_valid_utf8(page.body));
        EXPECT_FALSE(has_control_bytes(page.body));
        EXPECT_HAS(page.body, "&lt;script&gt;alert(&quot;d&quot;)&lt;/script&gt; &amp; &#39;q&#39;");
        EXPECT_HAS(page.body, "\xEF\xBF\xBD end"); // the description's 0xFF
    }
    fleet_page page = fleet.run("host=" + host(fleet_host::hostile));
    EXPECT_HAS(page.body, "&lt;script&gt;alert(&#39;m&#39;)&lt;/script&gt; &quot;Evil&quot; &amp; Co");
    // Keys come from the daemon just as values do and must be escaped too. This one has no plain
    // name, so its cell holds the key alone.
    EXPECT_HAS(page.body, "<td>&lt;script&gt;</td><td>key</td>");
    // Each control byte turns into one blank: the four after "ctl" and the blank that follows them
    // give five. Each invalid byte turns into one U+FFFD, so the three bytes of an encoded
    // surrogate give three.
    EXPECT_HAS(page.body, "<td>ctl     del \xEF\xBF\xBD\xEF\xBF\xBD bad \xEF\xBF\xBD( utf8 "
                          "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate</td>");
    EXPECT_HAS(page.body, "<td>\xEF\xBF\xBD nonchar   c1 \xE2\x82\xAC euro</td>");
    // Gauge values are readings as written, URL-encoded; a text that is no
    // reading, or one no UPS can give, draws no gauge.
    EXPECT_HAS(page.body, "display=battvolt&amp;value=-0&amp;value2=%2B24\"");
    EXPECT_HAS(page.body, "<p>Battery charge: not reported</p>");
    EXPECT_HAS(page.body, "<p>Output voltage: not reported</p>");
    EXPECT_HAS(page.body, "&lt;script&gt;x&lt;/script&gt;  [31m\xEF\xBF\xBD event");
}

// ---- JSON ------------------------------------------------------------------

TEST_F(Pages, JsonOverviewFollowsTheContract)
{
    fleet_page page = fleet.run("format=json");
    ASSERT_EQ(page.code, 200);
    EXPECT_HAS(page.headers, "Content-type: application/json");
    expect_common_headers(page);
    EXPECT_TRUE(is_valid_utf8(page.body));
    // Parsing with a real parser proves that the whole document is valid JSON before single
    // members are compared.
    auto doc = json_paths(page.body);
    // "ups" stands alone here: a list that was read adds no hosts_list_error.
    EXPECT_EQ(doc["$#"], "ups");
    EXPECT_EQ(doc["$.ups#"], "8");
    for (int i = 0; i < 8; ++i) {
        std::string at = "$.ups[" + std::to_string(i) + "]";
        // Every host has the same members in the same order, whether or not it answered. The index
        // equals the role's enum value, because JSON keeps the list's order and is not sorted by
        // urgency as the page is.
        EXPECT_EQ(doc[at + "#"], "host,description,state,reachable,error,status,readings,report,source,"
                                 "as_of,last_seen,on_battery_since,report_age_seconds");
        EXPECT_EQ(doc[at + ".source"], "\"live\"");
        EXPECT_EQ(doc[at + ".host"], "\"" + host(static_cast<fleet_host>(i)) + "\"");
    }
    // A healthy host: every reading, numbers as the report wrote them.
    EXPECT_EQ(doc["$.ups[0].description"], "\"Rack A\"");
    EXPECT_EQ(doc["$.ups[0].reachable"], "true");
    EXPECT_EQ(doc["$.ups[0].error"], "null");
    EXPECT_EQ(doc["$.ups[0].status#"], "1");
    EXPECT_EQ(doc["$.ups[0].status[0]"], "\"ONLINE\"");
    EXPECT_EQ(doc["$.ups[0].readings#"],
              "load_percent,battery_charge_percent,runtime_minutes,battery_volts,"
              "battery_nominal_volts,line_volts,output_volts,transfer_low_volts,"
              "transfer_high_volts,min_battery_charge_percent,min_runtime_minutes,"
              "internal_temp_celsius,line_frequency_hertz");
    // Looked for in the raw text, since a JavaScript parser does not tell 23.0 from 23 and would
    // hide a lost decimal.
    EXPECT_HAS(page.body, "\"load_percent\": 23.0, \"battery_charge_percent\": 100.0, "
                          "\"runtime_minutes\": 41.5");
    EXPECT_HAS(page.body, "\"min_battery_charge_percent\": 10, \"min_runtime_minutes\": 5,");
    EXPECT_EQ(doc["$.ups[0].report.DATE"], "\"2026-11-03 14:22:07 +0100\"");
    EXPECT_EQ(doc["$.ups[0].report.LINEV"], "\"229.6 Volts\"");
    EXPECT_EQ(doc["$.ups[0].report.MINLINEV"], "\"224.6 Volts\"");
    // 21 is the length of "DATE,HOSTNAME,RELEASE"; the check shows that the report's own order of
    // keys is kept.
    EXPECT_EQ(doc["$.ups[0].report#"].substr(0, 21), "DATE,HOSTNAME,RELEASE");

    EXPECT_EQ(doc["$.ups[1].status#"], "2");
    EXPECT_EQ(doc["$.ups[1].status[1]"], "\"LOWBATT\"");

    // Hosts without a report: the reason, no status, no readings.
    for (int i : {2, 3, 4, 6}) {
        std::string at = "$.ups[" + std::to_string(i) + "]";
        EXPECT_EQ(doc[at + ".reachable"], "false");
        EXPECT_EQ(doc[at + ".error"].front(), '"');
        // An array's length is given as a number and an object's members as a list of names, so
        // "0" and "" both mean empty here.
        EXPECT_EQ(doc[at + ".status#"], "0");
        EXPECT_EQ(doc[at + ".readings#"], "");
        EXPECT_EQ(doc[at + ".report#"], "");
    }
    EXPECT_HAS(doc["$.ups[2].error"], "timed out");
    EXPECT_HAS(doc["$.ups[3].error"], "ERR ACCESS-DENIED");

    // Hostile texts: only finite decimal first words a UPS can report are
    // readings (not 1e3 degrees, not 1234567890123456789 V).  A number the
    // report writes in a form JSON lacks goes out in one it has.
    EXPECT_EQ(doc["$.ups[5].readings#"], "load_percent,battery_volts,battery_nominal_volts,line_frequency_hertz");
    // "+24" loses its plus, which JSON does not allow before a number, while "-0" is valid JSON
    // and stays.
    EXPECT_HAS(page.body, "\"battery_volts\": -0, \"battery_nominal_volts\": 24, \"line_frequency_hertz\": 5}");
    EXPECT_EQ(doc["$.ups[5].status#"], "2");
    EXPECT_EQ(doc["$.ups[5].status[1]"], "\"<img>\"");
    EXPECT_HAS(page.body, "& 'q' \\u0001\\u007f\xEF\xBF\xBD end\"");
    EXPECT_EQ(doc["$.ups[5].description"],
              "\"<script>alert(\\\"d\\\")</script> & 'q' \\u0001\x7F\xEF\xBF\xBD end\"");
    // Unlike the page, where control bytes become blanks, JSON keeps them as escapes, so a program
    // can still see what was sent.
    EXPECT_EQ(doc["$.ups[5].report.SERIALNO"],
              "\"ctl\\u0001\\u0002\\u001f\x7F del \xEF\xBF\xBD\xEF\xBF\xBD bad \xEF\xBF\xBD( "
              "utf8 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate\"");
    EXPECT_EQ(doc["$.ups[5].report.<script>"], "\"key\"");
}

TEST_F(Pages, JsonForOneHostAndItsRefusals)
{
    fleet_page page = fleet.run("host=" + host(fleet_host::on_battery) + "&format=json");
    ASSERT_EQ(page.code, 200);
    auto doc = json_paths(page.body);
    // The same thirteen members as an entry of the overview, here at the top level without a "ups"
    // array, followed by six that only the single host has.
    EXPECT_EQ(doc["$#"], "host,description,state,reachable,error,status,readings,report,source,as_of,"
                         "last_seen,on_battery_since,report_age_seconds,history,outages,tests,energy,battery,"
                         "discharges");
    EXPECT_EQ(doc["$.history"], "null");
    EXPECT_EQ(doc["$.battery"], "null");
    // No nominal power and no database: the energy's members, all unknown.
    EXPECT_EQ(doc["$.energy#"], "watts,today_kwh,month_kwh,last_30_days_kwh,estimated,partial");
    for (const char *unknown : {"watts", "today_kwh", "month_kwh", "last_30_days_kwh"})
        EXPECT_EQ(doc[std::string("$.energy.") + unknown], "null") << unknown;
    EXPECT_EQ(doc["$.outages#"], "0");
    EXPECT_EQ(doc["$.status#"], "2");
    EXPECT_EQ(doc["$.readings.line_volts"], "229.6");

    // The second case puts format before host: the refusal must come as JSON wherever the
    // parameter stands.
    struct {
        std::string query;
        int code;
        const char *error; // JSON text of $.error
    } cases[] = {
        {"host=" + fleet.unlisted_address() + "&format=json", 403,
         "\"That host is not on the host list.\""},
        {"format=json&host=%00", 400, "\"The host parameter is not a host name.\""},
    };
    for (const auto &c : cases) {
        fleet_page refused = fleet.run(c.query);
        EXPECT_EQ(refused.code, c.code) << c.query;
        EXPECT_HAS(refused.headers, "Content-type: application/json");
        auto error = json_paths(refused.body);
        // A refusal holds nothing but the error. A listed host that fails to answer, as below,
        // gets the full document with reachable false, even though the status is 504.
        EXPECT_EQ(error["$#"], "error");
        EXPECT_EQ(error["$.error"], c.error);
    }

    fleet_page silent = fleet.run("host=" + host(fleet_host::silent) + "&format=json");
    EXPECT_EQ(silent.code, 504);
    auto timeout = json_paths(silent.body);
    EXPECT_EQ(timeout["$.reachable"], "false");
    EXPECT_HAS(timeout["$.error"], "timed out");
}

// ---- every kind of page, for the HTML checker ------------------------------

// Writes each page into OHMSENTRY_PAGE_DIR when that is set (the HTML
// validation test reads them from there).
TEST_F(Pages, EveryKindOfPage)
{
    struct {
        // Also the file name, without ".html", so the names must differ.
        const char *name;
        std::string query;
        int code;
        std::vector<std::string> extra;
    } kinds[] = {
        {"overview", "", 200, {}},
        {"overview-no-list", "", 200, {"OHMSENTRY_CONFDIR=/nonexistent"}},
        {"ups", "host=" + host(fleet_host::ok), 200, {}},
        {"ups-hostile", "host=" + host(fleet_host::hostile), 200, {}},
        {"bad-request", "host=%00", 400, {}},
        {"forbidden", "host=" + fleet.unlisted_address(), 403, {}},
        {"error-reply", "host=" + host(fleet_host::refused), 502, {}},
        {"unreachable", "host=" + host(fleet_host::nobody), 503, {}},
        {"timeout", "host=" + host(fleet_host::silent), 504, {}},
    };
    const char *dir = std::getenv("OHMSENTRY_PAGE_DIR");
    for (const auto &k : kinds) {
        fleet_page page = fleet.run(k.query, k.extra);
        EXPECT_EQ(page.code, k.code) << k.name;
        // Its own icon, so that no browser asks the server for one.
        EXPECT_HAS(page.body, "<link rel=\"icon\" href=\"data:image/svg+xml,") << k.name;
        // Unset and empty both mean that nothing is written; the checks on the pages run
        // regardless. The directory must exist already, as ofstream does not create it.
        if (dir && *dir) {
            // Binary mode keeps the bytes as the CGI sent them, without newline conversion, so the
            // validator sees the same page.
            std::ofstream out(std::string(dir) + "/" + k.name + ".html", std::ios::binary);
            out << page.body;
        }
    }
}

} // namespace
