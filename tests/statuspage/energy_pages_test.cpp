// Power and energy as the pages and the metrics show them, from a fleet
// recorded through the recorder's own cycle: one UPS that reports its
// nominal power, one that does not, and one that did until its host fell
// silent.
#include "page_fleet.h"

#include "cgi_run.h"
#include "history_support.h"
#include "recorder_cycle.h"
#include "test_net.h"
#include "test_peer.h"
#include "time_zone.h"
#include "web_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Thirty polls a minute apart span 29 minutes, not 30, as the first one opens the span. The
// expected energies count polls instead: 30 of them at 5 Wh make 150 Wh.
constexpr int INTERVAL = 60;
constexpr int CYCLES = 30;

// The values index address_ and give the order of the reports in a cycle, so record() must push
// its reports in this order. The last one, roles, is the count of hosts.
enum role { rated, unrated, fallen, roles };

// A null nominal leaves the NOMPOWER line out altogether, which is how a UPS that does not rate
// itself looks to the programs.
std::string report_of(const char *load, const char *nominal)
{
    std::string text = std::string("STATUS   : ONLINE\nLOADPCT  : ") + load + " Percent\nBCHARGE  : 100.0 Percent\n";
    if (nominal != nullptr)
        text += std::string("NOMPOWER : ") + nominal + " Watts\n";
    return text;
}

// SetUp() writes the host list and the history anew for each test, so a test just runs the
// programs and reads what they print. No peer is started here: the figures come out of the
// database.
class EnergyPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream list(dir_.file("hosts.conf"));
        for (int h = 0; h < roles; ++h) {
            address_[h] = test_address();
            list << "MONITOR " << address_[h] << " \"UPS " << h << "\"\n";
        }
        list.close();
        record();
    }

    // Every cycle a minute apart, the last one now: 300 W and 250 W where
    // the report rates its UPS; the fallen host fails its last five polls.
    void record()
    {
        char why[512];
        // An assertion that fails in here ends record() but not SetUp(). Nothing follows the call
        // there, and the test is marked as failed.
        ASSERT_EQ(recorder_open(db().c_str(), why, sizeof why), 0) << why;
        std::vector<host_entry> hosts(roles);
        for (int h = 0; h < roles; ++h)
            std::snprintf(hosts[static_cast<size_t>(h)].host, STATUS_HOST_SIZE, "%s", address_[h].c_str());
        for (int k = 0; k < CYCLES; ++k) {
            std::vector<status_report> reports;
            reports.push_back(*answered(address_[rated], report_of("30.0", "1000")));
            reports.push_back(*answered(address_[unrated], report_of("40.0", nullptr)));
            // The fallen host answers in cycles 0 to 24 and fails in 25 to 29. It thus has 25 good
            // polls of 250 W, and its newest sample is an error.
            reports.push_back(k < CYCLES - 5 ? *answered(address_[fallen], report_of("50.0", "500"))
                                             : *failed(address_[fallen], "cannot connect: Connection refused"));
            recorder_event out[16];
            int count = 0;
            ASSERT_GE(recorder_write_cycle(hosts.data(), roles, reports.data(), nullptr, cycle_time(k), INTERVAL, 0,
                                           out, 16, &count, why, sizeof why),
                      0)
                << why;
        }
        // The recorder lets go of the database before the CGI programs, which are processes of
        // their own, open it.
        recorder_close();
    }

    long long cycle_time(int k) const { return start_ + static_cast<long long>(k) * INTERVAL; }
    std::string db() const { return dir_.file("history.db"); }

    // Runs either program against the recorded history. What the program wrote to its error stream
    // is passed on, so that a failing test shows it, and a bad exit status fails the test but
    // still gives back the page.
    fleet_page run(const char *program, const std::string &query)
    {
        cgi_result r = run_cgi_process(program, {"QUERY_STRING=" + query, "SCRIPT_NAME=/cgi-bin/status.cgi",
                                                 "OHMSENTRY_CONFDIR=" + dir_.path(), "OHMSENTRY_TIMEOUT=1",
                                                 "OHMSENTRY_DATABASE=" + db(), "TZ=UTC"});
        std::fputs(r.errors.c_str(), stderr);
        EXPECT_EQ(r.exit_status, 0) << query;
        return page_of(r);
    }

    // The watt-hours of the rated host's polls from from on: 5 Wh each
    // (300 W for a minute).
    double watt_hours_since(long long from) const
    {
        // A poll at exactly the start of the span counts. Shortly after midnight the sum for today
        // is smaller: with six polls since then it is 30 Wh, not 150, and so the tests work out
        // today and this month instead of naming a fixed figure.
        double wh = 0;
        for (int k = 0; k < CYCLES; ++k)
            wh += cycle_time(k) >= from ? 5 : 0;
        return wh;
    }

    temp_dir dir_;
    std::string address_[roles];
    // The last cycle, number 29, falls on the moment the fixture is made: start_ is 29 * 60 = 1740
    // seconds earlier. Polls set in the future or long ago would change what the pages take for
    // the present state.
    long long start_ = std::time(nullptr) - static_cast<long long>(CYCLES - 1) * INTERVAL;
};

