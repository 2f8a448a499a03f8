// The batteries page, the UPS page's Battery section and the host JSON's
// battery and discharges, over the battery fleet recorded through the
// recorder's own cycle: two batteries at 100 %, one fallen to 60 %, one
// to 85 %, one whose runtime runs out 40 % sooner than it says, one past
// its replace-by date, one with a single qualifying outage; the first also
// with a self-test and short blips, which never count.
#include "page_fleet.h"

#include "scripted_batteries.h"
#include "cgi_run.h"
#include "temp_dir.h"
#include "test_net.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The page's order, worst first: within a rank the lower ratio first,
// then list order.
const scripted_battery PAGE_ORDER[] = {scripted_weak,    scripted_overstated, scripted_watch, scripted_old,
                                   scripted_unknown, scripted_good,       scripted_dated};

// The scripted batteries are recorded once, before the first test of the suite, and the tests then
// run the CGI program against that one directory and database. A role is at once the index into
// hosts_, the position in hosts.conf and the index into scripted_battery_expectations, so these
// must keep the same order. No test adds to the recording, so none depends on another having run
// first.
class BatteryPages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new temp_dir;
        for (int r = 0; r < scripted_batteries_count; ++r)
            hosts_.push_back(test_address());
        std::ofstream list(dir_->file("hosts.conf"));
        // Lines go out in role order because the page numbers its rows by list position: role 2 is
        // the third line and becomes battery-3, which row_of relies on.
        for (int r = 0; r < scripted_batteries_count; ++r)
            list << "MONITOR " << hosts_[static_cast<size_t>(r)] << " \"" << scripted_battery_expectations[r].name << "\"\n";
        // Closing flushes the stream's buffer; without it the CGI process could find a short or
        // empty list, as the stream itself lives on until this function returns.
        list.close();
        std::string why;
        // The present time goes in, so dates on the pages move from run to run and the tests match
        // them loosely or not at all.
        ASSERT_TRUE(record_scripted_batteries(dir_->file("history.db"), hosts_, std::time(nullptr), &why)) << why;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string host(scripted_battery role) { return hosts_[static_cast<size_t>(role)]; }

    // Runs the program once with the query in its environment and returns the parsed reply. An
    // empty database means the recorded one; other text is handed over as it stands, which is how
    // a test passes "off" or a path that does not exist. TZ is pinned so that times do not depend
    // on the machine's zone. A non-zero exit is reported but the reply is still parsed.
    fleet_page page(const std::string &query, const std::string &database = "")
    {
        cgi_result r = run_cgi_process(OHMSENTRY_STATUS_CGI,
                                       {"QUERY_STRING=" + query, "SCRIPT_NAME=/cgi-bin/status.cgi",
                                        "OHMSENTRY_CONFDIR=" + dir_->path(), "OHMSENTRY_TIMEOUT=1",
                                        "OHMSENTRY_DATABASE=" + (database.empty() ? dir_->file("history.db") : database),
                                        "TZ=UTC"});
        EXPECT_EQ(r.exit_status, 0) << query;
        return page_of(r);
    }

    // Held by pointer so that the directory is made and released with the suite, not with the
    // program's other static objects.
    static temp_dir *dir_;
    static std::vector<std::string> hosts_;
};

temp_dir *BatteryPages::dir_ = nullptr;
std::vector<std::string> BatteryPages::hosts_;

// Cuts one battery's table row out of the page, from its opening tag up to but not including the
// closing one, so a check on it cannot be met by a neighbour's cell. The quote that ends the id is
// part of the search, so battery-1 would not match battery-10. Empty when the row is missing.
std::string row_of(const std::string &body, scripted_battery role)
{
    size_t start = body.find("<tr id=\"battery-" + std::to_string(role + 1) + "\"");
    if (start == std::string::npos)
        return {};
    return body.substr(start, body.find("</tr>", start) - start);
}

// The number after marker in text, NaN when there is none.
double number_after(const std::string &text, const std::string &marker)
{
    size_t at = text.find(marker);
    // strtod stops at the first character that is no part of a number, so "60 %" gives 60. A
    // marker that is present but followed by no number gives 0, not NaN, so the marker has to
    // include any tag that stands before the figure.
    return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + marker.size(), nullptr);
}

