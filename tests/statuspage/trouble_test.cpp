// The pages in a power event, from live readings: the worst first, rows in
// trouble tinted, how old each report is and how long a UPS has been on
// battery, in HTML and in JSON; and the range and view a request may ask
// for.
#include "page_fleet.h"

#include "cgi_run.h"
#include "file_text.h"
#include "temp_dir.h"
#include "test_net.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A report like the sample with its DATE age seconds before now, written
// in a zone two hours east of UTC (so a reader that ignored the zone would
// be two hours out), its STATUS words, and extra lines at the end.
std::string report_of(const std::string &status, long long age, const std::string &extra = "")
{
    std::time_t when = std::time(nullptr) - age + 2 * 3600;
    std::tm parts{};
    gmtime_r(&when, &parts);
    char date[64];
    std::strftime(date, sizeof date, "DATE     : %Y-%m-%d %H:%M:%S +0200\n", &parts);
    std::string report = file_text(OHMSENTRY_SAMPLE_DIR "/status.txt");
    report.erase(0, report.find('\n') + 1);
    report.erase(report.find("STATUS   : ONLINE\n"), 18);
    report.erase(report.find("STATFLAG : 0x05000008\n"), 22);
    return date + report + "STATUS   : " + status + "\n" + extra;
}

// One host of a small fleet: its daemon's report, or none for a host where
// no daemon runs.
struct member {
    std::string report;
    bool answers = true;
};

// The fleet on addresses from the test allocator: one peer for each member
// that answers, its scripts played afresh for every run; a member that does
// not answer has an address where connections are refused.
class live_fleet {
public:
    explicit live_fleet(const std::vector<member> &members) : members_(members)
    {
        for (const member &m : members) {
            if (!m.answers) {
                addresses_.push_back(test_address());
                continue;
            }
            peers_.push_back(std::make_unique<test_peer>(
                std::vector<peer_script>{serve_text(m.report), serve_text(sample_events())}));
            addresses_.push_back(peers_.back()->address());
        }
        confdir_ = scratch_.path();
        std::ofstream list(confdir_ + "/hosts.conf");
        for (size_t i = 0; i < members.size(); ++i)
            list << "MONITOR " << address(i) << " \"UPS " << i << "\"\n";
    }
    std::string address(size_t i) const { return addresses_[i]; }

    fleet_page run(const std::string &query)
    {
        for (auto &peer : peers_)
            peer->replay();
        cgi_result run = run_cgi_process(OHMSENTRY_STATUS_CGI,
                                         {"QUERY_STRING=" + query, "SCRIPT_NAME=/cgi-bin/status.cgi",
                                          "OHMSENTRY_CONFDIR=" + confdir_, "OHMSENTRY_TIMEOUT=2",
                                          "OHMSENTRY_DATABASE=off", "TZ=UTC"});
        std::fputs(run.errors.c_str(), stderr);
        EXPECT_EQ(run.exit_status, 0) << query;
        return page_of(run);
    }

private:
    std::vector<member> members_;
    std::vector<std::string> addresses_;
    std::vector<std::unique_ptr<test_peer>> peers_;
    temp_dir scratch_;
    std::string confdir_;
};

std::string row_of(const std::string &body, int list_position)
{
    size_t start = body.find("<tr id=\"ups-" + std::to_string(list_position) + "\"");
    if (start == std::string::npos)
        return {};
    return body.substr(start, body.find("</tr>", start) - start);
}

long long seconds_of_iso(const std::string &json_text)
{
    std::tm parts{};
    if (!strptime(json_text.c_str(), "\"%Y-%m-%dT%H:%M:%SZ\"", &parts))
        return -1;
    return timegm(&parts);
}

// In list order; the comments give each one's place on the page.  The
// sample's LASTXFER names a self test, so each UPS on battery here might be
// in one, by that alone.
std::vector<member> troubled_fleet()
{
    return {
        {report_of("ONLINE", 120)},                                    // 11
        {report_of("ONLINE REPLACEBATT", 7200)},                       // 8: worse than stale
        {report_of("ONBATT", 30, "TONBATT  : 720 Seconds\n")},         // 4: too long for a test
        {"", false},                                                   // 7
        {report_of("ONLINE", 7200)},                                   // 9
        {report_of("COMMLOST", 30)},                                   // 2
        {report_of("ONLINE OVERLOAD", 30)},                            // 3
        {report_of("", 30)},                                           // 10
        {"DATE     : sometime\n" + report_of("ONLINE", 30).substr(37)}, // 12
        {report_of("ONBATT LOWBATT", 30, "TONBATT  : 95 Seconds\n")},  // 1
        {report_of("ONBATT", 30, "TONBATT  : 20 Seconds\n")},          // 5
        {report_of("CAL ONBATT", 30, "TONBATT  : 900 Seconds\n")},     // 6: a calibration takes long
    };
}

