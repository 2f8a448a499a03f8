// The pages and the metrics from the recorder's database: a fleet recorded
// through the recorder's own cycle over half an hour of a synthetic clock
// (an outage that ended on mains, one whose UPS host went silent, one still
// going, a lost link, a host never polled), then read back as the pages
// show it; a database left behind by a stopped recorder; and the recorder
// program itself, after which no page view or scrape reaches a daemon.
#include "page_fleet.h"

#include "cgi_run.h"
#include "file_text.h"
#include "history_support.h"
#include "recorder_cycle.h"
#include "test_net.h"
#include "test_process.h"
#include "test_simulator.h"
#include "web_recorder.h"
#include "web_time.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// A recorded_fleet writes thirty scripted polls into a history database in a temporary directory,
// and the Recorded tests then run the CGI programs as child processes on that database and search
// the HTML or JSON they print. Expected values come either from the script in report_at, dated
// through cycle_time, or from the database itself, read back by chart_of. The addresses from
// address_of join the host list, the recorded rows and the queries. The fleet must be recorded
// before a page is asked for. The last test leaves the fleet aside and starts the recorder program
// against test peers that count their connections.
extern char **environ;

namespace {

constexpr int INTERVAL = 60;
// Cycles 0 to 29 at 60 seconds span 29 minutes, so the whole recording fits inside the shortest
// range the tests ask for, 1h.
constexpr int CYCLES = 30;

// The hosts, in list order.
enum role { steady, back, lost, ongoing, comm, dark, unseen, roles };

// The hosts' addresses, from the test allocator: held, so a live fetch of
// them is refused at once.
std::string address_of(int host)
{
    // Filled on first use and then kept for the life of the process, so the host list, the
    // recorded polls and the query strings of every test name a host by the same address.
    static std::string addresses[roles];
    std::string &address = addresses[host];
    if (address.empty())
        address = test_address();
    return address;
}

// One decimal, the form used both in the reports fed in and in the chart texts expected back: 5
// becomes 5.0.
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// What the host reports at cycle k; empty for a failed poll.
std::string report_at(role host, int k)
{
    switch (host) {
    case steady: return report_with("ONLINE");
    // The falling part ends at cycle 17 with 90 - 35 = 55 % and 30 - 14 = 16 min. The two low
    // cycles then give the 20.0 % and 3.0 min that the outage row must show as its lowest values.
    case back:
        // On battery from cycle 10, low from 18, mains back at 20.
        if (k >= 10 && k < 18)
            return report_with("ONBATT", number(90 - 5 * (k - 10)), number(30 - 2 * (k - 10)));
        if (k >= 18 && k < 20)
            return report_with("ONBATT LOWBATT", "20.0", "3.0");
        return report_with("ONLINE", k >= 20 ? "40.0" : "100.0");
    case lost:
        // On battery from 20, the host silent from 25.
        if (k >= 25)
            return "";
        // The silent range is tested first, so this covers cycles 20 to 24. The last report, at
        // 24, is 29 - 20 = 9 % and 12 - 8 = 4 min, the state the pages must go on showing for this
        // host.
        if (k >= 20)
            return report_with("ONBATT", number(29 - 5 * (k - 20)), number(12 - 2 * (k - 20)));
        return report_with("ONLINE");
    case ongoing:
        // Five cycles on battery up to the last one, 29, where the charge is 80 - 16 = 64 %. No
        // later report ends the outage, so it stays open.
        return k >= 25 ? report_with("ONBATT", number(80 - 4 * (k - 25))) : report_with("ONLINE");
    case comm: return k >= 28 ? sample_text("commlost.txt") : report_with("ONLINE");
    case dark: // never a report
    case unseen:
    case roles: break;
    }
    return "";
}

// Oldest entry first, while the page is expected to list the newest first. The dates are fixed
// text and have no tie to the synthetic clock.
const char EVENTS[] = "2026-11-02 08:00:00 +0100  Power failure\n"
                      "2026-11-02 08:10:00 +0100  Power is back\n";

// One temporary directory holds both the host list and the database, so each object is a setup of
// its own. The constructor writes the list, record() fills the database, and run() or page() then
// reads both through a CGI program.
class recorded_fleet {
public:
    // All seven hosts go into the list, including the one record() leaves out. That is how the
    // pages come to show a host the recorder has no row for.
    recorded_fleet()
    {
        std::ofstream list(dir_.file("hosts.conf"));
        for (int h = 0; h < roles; ++h)
            list << "MONITOR " << address_of(h) << " \"UPS " << h << "\"\n";
    }

    std::string db() const { return dir_.file("history.db"); }
    std::string confdir() const { return dir_.path(); }
    long long cycle_time(int k) const { return start_ + static_cast<long long>(k) * INTERVAL; }
    long long last_cycle() const { return cycle_time(CYCLES - 1); }