// The tolerance is relative: an expected 0.6 accepts 0.57 to 0.63. NaN stands for "no figure" and
// needs its own branch, since it compares unequal even to itself. A missing figure where one is
// expected still fails, because EXPECT_NEAR never holds for NaN.
void expect_within_5_percent(double got, double expected, const std::string &what)
{
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
        return;
    }
    EXPECT_NEAR(got, expected, expected * 0.05) << what;
}

// Pairs of the rank as the JSON gives it and the badge text the HTML shows.
const char *const RANK_LABELS[][2] = {{"weak", "Weak"},     {"watch", "Watch"}, {"replace", "Past replace-by"},
                                      {"unknown", "Not known yet"}, {"good", "Good"}};

std::string label_of(const char *rank)
{
    for (const auto &pair : RANK_LABELS)
        if (std::string(pair[0]) == rank)
            return pair[1];
    // A rank missing from the table yields text that no badge carries, so the caller's check fails
    // visibly.
    return "?";
}

TEST_F(BatteryPages, TheWorstBatteryComesFirstWithItsFiguresAndWhy)
{
    fleet_page got = page("view=batteries");
    ASSERT_EQ(got.code, 200);
    // The counts run worst rank first and add up to the seven in front. The link targets are list
    // positions, not places in the sorted table, hence 3, 4, 6, 7, 1.
    EXPECT_HAS(got.body, "<p class=\"summary\">7 UPSes: <a class=\"b-bad\" href=\"#battery-3\">2 Weak</a>, "
                         "<a class=\"b-warn\" href=\"#battery-4\">1 Watch</a>, <a class=\"b-warn\" "
                         "href=\"#battery-6\">1 Past replace-by</a>, <a class=\"b-off\" href=\"#battery-7\">1 Not "
                         "known yet</a>, <a class=\"b-ok\" href=\"#battery-1\">2 Good</a></p>");
    size_t last = 0;
    for (scripted_battery role : PAGE_ORDER) {
        const scripted_battery_expected &e = scripted_battery_expectations[role];
        SCOPED_TRACE(e.name);
        std::string row = row_of(got.body, role);
        ASSERT_FALSE(row.empty());
        // The row's text includes its unique id, so this finds the row itself. Requiring each
        // offset to exceed the previous one proves the order of the whole table.
        size_t at = got.body.find(row);
        EXPECT_GT(at, last) << "out of order";
        last = at;
        EXPECT_HAS(row, "<span class=\"badge b-");
        EXPECT_HAS(row, "\">" + label_of(e.rank) + "</span>");
        EXPECT_HAS(row, "<a href=\"/cgi-bin/status.cgi?host=" + host(role) + "#battery\">");
        // Health is printed as a percentage and divided back to a ratio, while accuracy is already
        // printed as one. For the battery without a health figure the cell has no strong tag, so
        // the marker is not found and NaN meets the expected NaN.
        expect_within_5_percent(number_after(row, "data-label=\"Health\"><strong>") / 100, e.health, "health");
        expect_within_5_percent(number_after(row, "data-label=\"Accuracy\">"), e.accuracy, "accuracy");
        EXPECT_HAS(row, std::to_string(e.qualifying) + (e.qualifying == 1 ? " discharge since " : " discharges since "));
        EXPECT_HAS(row, std::string(e.basis) == "battery date" ? ", the battery date</span>"
                                                                : ", when recording began</span>");
        // Comparing two truth values checks both directions: a date must appear when the trend
        // falls and must be absent when it does not.
        EXPECT_EQ(row.find("<td data-label=\"Projected 80 %\"><time>") != std::string::npos, e.trend_falls);
    }
    // Why, in words.
    EXPECT_HAS(row_of(got.body, scripted_weak), "<td data-label=\"Why\">health 60 % of its baseline</td>");
    // Full health does not save this battery: its runtime accuracy alone ranks it weak, and that
    // reason is given first.
    EXPECT_HAS(row_of(got.body, scripted_overstated), "<td data-label=\"Why\">runs out 40 % sooner than it reports; "
                                                     "health 100 % of its baseline</td>");
    EXPECT_HAS(row_of(got.body, scripted_watch), "<td data-label=\"Why\">health 85 % of its baseline</td>");
    EXPECT_HAS(row_of(got.body, scripted_old), "past its replace-by date</td>");
    // Only the start of the age is matched, leaving its decimals free.
    EXPECT_HAS(row_of(got.body, scripted_old), "<td data-label=\"Age\">5.");
    // Unknown is never shown as healthy.
    std::string unknown = row_of(got.body, scripted_unknown);
    EXPECT_HAS(unknown, "<td data-label=\"Health\"><span class=\"muted\">not known</span>");
    EXPECT_HAS(unknown, "<td data-label=\"Why\">not enough discharges to judge: 1 of 2</td>");
    EXPECT_HAS(unknown, "<td data-label=\"Age\"><span class=\"muted\">not known</span>");
    EXPECT_LACKS(unknown, "b-ok");
    // The self-test and the blips of the good one never counted.
    EXPECT_HAS(row_of(got.body, scripted_good), "</time> passed (OK)</td>");
    EXPECT_HAS(row_of(got.body, scripted_dated), "<td data-label=\"Last self-test\"><span class=\"muted\">none "
                                                "recorded</span></td>");
    // The overview leads here.
    EXPECT_HAS(page("").body, "<a href=\"/cgi-bin/status.cgi?view=batteries\">");
}