TEST(Trouble, OverviewPutsTheWorstFirstAndTintsRowsInTrouble)
{
    live_fleet fleet(troubled_fleet());
    fleet_page page = fleet.run("");
    ASSERT_EQ(page.code, 200);

    struct {
        int position; // on the host list, from 1
        const char *badge;
        const char *tint;
    } rows[] = {
        {10, "Low battery", " class=\"t-bad\""},    {6, "Communication lost", " class=\"t-bad\""},
        {7, "Overload", " class=\"t-bad\""},        {3, "On battery", " class=\"t-warn\""},
        {11, "Self-test", " class=\"t-warn\""},     {12, "Self-test", " class=\"t-warn\""},
        {4, "Unreachable", " class=\"t-bad\""},     {2, "Replace battery", " class=\"t-warn\""},
        {5, "Stale report", " class=\"t-warn\""},   {8, "Status unknown", " class=\"t-warn\""},
        {1, "On line", ""},                         {9, "On line", ""},
    };
    size_t last = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.position);
        std::string row = row_of(page.body, r.position);
        ASSERT_FALSE(row.empty());
        EXPECT_TRUE(row.starts_with("<tr id=\"ups-" + std::to_string(r.position) + "\"" + r.tint + ">"));
        EXPECT_HAS(row, std::string("\">") + r.badge + "</span>");
        size_t at = page.body.find(row);
        EXPECT_GT(at, last) << "out of order";
        last = at;
        // The runtime stands out exactly where it is running down.
        bool on_battery = r.position == 3 || r.position >= 10;
        EXPECT_EQ(row.find("<strong>41.5 min</strong>") != std::string::npos, on_battery);
    }
    EXPECT_HAS(page.body, "<p class=\"summary\">12 UPSes: <a class=\"b-bad\" href=\"#ups-10\">1 Low battery</a>, "
                          "<a class=\"b-bad\" href=\"#ups-6\">1 Communication lost</a>, <a class=\"b-bad\" "
                          "href=\"#ups-7\">1 Overload</a>, <a class=\"b-warn\" href=\"#ups-3\">1 On battery</a>, "
                          "<a class=\"b-warn\" href=\"#ups-11\">2 Self-test</a>, <a class=\"b-bad\" "
                          "href=\"#ups-4\">1 Unreachable</a>, <a class=\"b-warn\" href=\"#ups-2\">1 Replace "
                          "battery</a>, <a class=\"b-warn\" href=\"#ups-5\">1 Stale report</a>, <a class=\"b-off\" "
                          "href=\"#ups-8\">1 Status unknown</a>, <a class=\"b-ok\" href=\"#ups-1\">2 On line</a></p>");
    // The words beside the badge say what the state stands for.
    EXPECT_HAS(row_of(page.body, 11), "Self-test</span> <span class=\"words\">On battery</span>");
    EXPECT_HAS(row_of(page.body, 12), "Self-test</span> <span class=\"words\">Calibrating, On battery</span>");
    EXPECT_HAS(row_of(page.body, 5), "Stale report</span> <span class=\"words\">On line</span>");
    EXPECT_HAS(page.body, "<p class=\"muted asof\">As of ");
    EXPECT_HAS(page.body, ", live from each UPS host. Times are UTC.</p>");

    // Ages from DATE with its zone; a date that cannot be read stands as it is.
    EXPECT_HAS(row_of(page.body, 1), " <span class=\"muted\">(2 min ago)</span></td>");
    EXPECT_HAS(row_of(page.body, 5), " <strong class=\"stale\">stale, 2 h 0 min old</strong></td>");
    EXPECT_HAS(row_of(page.body, 2), " <strong class=\"stale\">stale, 2 h 0 min old</strong></td>");
    EXPECT_HAS(row_of(page.body, 9), "<td data-label=\"Report\">sometime</td>");
    EXPECT_HAS(row_of(page.body, 3), "<span class=\"since\">On battery for 12 min (since ");
    EXPECT_HAS(row_of(page.body, 10), "<span class=\"since\">On battery for 1 min (since ");
    EXPECT_LACKS(row_of(page.body, 1), "since");
}