// The %g drops trailing zeros as the JSON does: 150 Wh gives "0.15", 5 Wh gives "0.005" and none
// gives "0".
std::string kwh_text(double watt_hours)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", watt_hours / 1000);
    return text;
}

TEST_F(EnergyPages, TheJsonGivesTheWattsAndEachSpansKilowattHours)
{
    // The programs run with TZ=UTC, while local_day_start() and local_month_start() work in this
    // process. Both must use one zone, or the expected spans would begin at other moments than the
    // programs' spans.
    scoped_time_zone zone("UTC0"); // the pages' zone, for the spans' starts
    long long now = std::time(nullptr);
    auto doc = json_paths(run(OHMSENTRY_STATUS_CGI, "host=" + address_[rated] + "&format=json").body);
    EXPECT_EQ(doc["$.energy#"], "watts,today_kwh,month_kwh,last_30_days_kwh,estimated,partial");
    EXPECT_EQ(doc["$.energy.watts"], "300");
    EXPECT_EQ(doc["$.energy.today_kwh"], kwh_text(watt_hours_since(local_day_start(now, 0))));
    EXPECT_EQ(doc["$.energy.month_kwh"], kwh_text(watt_hours_since(local_month_start(now))));
    EXPECT_EQ(doc["$.energy.last_30_days_kwh"], "0.15");
    EXPECT_EQ(doc["$.energy.estimated"], "true");
    // The recording began half an hour ago, inside every span.
    EXPECT_EQ(doc["$.energy.partial"], "true");

    auto unrated_doc = json_paths(run(OHMSENTRY_STATUS_CGI, "host=" + address_[unrated] + "&format=json").body);
    // Unknown figures are null and not 0, which would claim that the UPS draws nothing.
    for (const char *unknown : {"watts", "today_kwh", "month_kwh", "last_30_days_kwh"})
        EXPECT_EQ(unrated_doc[std::string("$.energy.") + unknown], "null") << unknown;
    // Silent now: no watts now, and what it drew before it fell silent.
    auto fallen_doc = json_paths(run(OHMSENTRY_STATUS_CGI, "host=" + address_[fallen] + "&format=json").body);
    EXPECT_EQ(fallen_doc["$.energy.watts"], "null");
    EXPECT_EQ(fallen_doc["$.energy.last_30_days_kwh"], "0.104"); // 104.17 Wh, to the watt-hour
}

TEST_F(EnergyPages, ThePagesShowTheWattsAndTheFleetsTotal)
{
    fleet_page ups = run(OHMSENTRY_STATUS_CGI, "host=" + address_[rated]);
    EXPECT_HAS(ups.body, "<h2>Power and energy</h2>");
    EXPECT_HAS(ups.body, "Output now: <strong>300 W</strong> <span class=\"muted\">(estimated: 30.0 % load of 1000 W "
                         "nominal power)</span>");
    // The page keeps three decimals, so the 0.15 of the JSON reads 0.150 here.
    EXPECT_HAS(ups.body, "<td class=\"num\" data-label=\"Last 30 days\">0.150 kWh <span class=\"muted\">(partial)"
                         "</span></td>");
    EXPECT_HAS(ups.body, "A partial figure leaves out time");
    // Nothing to say of a UPS that rates nothing.
    EXPECT_LACKS(run(OHMSENTRY_STATUS_CGI, "host=" + address_[unrated]).body, "Power and energy");

    fleet_page overview = run(OHMSENTRY_STATUS_CGI, "");
    EXPECT_HAS(overview.body, "30.0 % <span class=\"muted\">\xC2\xB7 300 W</span>");
    // The load of the unrated UPS stands alone in its cell, with no watts after it.
    EXPECT_LACKS(overview.body, "40.0 % <span");
    // The host that fell silent draws no known power now.
    EXPECT_HAS(overview.body, "Output power in all: <strong>300 W</strong> <span class=\"muted\">(estimated from load "
                              "and nominal power; 1 of 3 UPSes reports it)</span>");
    // With OHMSENTRY_PAGE_DIR set, the two pages are also saved there to be looked at. Unset or
    // empty, nothing is written.
    const char *dir = std::getenv("OHMSENTRY_PAGE_DIR");
    if (dir && *dir) {
        std::ofstream(std::string(dir) + "/energy-ups.html", std::ios::binary) << ups.body;
        std::ofstream(std::string(dir) + "/energy-overview.html", std::ios::binary) << overview.body;
    }
}