TEST_F(BatteryPages, TheBatteriesJsonIsTheSameFactsInTheSameOrder)
{
    auto doc = json_paths(page("view=batteries&format=json").body);
    // A path ending in # gives an object's keys in written order, or an array's length. Other
    // values are the raw JSON text, so strings keep their quotes and a missing figure reads null.
    ASSERT_EQ(doc["$#"], "batteries");
    ASSERT_EQ(doc["$.batteries#"], std::to_string(scripted_batteries_count));
    for (size_t i = 0; i < std::size(PAGE_ORDER); ++i) {
        scripted_battery role = PAGE_ORDER[i];
        const scripted_battery_expected &e = scripted_battery_expectations[role];
        std::string at = "$.batteries[" + std::to_string(i) + "]";
        SCOPED_TRACE(at + " " + e.name);
        EXPECT_EQ(doc[at + "#"], "host,rank,reason,health_ratio,health_basis,qualifying_discharges,"
                                 "runtime_accuracy_ratio,age_days,thermal_age_days,replace_by,projected_80_percent,"
                                 "health_since,last_self_test");
        EXPECT_EQ(doc[at + ".host"], "\"" + host(role) + "\"");
        EXPECT_EQ(doc[at + ".rank"], "\"" + std::string(e.rank) + "\"");
        EXPECT_EQ(doc[at + ".health_basis"], "\"" + std::string(e.basis) + "\"");
        EXPECT_EQ(doc[at + ".qualifying_discharges"], std::to_string(e.qualifying));
        if (std::isnan(e.health)) {
            EXPECT_EQ(doc[at + ".health_ratio"], "null");
        } else {
            expect_within_5_percent(std::stod(doc[at + ".health_ratio"]), e.health, "health");
        }
        // There is no null branch here: even the battery with one qualifying discharge has an
        // accuracy figure. std::stod would throw on "null".
        expect_within_5_percent(std::stod(doc[at + ".runtime_accuracy_ratio"]), e.accuracy, "accuracy");
        EXPECT_EQ(doc[at + ".projected_80_percent"] != "null", e.trend_falls);
    }
    EXPECT_EQ(doc["$.batteries[0].reason"], "\"health 60 % of its baseline\"");
    // Indexes follow PAGE_ORDER: 4 is the unknown battery, 5 the good one with the self-test, 6
    // the dated one without.
    EXPECT_EQ(doc["$.batteries[4].age_days"], "null");
    EXPECT_EQ(doc["$.batteries[4].replace_by"], "null");
    EXPECT_EQ(doc["$.batteries[5].last_self_test#"], "start,kind,ended,result");
    EXPECT_EQ(doc["$.batteries[5].last_self_test.result"], "\"OK\"");
    EXPECT_EQ(doc["$.batteries[6].last_self_test"], "null");
}