TEST(Trouble, JsonSaysHowOldEachReportIsAndSinceWhenOnBattery)
{
    live_fleet fleet(troubled_fleet());
    fleet_page page = fleet.run("format=json");
    ASSERT_EQ(page.code, 200);
    auto doc = json_paths(page.body);
    long long as_of = seconds_of_iso(doc["$.ups[0].as_of"]);
    ASSERT_GT(as_of, 0) << doc["$.ups[0].as_of"];
    // The page's verdict, in list order.
    const char *tokens[] = {"on_line",  "replace_battery", "on_battery", "unreachable", "stale",      "comm_lost",
                            "overload", "unknown",         "on_line",    "low_battery", "self_test", "self_test"};
    for (int i = 0; i < 12; ++i) {
        std::string at = "$.ups[" + std::to_string(i) + "]";
        EXPECT_EQ(doc[at + ".state"], std::string("\"") + tokens[i] + "\"") << at;
        SCOPED_TRACE(at);
        // In list order, whatever the page's order.
        EXPECT_EQ(doc[at + ".host"], std::string("\"").append(fleet.address(static_cast<size_t>(i))).append("\""));
        EXPECT_EQ(doc[at + ".source"], "\"live\"");
        EXPECT_EQ(seconds_of_iso(doc[at + ".as_of"]), as_of);
        if (i == 3)
            continue;
        EXPECT_EQ(seconds_of_iso(doc[at + ".last_seen"]), as_of);
    }
    // The test wrote the dates a moment before the page read them.
    long long fresh = std::stoll(doc["$.ups[0].report_age_seconds"]);
    EXPECT_GE(fresh, 120);
    EXPECT_LT(fresh, 120 + 30);
    long long stale = std::stoll(doc["$.ups[4].report_age_seconds"]);
    EXPECT_GE(stale, 7200);
    EXPECT_LT(stale, 7200 + 30);
    EXPECT_EQ(doc["$.ups[8].report_age_seconds"], "null");
    EXPECT_EQ(seconds_of_iso(doc["$.ups[2].on_battery_since"]), as_of - 720);
    EXPECT_EQ(seconds_of_iso(doc["$.ups[9].on_battery_since"]), as_of - 95);
    EXPECT_EQ(doc["$.ups[0].on_battery_since"], "null");

    // A host that does not answer: nothing known.
    for (const char *field : {".last_seen", ".on_battery_since", ".report_age_seconds"})
        EXPECT_EQ(doc[std::string("$.ups[3]") + field], "null") << field;
    EXPECT_EQ(doc["$.ups[3].reachable"], "false");
}