    // Every cycle through the recorder's own cycle code, the last one now,
    // for every host but the one never polled.
    void record()
    {
        // ASSERT_ macros return from the enclosing function, which is why this is a void method
        // and not part of the constructor.
        char why[512];
        ASSERT_EQ(recorder_open(db().c_str(), why, sizeof why), 0) << why;
        // The enum value serves as a count here: the six hosts before unseen are recorded. A new
        // role that is to be polled must therefore stand before unseen.
        std::vector<host_entry> hosts(unseen);
        for (int h = 0; h < unseen; ++h)
            std::snprintf(hosts[static_cast<size_t>(h)].host, STATUS_HOST_SIZE, "%s", address_of(h).c_str());
        // Only this host has an event log. The same two entries are handed in at every cycle, and
        // the other hosts pass a null pointer.
        auto events = answered(address_of(back), EVENTS);
        for (int k = 0; k < CYCLES; ++k) {
            std::vector<std::unique_ptr<status_report>> polls;
            // The cycle writer takes one contiguous array of reports, so each separately owned
            // poll is copied into this vector in the same order as hosts. The owners stay alive
            // until the write is done.
            std::vector<status_report> reports;
            for (int h = 0; h < unseen; ++h) {
                // An empty text stands for a poll that failed. It becomes a failed report with its
                // reason, not a gap in the arrays, so index h means the same host in all of them.
                std::string text = report_at(static_cast<role>(h), k);
                polls.push_back(text.empty() ? failed(address_of(h), "cannot connect: Connection refused")
                                             : answered(address_of(h), text));
                reports.push_back(*polls.back());
            }
            std::vector<const status_report *> logs(unseen, nullptr);
            logs[back] = events.get();
            recorder_event out[16];
            int count = 0;
            ASSERT_GE(recorder_write_cycle(hosts.data(), unseen, reports.data(), logs.data(), cycle_time(k),
                                           INTERVAL, 0, out, 16, &count, why, sizeof why),
                      0)
                << why;
        }
        // Closed before the CGI processes open the same database.
        recorder_close();
    }

    fleet_page run(const char *program, const std::string &query, const std::string &database = "")
    {
        // The child gets its whole setup through these variables. UTC makes the times it prints
        // match clock_of, which formats with gmtime_r, wherever the test runs.
        cgi_result r = run_cgi_process(program, {"QUERY_STRING=" + query, "SCRIPT_NAME=/cgi-bin/status.cgi",
                                                 "OHMSENTRY_CONFDIR=" + confdir(), "OHMSENTRY_TIMEOUT=1",
                                                 "OHMSENTRY_DATABASE=" + (database.empty() ? db() : database),
                                                 "TZ=UTC"});
        std::fputs(r.errors.c_str(), stderr);
        // The exit status is separate from the HTTP status: pages answered with 400 or 503 must
        // still exit with 0. The child's error output is passed on first, so a failure here can be
        // understood.
        EXPECT_EQ(r.exit_status, 0) << query;
        return page_of(r);
    }
    fleet_page page(const std::string &query) { return run(OHMSENTRY_STATUS_CGI, query); }

private:
    temp_dir dir_;
    // Counted back from the present so that the last cycle, 29, falls on the moment of
    // construction. The pages compare the recorder's last cycle with the real clock, and an older
    // one would make them turn to live readings.
    long long start_ = std::time(nullptr) - static_cast<long long>(CYCLES - 1) * INTERVAL;
};

std::string row_of(const std::string &body, int host)
{
    // Row ids count from 1, so host 2 is ups-3. The closing quote in the pattern keeps ups-1 from
    // matching ups-10. An absent row gives an empty string.
    size_t start = body.find("<tr id=\"ups-" + std::to_string(host + 1) + "\"");
    if (start == std::string::npos)
        return {};
    return body.substr(start, body.find("</tr>", start) - start);
}

// A time as the pages write it now: its date too when it is not of today,
// as it is not for a fleet recorded across midnight.
std::string clock_of(long long time)
{
    char text[32];
    write_clock_minutes(text, sizeof text, time, std::time(nullptr));
    return text;
}

std::string iso_of(long long time)
{
    std::time_t t = static_cast<std::time_t>(time);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "\"%Y-%m-%dT%H:%M:%SZ\"", &parts);
    return text;
}

// A number as the JSON parser prints it back.
std::string json_value(double value)
{
    // A value that is not finite has no JSON number, so the document must hold null for it.
    if (!std::isfinite(value))
        return "null";
    char text[32];
    // Seventeen significant digits are enough to carry a double through text unchanged. Sending
    // the text through json_paths gives it the same final form as the values read from the page,
    // so the two can be compared as strings.
    std::snprintf(text, sizeof text, "%.17g", value);
    return json_paths(std::string("[") + text + "]")["$[0]"];
}