TEST_F(EnergyPages, TheMetricsGiveTheWattsAndTheRecordedEnergy)
{
    std::string scrape = run(OHMSENTRY_METRICS_CGI, "").body;
    const std::string of_rated = "{ups=\"" + address_[rated] + "\"} ";
    // The newline in front ties the match to the start of a line, so a comment line that mentions
    // the metric does not satisfy it.
    EXPECT_HAS(scrape, "\nups_output_watts" + of_rated + "300\n");
    EXPECT_HAS(scrape, "\nups_nominal_power_watts" + of_rated + "1000\n");
    EXPECT_HAS(scrape, "# TYPE ups_output_energy_watt_hours_total counter\n");
    EXPECT_HAS(scrape, "\nups_output_energy_watt_hours_total" + of_rated + "150\n");
    // 25 polls of 250 W for a minute are 104.1666... Wh. The text is cut to "104.166" and no line
    // end is asked for, so the test does not depend on how many further digits the program prints.
    EXPECT_HAS(scrape, "\nups_output_energy_watt_hours_total{ups=\"" + address_[fallen] + "\"} " +
                           std::to_string(25 * 250 / 60.0).substr(0, 7));
    // A series that is unknown is left out. The fallen host keeps its energy counter, which is
    // history, but loses its watts, which would be a statement about now.
    EXPECT_LACKS(scrape, "ups_output_energy_watt_hours_total{ups=\"" + address_[unrated] + "\"}");
    EXPECT_LACKS(scrape, "ups_output_watts{ups=\"" + address_[fallen] + "\"}");
}

// Without the recorder the watts are had live and the energy is unknown.
TEST(LiveEnergy, TheWattsComeFromEachReportAndTheEnergyIsUnknown)
{
    temp_dir dir;
    // 25 % of 865 W is 216.25 W, a value with a fraction, which shows where the programs round and
    // where they do not.
    test_peer rated_ups{serve_text(report_of("25.0", "865"))};
    test_peer other_ups{serve_text(report_of("50.0", "1500"))};
    test_peer unrated_ups{serve_text(report_of("40.0", nullptr))};
    std::ofstream(dir.file("hosts.conf")) << "MONITOR " << rated_ups.address() << "\nMONITOR " << other_ups.address()
                                          << "\nMONITOR " << unrated_ups.address() << "\n";
    auto run = [&](const std::string &query) {
        cgi_result r = run_cgi_process(OHMSENTRY_STATUS_CGI,
                                       {"QUERY_STRING=" + query, "SCRIPT_NAME=/cgi-bin/status.cgi",
                                        "OHMSENTRY_CONFDIR=" + dir.path(), "OHMSENTRY_TIMEOUT=2",
                                        "OHMSENTRY_DATABASE=off", "TZ=UTC"});
        EXPECT_EQ(r.exit_status, 0) << query;
        return page_of(r);
    };
    // 216.25 W and 750 W.
    fleet_page overview = run("");
    // The sum is rounded once, at the end: 216.25 + 750 = 966.25 gives 966. The third UPS has no
    // nominal power and is left out of both the sum and the count.
    EXPECT_HAS(overview.body, "Output power in all: <strong>966 W</strong> <span class=\"muted\">(estimated from load "
                              "and nominal power; 2 of 3 UPSes report it)</span>");
    EXPECT_HAS(overview.body, "25.0 % <span class=\"muted\">\xC2\xB7 216 W</span>");
    auto doc = json_paths(run(std::string("host=") + rated_ups.address() + "&format=json").body);
    // The JSON gives the watts unrounded, where the pages say 216.
    EXPECT_EQ(doc["$.energy.watts"], "216.25");
    EXPECT_EQ(doc["$.energy.today_kwh"], "null");
    EXPECT_EQ(doc["$.energy.partial"], "true");
    // The page has the watts and no figures it cannot have.
    fleet_page ups = run(std::string("host=") + rated_ups.address());
    EXPECT_HAS(ups.body, "Output now: <strong>216 W</strong>");
    EXPECT_LACKS(ups.body, "kWh");
}

} // namespace