TEST_F(BatteryPages, TheUpsPageShowsItsBatteryChartAndDischarges)
{
    std::string weak = page("host=" + host(scripted_weak)).body;
    size_t section = weak.find("<h2 id=\"battery\">Battery</h2>");
    ASSERT_NE(section, std::string::npos);
    // From the heading to the end of the page, so nothing above the section can satisfy the
    // checks. The assertion before it matters, as substr throws when given npos.
    std::string battery = weak.substr(section);
    EXPECT_HAS(battery, "<p class=\"headline\"><span class=\"badge b-bad\">Weak</span> health 60 % of its "
                        "baseline</p>");
    EXPECT_HAS(battery, "<dt>Health</dt><dd><strong>60 %</strong>");
    // A point per qualifying discharge, the two lines, and the text
    // alternative saying what the points say.
    EXPECT_HAS(battery, "role=\"img\" aria-labelledby=\"chart-health chart-health-text\"");
    size_t dots = 0;
    double rightmost = 0;
    // The increment moves one character past the match just found, so the next search cannot
    // return it again. atof reads the coordinate and stops at its closing quote.
    for (size_t at = 0; (at = battery.find("<circle class=\"dot\" cx=\"", at)) != std::string::npos; ++at) {
        ++dots;
        rightmost = std::max(rightmost, std::atof(battery.c_str() + at + std::strlen("<circle class=\"dot\" cx=\"")));
    }
    EXPECT_EQ(dots, 6u);
    // The latest point stays clear of the lines' labels, which end 4 units
    // short of the frame's right edge (630) and take up to about 60 units
    // in a phone's larger type.
    EXPECT_HAS(battery, "<text class=\"y\" x=\"626\"");
    // With the 4 units of margin, the rightmost centre must lie below 562.
    EXPECT_LT(rightmost + 4, 626 - 60) << rightmost;
    EXPECT_HAS(battery, "<line class=\"limit watch\"");
    EXPECT_HAS(battery, "<line class=\"limit weak\"");
    EXPECT_HAS(battery, ">6 qualifying discharges from ");
    // The escapes are UTF-8 for a no-break space here and for an arrow further down. A hex escape
    // takes in every hex digit that follows, so a digit or a letter from a to f placed directly
    // after one would change the character.
    EXPECT_HAS(battery, ": lowest 60\xC2\xA0%, highest 100\xC2\xA0%, latest 60\xC2\xA0%.");
    EXPECT_HAS(battery, "<caption>6 discharges, newest first</caption>");
    // Newest first: the three weak ones, then the three of the baseline.
    size_t late = battery.find("16.1 % (100.0 \xE2\x86\x92 83.9 %)"), early = battery.find("9.7 % (100.0");
    EXPECT_LT(late, early);

    // The self-test and the blips are listed, and said not to count.
    std::string good = page("host=" + host(scripted_good)).body;
    // Six qualifying outages, the self-test, the blip and the low-load outage.
    EXPECT_HAS(good, "<caption>9 discharges, newest first</caption>");
    EXPECT_HAS(good, "<td data-label=\"Kind\">Self-test <span class=\"muted\">(not counted)</span></td>");
    EXPECT_HAS(good, "<td data-label=\"Duration\">1 min</td>");
    // One qualifying discharge: no health figure to chart, and why.
    std::string unknown = page("host=" + host(scripted_unknown)).body;
    EXPECT_HAS(unknown, "<span class=\"badge b-off\">Not known yet</span> not enough discharges to judge: 1 of 2");
    EXPECT_HAS(unknown, "No discharge has a health figure yet");
    EXPECT_LACKS(unknown, "aria-labelledby=\"chart-health");
}