// The points of the last hour of host, as the database gives them.
std::vector<history_point> chart_of(const recorded_fleet &fleet, int host, history_chart *chart = nullptr)
{
    auto db = open_history(fleet.db(), HISTORY_READ);
    // The query fills a buffer of the largest size, and the vector is then cut to the count it
    // reports.
    std::vector<history_point> points(HISTORY_CHART_MAX);
    history_chart got{};
    long long now = std::time(nullptr);
    // EXPECT_ and not ASSERT_, since this function returns a value.
    EXPECT_EQ(history_chart_points(db.get(), address_of(host).c_str(), now - 3600, now, points.data(),
                                   HISTORY_CHART_MAX, &got),
              HISTORY_OK);
    points.resize(static_cast<size_t>(got.count));
    if (chart)
        *chart = got;
    return points;
}

class Recorded : public ::testing::Test {
protected:
    // Runs anew for each test, so a test may change its database without touching the others. If
    // record() fails fatally, the test body is not run.
    void SetUp() override { fleet.record(); }
    recorded_fleet fleet;
};

TEST_F(Recorded, OverviewFromTheDatabaseWithTheLastKnownStateOfSilentHosts)
{
    fleet_page page = fleet.page("");
    ASSERT_EQ(page.code, 200);
    EXPECT_HAS(page.body, "<p class=\"muted asof\">As of ");
    EXPECT_HAS(page.body, ", from the recorder. Times are UTC.</p>");
    EXPECT_LACKS(page.body, "class=\"note\"");

    // Worst first: the host lost on battery, the lost link, on battery, the
    // hosts that do not answer (list order), then the rest (the sample's
    // months-old reports: stale).
    int order[] = {lost, comm, ongoing, dark, unseen, steady, back};
    size_t last = 0;
    for (int host : order) {
        std::string row = row_of(page.body, host);
        ASSERT_FALSE(row.empty()) << host;
        size_t at = page.body.find(row);
        EXPECT_GT(at, last) << "out of order: " << host;
        last = at;
    }
    std::string silent = row_of(page.body, lost);
    EXPECT_TRUE(silent.starts_with("<tr id=\"ups-3\" class=\"t-bad dim\">")) << silent;
    // What it had left, and when that was.
    std::string seen = clock_of(fleet.cycle_time(24));
    EXPECT_HAS(silent, "<span class=\"badge b-bad\">Unreachable</span> \xE2\x80\x94 on battery");
    EXPECT_HAS(silent, ", last seen " + seen + " \xC2\xB7 9 % \xC2\xB7 4.0 min left at " + seen + "</span>");
    EXPECT_HAS(row_of(page.body, steady), "<span class=\"badge b-warn\">Stale report</span>");
    EXPECT_HAS(silent, "<span class=\"since\">Unreachable since " + clock_of(fleet.cycle_time(26)) + "</span>");
    EXPECT_HAS(silent, ">9.0 %</td>");
    EXPECT_HAS(row_of(page.body, unseen), "the recorder has not polled this host yet");
    EXPECT_HAS(row_of(page.body, dark), ">Unreachable</span></span></td><td colspan=\"5\" data-label=\"Why\">"
                                        "cannot connect: Connection refused</td>");
    EXPECT_HAS(row_of(page.body, ongoing), "<span class=\"since\">On battery for 4 min (since " +
                                               clock_of(fleet.cycle_time(25)) + ")</span>");
    EXPECT_HAS(row_of(page.body, back), "<span class=\"since\">Back on line since " +
                                            clock_of(fleet.cycle_time(20)) + "</span>");
    EXPECT_HAS(row_of(page.body, comm), ">Communication lost</span>");
}

// The fleet read in one query is what reading each host gives, field by
// field, for every kind of host; a host named twice has it at both places,
// one never polled nowhere.
TEST_F(Recorded, TheFleetReadAtOnceIsEachHostsLatest)
{
    auto db = open_history(fleet.db(), HISTORY_READ);
    std::vector<std::string> names;
    for (int h = 0; h < roles; ++h)
        names.push_back(address_of(h));
    names.push_back(address_of(lost));
    std::vector<const char *> hosts;
    for (const std::string &name : names)
        hosts.push_back(name.c_str());
    struct places {
        std::vector<std::unique_ptr<history_latest>> latest;
        std::vector<int> filled;
    } got;
    for (size_t i = 0; i < hosts.size(); ++i)
        got.latest.push_back(std::make_unique<history_latest>());
    got.filled.assign(hosts.size(), 0);
    recorded_reader reader{
        [](void *c, int i) { return static_cast<places *>(c)->latest[static_cast<size_t>(i)].get(); },
        [](void *c, int i, const history_latest &) { ++static_cast<places *>(c)->filled[static_cast<size_t>(i)]; },
        &got};
    ASSERT_EQ(read_recorded_hosts(db.get(), hosts.data(), static_cast<int>(hosts.size()), reader), HISTORY_OK)
        << history_error(db.get());
    auto alone = std::make_unique<history_latest>();
    for (size_t i = 0; i < hosts.size(); ++i) {
        bool seen = history_host_latest(db.get(), hosts[i], alone.get()) == 1;
        ASSERT_EQ(got.filled[i], seen ? 1 : 0) << hosts[i];
        if (!seen)
            continue;
        const history_latest &a = *got.latest[i], &b = *alone;
        EXPECT_EQ(std::tie(a.sample.time, a.sample.seconds, a.sample.reachable, a.sample.flags, a.report_time,
                           a.last_good, a.on_battery_since, a.transition_time),
                  std::tie(b.sample.time, b.sample.seconds, b.sample.reachable, b.sample.flags, b.report_time,
                           b.last_good, b.on_battery_since, b.transition_time))
            << hosts[i];
        EXPECT_STREQ(a.sample.error, b.sample.error);
        EXPECT_STREQ(a.report, b.report);
        EXPECT_STREQ(a.transition, b.transition);
        EXPECT_EQ(std::memcmp(&a.sample.readings, &b.sample.readings, sizeof a.sample.readings), 0) << hosts[i];
    }
    EXPECT_EQ(got.filled[unseen], 0);
    EXPECT_GT(got.latest[lost]->on_battery_since, 0);
}