TEST(Trouble, OneUpsOnBatterySaysFirstWhatIsLeft)
{
    std::string report = file_text(OHMSENTRY_SAMPLE_DIR "/onbatt.txt") + "TONBATT  : 125 Seconds\n";
    live_fleet fleet({{report}});
    fleet_page page = fleet.run("host=" + fleet.address(0));
    ASSERT_EQ(page.code, 200);
    size_t headline = page.body.find("<p class=\"headline\"><span class=\"badge b-warn\">On battery</span> "
                                     "\xC2\xB7 31.2 min left \xC2\xB7 84 % charge \xC2\xB7 25 % load \xC2\xB7 "
                                     "<span class=\"since\">On battery for 2 min (since ");
    ASSERT_NE(headline, std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<p", page.body.find("<h1>")), headline) << "not the first line";
    // Runtime and charge are the first two gauges.
    EXPECT_EQ(page.body.find("display=runtime&amp;value=31.2"), page.body.find("display="));
    EXPECT_LT(page.body.find("display=battcap"), page.body.find("display=upsload"));
    EXPECT_HAS(page.body, "<td>TONBATT<span class=\"plain\"> \xE2\x80\x94 time on battery now</span></td>");
}

// The words that never make the badge stand beside it in words, in the
// report's order; the badge's own word is not said twice.
TEST(Trouble, WordsBesideTheBadgeAreInWords)
{
    live_fleet fleet({{report_of("BOOST ONLINE TRIM CAL", 10)}});
    fleet_page page = fleet.run("");
    ASSERT_EQ(page.code, 200);
    EXPECT_HAS(row_of(page.body, 1), "<span class=\"badge b-ok\">On line</span> <span class=\"words\">Boosting "
                                     "low line, Trimming high line, Calibrating</span>");
}

// A query and the status it must get.
struct query_case {
    std::string query;
    int code;
};

// Each query answered with its status; every 400 says why in refusal.
void expect_statuses(live_fleet &fleet, const std::vector<query_case> &cases, const char *refusal)
{
    for (const auto &c : cases) {
        fleet_page page = fleet.run(c.query);
        EXPECT_EQ(page.code, c.code) << c.query;
        if (c.code == 400) {
            EXPECT_HAS(page.body, refusal);
        }
    }
}

TEST(Trouble, OnlyTheFourRangesAreServed)
{
    live_fleet fleet({{report_of("ONLINE", 10)}});
    std::string host = "host=" + fleet.address(0);
    std::vector<query_case> cases = {
        {host + "&range=1h", 200},          {host + "&range=30d&format=json", 200},
        {host, 200},                        {host + "&range=2h", 400},
        {host + "&range=24H", 400},         {host + "&range=", 200}, // empty as absent, like every parameter
        {host + "&range=24h%00", 400},      {"range=7d", 200},
        {"range=1y", 400},                  {host + "&range=" + std::string(300, '1') + "h", 400},
    };
    expect_statuses(fleet, cases, "The range parameter must be 1h, 24h, 7d or 30d.");
    auto error = json_paths(fleet.run(host + "&format=json&range=90d").body);
    EXPECT_EQ(error["$.error"], "\"The range parameter must be 1h, 24h, 7d or 30d.\"");
}

// view names one page of the whole fleet; overview is the page without one.
// A name the table lacks is refused as an unknown range is, with a host too.
TEST(Trouble, OnlyKnownViewsAreServed)
{
    live_fleet fleet({{report_of("ONLINE", 10)}});
    std::string host = "host=" + fleet.address(0);
    std::vector<query_case> cases = {
        {"view=overview", 200},          {"view=", 200}, // empty as absent
        {"view=overview&format=json", 200}, {host + "&view=overview", 200},
        {"view=Overview", 400},          {"view=overview%20", 400},
        {"view=overview%00", 400},       {"view=" + std::string(300, 'v'), 400},
        {"view=batteries", 200},         {"view=Batteries", 400},
        {host + "&view=nonsense", 400},
    };
    expect_statuses(fleet, cases, "The view parameter must be overview or batteries.");
    // The named overview is the overview, with the one host's row.
    EXPECT_HAS(row_of(fleet.run("view=overview").body, 1), "<span class=\"badge b-ok\">On line</span>");
    auto error = json_paths(fleet.run("view=outages&format=json").body);
    EXPECT_EQ(error["$.error"], "\"The view parameter must be overview or batteries.\"");
}

// A report far past the lines a page indexes keeps the rule of its first
// lines: each key once, its first line's value, keys equal in their first
// 63 characters one name, whether the earlier line is indexed or not.
TEST(Trouble, JsonOfALongReportHasEachKeyOnceWithItsFirstValue)
{
    const std::string long_key(70, 'L');
    std::string extra;
    for (int i = 0; i < 1500; ++i)
        extra.append("K").append(std::to_string(i)).append(":").append(std::to_string(i)).append("\n");
    extra += "MODEL    : second\nK7: again\nK1400: again\n" + long_key + "a: first\n" + long_key + "b: again\n";
    live_fleet fleet({{report_of("ONLINE", 10, extra)}});
    fleet_page page = fleet.run("format=json");
    ASSERT_EQ(page.code, 200);
    auto doc = json_paths(page.body);
    const std::string cut = long_key.substr(0, 63);
    const std::pair<std::string, std::string> values[] = {
        {"K7", "\"7\""}, {"K1400", "\"1400\""}, {"K1499", "\"1499\""}, {cut, "\"first\""},
    };
    for (const auto &[key, value] : values)
        EXPECT_EQ(doc["$.ups[0].report." + key], value) << key;
    EXPECT_NE(doc["$.ups[0].report.MODEL"], "\"second\"");
    auto members_named = [&page](const std::string &key) {
        size_t count = 0;
        for (size_t at = 0; (at = page.body.find("\"" + key + "\": ", at)) != std::string::npos; ++at)
            ++count;
        return count;
    };
    for (const std::string &key : {std::string("MODEL"), std::string("K7"), std::string("K1400"), cut})
        EXPECT_EQ(members_named(key), 1u) << key;
}

} // namespace