TEST_F(BatteryPages, TheHostJsonHasItsBatteryAndDischargesNewestFirst)
{
    auto doc = json_paths(page("host=" + host(scripted_good) + "&format=json").body);
    EXPECT_EQ(doc["$.battery#"], "health_ratio,health_basis,qualifying_discharges,runtime_accuracy_ratio,age_days,"
                                 "thermal_age_days,replace_by,projected_80_percent");
    EXPECT_EQ(doc["$.battery.qualifying_discharges"], "6");
    EXPECT_EQ(doc["$.battery.projected_80_percent"], "null");
    ASSERT_EQ(doc["$.discharges#"], "9");
    EXPECT_EQ(doc["$.discharges[0]#"], "start,end,kind,ended,duration_seconds,qualifies,mean_load_percent,"
                                       "start_charge_percent,end_charge_percent,charge_drop_percent,"
                                       "start_runtime_minutes,end_runtime_minutes,start_battery_volts,"
                                       "end_battery_volts,lowest_battery_volts,mean_temperature_celsius,"
                                       "runtime_accuracy_ratio,health_ratio,cause,low_battery");
    // The low-load one, the blip, the self-test, then the six outages.
    const char *kinds[] = {"outage", "outage", "selftest", "outage", "outage", "outage", "outage", "outage", "outage"};
    for (size_t i = 0; i < std::size(kinds); ++i) {
        std::string at = "$.discharges[" + std::to_string(i) + "]";
        SCOPED_TRACE(at);
        EXPECT_EQ(doc[at + ".kind"], "\"" + std::string(kinds[i]) + "\"");
        // The three newest entries do not qualify; the six from index 3 on do, matching the count
        // in the battery object.
        EXPECT_EQ(doc[at + ".qualifies"], i >= 3 ? "true" : "false");
        if (i > 0) {
            // These are strings, so the comparison is by text, which agrees with time order only
            // while the starts are written in one fixed-width form, largest unit first.
            EXPECT_LT(doc[at + ".start"], doc["$.discharges[" + std::to_string(i - 1) + "].start"]);
        }
    }
    EXPECT_EQ(doc["$.discharges[1].duration_seconds"], "60");
    // 300 seconds in 30 steps is 10 seconds a step. A fall of 10 points over the whole outage
    // leaves 10 * 29 / 30 = 9.67 at the last poll on battery.
    EXPECT_EQ(doc["$.discharges[3].duration_seconds"], "300");
    // The drop to its last poll on battery, 29 of the 30 steps.
    EXPECT_EQ(doc["$.discharges[3].charge_drop_percent"], "9.67");
    EXPECT_EQ(doc["$.discharges[3].health_ratio"], "1");
    EXPECT_EQ(doc["$.discharges[3].cause"], "\"Low line voltage\"");
    EXPECT_EQ(doc["$.discharges[0].runtime_accuracy_ratio"], "null");

    auto unknown = json_paths(page("host=" + host(scripted_unknown) + "&format=json").body);
    // The battery object is still there when health cannot be judged; only the figures inside it
    // are null.
    EXPECT_EQ(unknown["$.battery.health_ratio"], "null");
    EXPECT_EQ(unknown["$.battery.age_days"], "null");
    EXPECT_EQ(unknown["$.battery.qualifying_discharges"], "1");
}

TEST_F(BatteryPages, WithoutADatabaseThePagesSaySo)
{
    // The second message is matched up to its bracket, leaving the reason inside it open.
    const std::pair<const char *, const char *> settings[] = {
        {"off", "No battery figures: the recorder's database is not in use"},
        {"/nonexistent/history.db", "No battery figures: the recorder's database cannot be read ("},
    };
    for (const auto &[setting, says] : settings) {
        SCOPED_TRACE(setting);
        fleet_page html = page("view=batteries", setting);
        EXPECT_EQ(html.code, 200);
        EXPECT_HAS(html.body, says);
        EXPECT_LACKS(html.body, "live readings");
        EXPECT_LACKS(html.body, "<table");
        auto doc = json_paths(page("view=batteries&format=json", setting).body);
        // Without a database the battery data is null, meaning not known, whereas a host's
        // discharges are an empty array, so a reader can still loop over them.
        EXPECT_EQ(doc["$.batteries"], "null");
        auto one = json_paths(page("host=" + host(scripted_good) + "&format=json", setting).body);
        EXPECT_EQ(one["$.battery"], "null");
        EXPECT_EQ(one["$.discharges#"], "0");
    }
}

} // namespace

// The battery pages for the HTML checker (see Pages.EveryKindOfPage):
// written into OHMSENTRY_PAGE_DIR when set.
TEST_F(BatteryPages, EveryKindOfPage)
{
    // Though outside the unnamed namespace, this test uses the same fixture class and so the same
    // recording.
    const std::pair<const char *, std::string> kinds[] = {
        {"batteries", "view=batteries"},
        {"ups-battery-weak", "host=" + host(scripted_weak)},
        {"ups-battery-unknown", "host=" + host(scripted_unknown)},
    };
    const char *dir = std::getenv("OHMSENTRY_PAGE_DIR");
    for (const auto &[name, query] : kinds) {
        fleet_page got = page(query);
        EXPECT_HAS(got.body, "</html>");
        // The null test must come before the dereference; an empty setting counts as unset. The
        // temporary stream closes its file at the end of the statement, and it creates the file
        // but not the directory.
        if (dir && *dir)
            std::ofstream(std::string(dir) + "/" + name + ".html", std::ios::binary) << got.body;
    }
}