TEST_F(Recorded, OneUpsHasItsChartsOutagesAndTheLogTheRecorderKept)
{
    fleet_page page = fleet.page("host=" + address_of(back) + "&range=1h");
    ASSERT_EQ(page.code, 200);
    // Four charts, charge and runtime first, each with its text alternative.
    size_t at = 0;
    for (const char *id : {"charge", "runtime", "load", "line"}) {
        size_t chart = page.body.find(std::string("<figcaption id=\"chart-") + id + "\">");
        ASSERT_NE(chart, std::string::npos) << id;
        EXPECT_GT(chart, at) << id;
        at = chart;
        EXPECT_HAS(page.body, std::string("role=\"img\" aria-labelledby=\"chart-") + id + " chart-" + id + "-text\"");
    }
    // The text alternatives say what the database's points say (all of the
    // half hour lies inside the hour, whatever second the page reads it).
    std::vector<history_point> points = chart_of(fleet, back);
    ASSERT_GT(points.size(), 10u);
    for (auto [id, unit, value, reading] :
         {std::tuple{"charge", "%", &history_point::charge_percent, &history_point_values::charge_percent},
          std::tuple{"runtime", "min", &history_point::runtime_minutes, &history_point_values::runtime_minutes}}) {
        double low = 1e9, high = -1e9;
        for (const history_point &p : points) {
            low = std::min(low, p.low.*reading);
            high = std::max(high, p.high.*reading);
        }
        std::string u = std::string("\xC2\xA0") + unit;
        EXPECT_HAS(page.body, std::string("<p class=\"muted chart-text\" id=\"chart-") + id + "-text\">Lowest " +
                                  number(low) + u + ", highest " + number(high) + u + ", latest " +
                                  number(points.back().*value) + u + ".</p>");
    }
    // An outage's low is in the samples themselves, whatever the means.
    EXPECT_LT(points[points.size() / 2].charge_percent, 100);
    EXPECT_HAS(page.body, "<rect class=\"onbatt\"");
    EXPECT_HAS(page.body, "<strong aria-current=\"page\">1h</strong>");
    EXPECT_HAS(page.body, "<a href=\"/cgi-bin/status.cgi?host=" + address_of(back) + "&amp;range=24h\">24h</a>");

    EXPECT_HAS(page.body, "<caption>1 outage, newest first</caption>");
    // Each cell labelled for a phone's card.
    EXPECT_HAS(page.body, "<tr><td data-label=\"Start\">" + clock_of(fleet.cycle_time(10)) +
                              "</td><td data-label=\"Duration\">10 min</td><td class=\"num\" data-label=\"Lowest "
                              "charge\">20.0 %</td><td class=\"num\" data-label=\"Lowest runtime\">3.0 min</td>"
                              "<td data-label=\"How it ended\">mains returned</td></tr>");
    EXPECT_HAS(page.body, "<li>2026-11-02 08:10:00 +0100  Power is back</li>\n<li>2026-11-02 08:00:00 +0100  "
                          "Power failure</li>");
    EXPECT_HAS(page.body, "The log as the recorder keeps it.");

    // The silent host: its last report, its outage ended by its silence.
    fleet_page silent = fleet.page("host=" + address_of(lost));
    EXPECT_EQ(silent.code, 503);
    EXPECT_HAS(silent.body, "<p class=\"note\">This UPS host does not answer now (cannot connect: Connection "
                            "refused). What follows is what the recorder last had from it, at " +
                                clock_of(fleet.cycle_time(24)) + ".</p>");
    EXPECT_HAS(silent.body, ">9.0 %</td><td class=\"num\" data-label=\"Lowest runtime\">4.0 min</td><td "
                            "data-label=\"How it ended\">UPS lost, last seen " +
                                clock_of(fleet.cycle_time(24)) + "</td>");
    // Its state line says what it had left then, and the transition apart
    // from it, not as one run of words.
    std::string seen = clock_of(fleet.cycle_time(24));
    EXPECT_HAS(silent.body, "<p class=\"headline\"><span class=\"badge b-bad\">Unreachable</span> \xE2\x80\x94 on "
                            "battery");
    EXPECT_HAS(silent.body, ", last seen " + seen + " \xC2\xB7 9 % \xC2\xB7 4.0 min left at " + seen +
                                " \xC2\xB7 <span class=\"since\">Unreachable since " +
                                clock_of(fleet.cycle_time(26)) + "</span></p>");
    EXPECT_HAS(fleet.page("host=" + address_of(ongoing)).body, ">ongoing</td>");
    // Never polled: why, what the list says of it, and where that is from.
    fleet_page unpolled = fleet.page("host=" + address_of(unseen));
    EXPECT_EQ(unpolled.code, 503);
    EXPECT_HAS(unpolled.body, "<h1>" + address_of(unseen) + "</h1>\n<p class=\"note\">The status service cannot be "
                              "reached: the recorder has not polled this host yet</p>\n<p>UPS 6</p>\n"
                              "<p class=\"muted asof\">As of ");
    EXPECT_HAS(unpolled.body, ", from the recorder.");
}

// For every element of text that begins with start, the number that
// follows the first lead after it.
std::vector<double> numbers_of(const std::string &text, const std::string &start, const std::string &lead)
{
    std::vector<double> found;
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        size_t number = text.find(lead, at);
        if (number != std::string::npos)
            found.push_back(std::strtod(text.c_str() + number + lead.size(), nullptr));
    }
    return found;
}

// The part of page of one chart.
std::string chart_in(const std::string &page, const std::string &id)
{
    size_t start = page.find("<figcaption id=\"chart-" + id + "\">");
    return start == std::string::npos ? "" : page.substr(start, page.find("</figure>", start) - start);
}

TEST_F(Recorded, ChartsReadTrueExtremesOnRoundScalesAndShowShortOutages)
{
    for (const char *range : {"1h", "24h"}) {
        SCOPED_TRACE(range);
        fleet_page page = fleet.page("host=" + address_of(lost) + "&range=" + range);
        // The silent host fell to 9 % in a step of its own or beside 14 %:
        // the text says the lowest reading, as the outages table does.
        EXPECT_HAS(chart_in(page.body, "charge"), "Lowest 9.0\xC2\xA0%");
        for (const char *id : {"charge", "runtime", "load", "line"}) {
            SCOPED_TRACE(id);
            std::string chart = chart_in(page.body, id);
            std::vector<double> ticks = numbers_of(chart, "<text class=\"y\"", ">");
            ASSERT_GE(ticks.size(), 3u);
            ASSERT_LE(ticks.size(), 5u);
            EXPECT_GE(ticks.front(), 0);
            for (size_t i = 2; i < ticks.size(); ++i)
                EXPECT_DOUBLE_EQ(ticks[i] - ticks[i - 1], ticks[1] - ticks[0]);
            EXPECT_EQ(numbers_of(chart, "<line class=\"grid\"", "y1=\"").size(), ticks.size() - 1);
            EXPECT_GE(numbers_of(chart, "<text class=\"x\"", "x=\"").size(), 3u);
        }
    }
    // Five minutes on battery are a sliver of a day: drawn wide enough to see.
    std::string day = fleet.page("host=" + address_of(ongoing) + "&range=24h").body;
    std::vector<double> widths = numbers_of(chart_in(day, "charge"), "<rect class=\"onbatt\"", " width=\"");
    ASSERT_EQ(widths.size(), 1u);
    EXPECT_GE(widths[0], 4.0);
}

TEST_F(Recorded, JsonHistoryIsTheDatabasesPointsAndOutagesNewestFirst)
{
    auto doc = json_paths(fleet.page("host=" + address_of(back) + "&format=json&range=1h").body);
    EXPECT_EQ(doc["$.source"], "\"recorder\"");
    EXPECT_EQ(doc["$.history#"], "range,step_seconds,points");
    EXPECT_EQ(doc["$.history.range"], "\"1h\"");

    history_chart chart{};
    std::vector<history_point> points = chart_of(fleet, back, &chart);
    ASSERT_GT(chart.count, 10);
    EXPECT_EQ(doc["$.history.step_seconds"], std::to_string(chart.step_seconds));
    ASSERT_EQ(doc["$.history.points#"], std::to_string(chart.count));
    for (int i = 0; i < chart.count; ++i) {
        const history_point &p = points[static_cast<size_t>(i)];
        std::string at = "$.history.points[" + std::to_string(i) + "]";
        SCOPED_TRACE(at);
        EXPECT_EQ(doc[at + "#"], "time,load_percent,battery_charge_percent,runtime_minutes,line_volts,on_battery,"
                                 "reachable,low,high");
        EXPECT_EQ(doc[at + ".time"], iso_of(p.time));
        EXPECT_EQ(doc[at + ".battery_charge_percent"], json_value(p.charge_percent));
        EXPECT_EQ(doc[at + ".runtime_minutes"], json_value(p.runtime_minutes));
        EXPECT_EQ(doc[at + ".load_percent"], json_value(p.load_percent));
        EXPECT_EQ(doc[at + ".line_volts"], json_value(p.line_volts));
        EXPECT_EQ(doc[at + ".on_battery"], p.on_battery ? "true" : "false");
        for (auto [name, values] : {std::pair{"low", &p.low}, std::pair{"high", &p.high}}) {
            std::string bound = at + "." + name;
            EXPECT_EQ(doc[bound + "#"], "load_percent,battery_charge_percent,runtime_minutes,line_volts");
            EXPECT_EQ(doc[bound + ".battery_charge_percent"], json_value(values->charge_percent));
            EXPECT_EQ(doc[bound + ".runtime_minutes"], json_value(values->runtime_minutes));
            EXPECT_EQ(doc[bound + ".load_percent"], json_value(values->load_percent));
            EXPECT_EQ(doc[bound + ".line_volts"], json_value(values->line_volts));
        }
    }
    // In the outage two polls a step fell 5 % apart: the step's lowest is
    // below its mean.
    auto falling = std::find_if(points.begin(), points.end(), [](const history_point &p) {
        return p.on_battery && p.low.charge_percent < p.charge_percent;
    });
    EXPECT_NE(falling, points.end());
    EXPECT_EQ(doc["$.outages#"], "1");
    EXPECT_EQ(doc["$.outages[0]#"], "start,end,seconds,lowest_charge_percent,lowest_runtime_minutes,ended");
    EXPECT_EQ(doc["$.outages[0].start"], iso_of(fleet.cycle_time(10)));
    EXPECT_EQ(doc["$.outages[0].end"], iso_of(fleet.cycle_time(20)));
    EXPECT_EQ(doc["$.outages[0].seconds"], "600");
    EXPECT_EQ(doc["$.outages[0].lowest_charge_percent"], "20");
    EXPECT_EQ(doc["$.outages[0].ended"], "\"line\"");

    auto silent = json_paths(fleet.page("host=" + address_of(lost) + "&format=json").body);
    EXPECT_EQ(silent["$.outages[0].ended"], "\"lost\"");
    EXPECT_EQ(silent["$.outages[0].end"], iso_of(fleet.cycle_time(24)));
    auto going = json_paths(fleet.page("host=" + address_of(ongoing) + "&format=json").body);
    EXPECT_EQ(going["$.outages[0].ended"], "\"ongoing\"");
    EXPECT_EQ(going["$.outages[0].end"], "null");
    EXPECT_EQ(going["$.on_battery_since"], iso_of(fleet.cycle_time(25)));

    auto overview = json_paths(fleet.page("format=json").body);
    for (int h = 0; h < unseen; ++h) {
        std::string at = "$.ups[" + std::to_string(h) + "]";
        EXPECT_EQ(overview[at + ".source"], "\"recorder\"");
        EXPECT_EQ(overview[at + ".as_of"], iso_of(fleet.last_cycle())) << at;
    }
    // Silent now: not reachable, but the last known readings and report.
    EXPECT_EQ(overview["$.ups[2].reachable"], "false");
    EXPECT_EQ(overview["$.ups[2].readings.battery_charge_percent"], "9");
    EXPECT_EQ(overview["$.ups[2].report.STATUS"], "\"ONBATT\"");
    EXPECT_EQ(overview["$.ups[2].last_seen"], iso_of(fleet.cycle_time(24)));
    // Silent on battery: since when it was is kept.
    EXPECT_EQ(overview["$.ups[2].on_battery_since"], iso_of(fleet.cycle_time(20)));
    for (int h : {dark, unseen}) {
        std::string at = "$.ups[" + std::to_string(h) + "]";
        EXPECT_EQ(overview[at + ".last_seen"], "null");
        EXPECT_EQ(overview[at + ".readings#"], "");
        EXPECT_EQ(overview[at + ".reachable"], "false");
    }
}

TEST_F(Recorded, AStoppedRecorderMeansLiveReadingsAndSaysSince)
{
    // The recorder's last cycle, four intervals ago: it has stopped.
    {
        auto db = open_history(fleet.db(), HISTORY_WRITE);
        ASSERT_EQ(history_begin(db.get()), HISTORY_OK);
        ASSERT_EQ(history_put_cycle(db.get(), std::time(nullptr) - 4 * INTERVAL, INTERVAL), HISTORY_OK);
        ASSERT_EQ(history_commit(db.get()), HISTORY_OK);
    }
    fleet_page page = fleet.page("");
    EXPECT_HAS(page.body, ", live from each UPS host. Times are UTC.</p>\n<p class=\"note\">The recorder has not "
                          "written since ");
    EXPECT_HAS(page.body, "; live readings.</p>");
    // No daemon answers: every host unreachable now, the silent one with
    // its last known state all the same.
    EXPECT_HAS(row_of(page.body, lost), "Unreachable</span> \xE2\x80\x94 on battery");
    EXPECT_HAS(row_of(page.body, steady), "Unreachable</span> \xE2\x80\x94 was on line, 100 % <span class=\"since\">"
                                          "last seen ");

    for (const char *setting : {"off", "/nonexistent/history.db"}) {
        fleet_page live = fleet.run(OHMSENTRY_STATUS_CGI, "host=" + address_of(steady), setting);
        EXPECT_EQ(live.code, 503) << setting;
        fleet_page json = fleet.run(OHMSENTRY_STATUS_CGI, "host=" + address_of(steady) + "&format=json", setting);
        auto doc = json_paths(json.body);
        EXPECT_EQ(doc["$.history"], "null");
        EXPECT_EQ(doc["$.outages#"], "0");
    }
    EXPECT_HAS(fleet.run(OHMSENTRY_STATUS_CGI, "", "/nonexistent/history.db").body,
               "The recorder&#39;s database cannot be read (");
    EXPECT_EQ(fleet.run(OHMSENTRY_STATUS_CGI, "host=" + address_of(steady) + "&range=2d").code, 400);
}

// A reader's clock a little behind the recorder's puts its last cycle in
// the future: up to three intervals ahead it is a working recorder.
TEST_F(Recorded, ALastCycleAheadOfTheReadersClockIsFreshUpToThreeIntervals)
{
    for (long long ahead : {3, 4}) {
        {
            auto db = open_history(fleet.db(), HISTORY_WRITE);
            ASSERT_EQ(history_begin(db.get()), HISTORY_OK);
            ASSERT_EQ(history_put_cycle(db.get(), std::time(nullptr) + ahead * INTERVAL, INTERVAL), HISTORY_OK);
            ASSERT_EQ(history_commit(db.get()), HISTORY_OK);
        }
        bool live = fleet.page("").body.find("The recorder has not written since ") != std::string::npos;
        EXPECT_EQ(live, ahead > 3) << ahead;
    }
}

// What scripts learn of the recorder's database: metrics.cgi says whether
// it can be read and why not, and how recent its last cycle is, fresh or
// not (for the rule that sees a recorder stop); the JSON gives the reason
// the page gives.  Without a database in use, none of it.
TEST_F(Recorded, ScriptsLearnWhetherTheDatabaseWorksAndWhyNot)
{
    temp_dir other;
    const std::string garbage = other.file("garbage.db");
    std::ofstream(garbage) << std::string(8192, 'x');
    const std::string missing = other.file("none/history.db");
    const std::string last = std::to_string(fleet.last_cycle()), interval = std::to_string(INTERVAL);
    const struct {
        std::string database;
        std::string reason; // "-": no database in use
        std::string cycle;  // the last cycle's line, or empty for none
    } cases[] = {
        {fleet.db(), "", "ups_recorder_last_cycle_timestamp_seconds " + last},
        {garbage, "cannot read the schema version: file is not a database", ""},
        {missing, "cannot open " + missing + ": No such file or directory", ""},
        {"off", "-", ""},
    };
    for (const auto &c : cases) {
        std::string scrape = fleet.run(OHMSENTRY_METRICS_CGI, "", c.database).body;
        std::string json = fleet.run(OHMSENTRY_STATUS_CGI, "format=json", c.database).body;
        if (c.reason == "-") {
            EXPECT_LACKS(scrape, "ups_recorder_");
            EXPECT_LACKS(json, "database_error");
            continue;
        }
        EXPECT_HAS(scrape, std::string("\nups_recorder_database_ok ") + (c.reason.empty() ? "1" : "0") + "\n");
        EXPECT_HAS(scrape, "\nups_recorder_database_info{reason=\"" + c.reason + "\"} 1\n");
        if (c.reason.empty()) {
            EXPECT_HAS(scrape, "\n" + c.cycle + "\n");
            EXPECT_HAS(scrape, "\nups_recorder_interval_seconds " + interval + "\n");
            EXPECT_LACKS(json, "database_error");
        } else {
            EXPECT_LACKS(scrape, "ups_recorder_last_cycle_timestamp_seconds");
            EXPECT_EQ(json_paths(json)["$.database_error"], "\"" + c.reason + "\"") << json;
        }
    }
    // Stopped four intervals ago: the scrape is live, and still says when.
    {
        auto db = open_history(fleet.db(), HISTORY_WRITE);
        ASSERT_EQ(history_begin(db.get()), HISTORY_OK);
        ASSERT_EQ(history_put_cycle(db.get(), std::time(nullptr) - 4 * INTERVAL, INTERVAL), HISTORY_OK);
        ASSERT_EQ(history_commit(db.get()), HISTORY_OK);
    }
    std::string stale = fleet.run(OHMSENTRY_METRICS_CGI, "").body;
    EXPECT_HAS(stale, "\nups_recorder_database_ok 1\n");
    EXPECT_HAS(stale, "\nups_recorder_last_cycle_timestamp_seconds ");
    EXPECT_LACKS(stale, "ups_last_seen_timestamp_seconds");
}

} // namespace

// The pages only the database makes, for the HTML checker (see
// Pages.EveryKindOfPage): written into OHMSENTRY_PAGE_DIR when set.
TEST_F(Recorded, EveryKindOfPage)
{
    const std::pair<const char *, std::string> kinds[] = {
        {"recorded-overview", ""},
        {"recorded-ups-history", "host=" + address_of(back) + "&range=1h"},
        {"recorded-ups-last-known", "host=" + address_of(lost) + "&range=30d"},
    };
    const char *dir = std::getenv("OHMSENTRY_PAGE_DIR");
    for (const auto &[name, query] : kinds) {
        fleet_page page = fleet.page(query);
        EXPECT_HAS(page.body, "</html>");
        // An unset or empty variable means no files are written; the pages are still made and
        // checked for a complete end.
        if (dir && *dir)
            std::ofstream(std::string(dir) + "/" + name + ".html", std::ios::binary) << page.body;
    }
}

// ---- the recorder program itself -------------------------------------------

namespace {

// A scrape without the lines only one source has: the time each fetch
// took (the recorder keeps none) and the recorder's own families.
std::vector<std::string> comparable_lines(const std::string &scrape)
{
    std::vector<std::string> kept;
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);)
        if (line.find("ups_scrape_duration_seconds") == std::string::npos &&
            line.find("ups_last_seen_timestamp_seconds") == std::string::npos &&
            line.find("ups_output_energy_watt_hours_total") == std::string::npos &&
            line.find("ups_recorder_") == std::string::npos)
            kept.push_back(line);
    return kept;
}

} // namespace

TEST(RecorderProgram, WithItsDatabaseNoPageViewOrScrapeReachesADaemon)
{
    temp_dir dir;
    const char *files[] = {"status.txt", "onbatt.txt", "lowbatt.txt"};
    // Daemons that count what reaches them; every command gets the report.
    std::vector<std::unique_ptr<test_peer>> peers;
    {
        std::ofstream list(dir.file("hosts.conf"));
        for (int h = 0; h < 3; ++h) {
            peers.push_back(std::make_unique<test_peer>(serve_text(sample_text(files[h]))));
            list << "MONITOR " << peers.back()->address() << "\n";
        }
    }
    auto address = [&](int h) { return std::string(peers[static_cast<size_t>(h)]->address()); };
    std::string db = dir.file("history.db");
    for (int cycle = 0; cycle < 2; ++cycle)
        ASSERT_EQ(
            wait_exit(spawn_logging({OHMSENTRY_RECORDER, "--once", "-i", "60", "-d", dir.path(), "-D", db}, "")), 0);

    std::vector<std::string> env = {"OHMSENTRY_CONFDIR=" + dir.path(), "OHMSENTRY_TIMEOUT=2",
                                    "SCRIPT_NAME=/cgi-bin/status.cgi", "QUERY_STRING="};
    auto with = [&](const std::string &database, const std::string &query = "") {
        std::vector<std::string> e = env;
        e.back() = "QUERY_STRING=" + query;
        e.push_back("OHMSENTRY_DATABASE=" + database);
        return e;
    };
    // The same families and values as a live scrape of the same reports.
    cgi_result live = run_cgi_process(OHMSENTRY_METRICS_CGI, with("off"));
    cgi_result recorded = run_cgi_process(OHMSENTRY_METRICS_CGI, with(db));
    EXPECT_EQ(comparable_lines(recorded.output), comparable_lines(live.output));
    EXPECT_HAS(recorded.output, "\nups_recorder_last_cycle_timestamp_seconds ");
    EXPECT_HAS(recorded.output, "\nups_last_seen_timestamp_seconds{ups=\"" + address(1) + "\"} ");
    EXPECT_HAS(live.output, "ups_status{ups=\"" + address(2) + "\",flag=\"LOWBATT\"} 1");

    for (auto &peer : peers)
        peer->replay();
    const std::string host = "host=" + address(1);
    const std::pair<const char *, std::string> views[] = {
        {OHMSENTRY_STATUS_CGI, ""},
        {OHMSENTRY_STATUS_CGI, "format=json"},
        {OHMSENTRY_STATUS_CGI, host},
        {OHMSENTRY_STATUS_CGI, host + "&format=json&range=7d"},
        {OHMSENTRY_METRICS_CGI, ""},
    };
    for (int i = 0; i < 100; ++i) {
        const auto &[program, query] = views[i % std::size(views)];
        cgi_result r = run_cgi_process(program, with(db, query));
        ASSERT_EQ(r.exit_status, 0) << query;
        ASSERT_EQ(page_of(r).code, 200) << query;
    }
    for (auto &peer : peers)
        EXPECT_EQ(peer->connections(), 0);
    // The peers do count: a live view reaches each of them.
    run_cgi_process(OHMSENTRY_STATUS_CGI, with("off"));
    for (auto &peer : peers) {
        peer->stop();
        EXPECT_EQ(peer->connections(), 1);
    }
}
