// The simulator's battery scenario as the recorder sees it: a fleet of
// simulated batteries recorded over a synthetic clock, polled as the
// recorder polls, stores the health and runtime accuracy each was given;
// and the settings that are not a battery are refused with the reason.
#include "recorder_cycle.h"
#include "simulator_battery.h"
#include "simulator_scenarios.h"

#include "history_support.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A Tuesday noon, UTC: after the samples' BATTDATE.
constexpr long long T = 1793880000;
constexpr int INTERVAL = 10;

TEST(SimulatedBattery, TheRecorderStoresTheHealthAndAccuracyItWasGiven)
{
    struct {
        const char *host;
        std::string settings;
        double health, accuracy;
    } fleet[] = {
        {"good", "", 1.0, 1.0},
        {"weak", "health=0.6", 0.6, 1.0},
        {"overstating", "accuracy=0.6", 1.0, 0.6},
        {"light-and-tired", "health=0.8,accuracy=1.3,load=25,runtime=12", 0.8, 1.3},
    };
    scenario_files files{OHMSENTRY_SAMPLE_DIR, nullptr, nullptr, nullptr};
    ASSERT_TRUE(scenario_set_files(files));
    std::vector<host_entry> hosts;
    std::vector<scenario> scenarios(std::size(fleet));
    for (size_t i = 0; i < std::size(fleet); ++i) {
        // Ten minutes on battery every quarter of an hour.
        std::string name = "battery:online=300,onbatt=600,runtime=20";
        if (!fleet[i].settings.empty())
            name += "," + fleet[i].settings;
        ASSERT_TRUE(scenario_parse(name.c_str(), scenarios[i])) << name;
        host_entry entry{};
        std::snprintf(entry.host, sizeof entry.host, "%s", fleet[i].host);
        hosts.push_back(entry);
    }
    scenarios_start(0, T);

    temp_dir dir;
    const std::string path = dir.file("history.db");
    char why[512];
    ASSERT_EQ(recorder_open(path.c_str(), why, sizeof why), 0) << why;
    // Six outages: three of the battery new (the baseline), three at its health.
    const long long end_ms = 6 * 900 * 1000 + INTERVAL * 1000;
    for (long long ms = 0; ms <= end_ms; ms += INTERVAL * 1000) {
        std::vector<status_report> reports;
        for (size_t i = 0; i < hosts.size(); ++i) {
            std::string text;
            ASSERT_TRUE(scenario_answer(scenarios[i], "status", ms, text));
            reports.push_back(*answered(hosts[i].host, text));
        }
        recorder_event events[16];
        int count = 0;
        ASSERT_EQ(recorder_write_cycle(hosts.data(), static_cast<int>(hosts.size()), reports.data(), nullptr,
                                       T + ms / 1000, INTERVAL, 0, events, 16, &count, why, sizeof why),
                  RECORDER_CYCLE_WRITTEN)
            << why;
    }
    recorder_close();

    history_handle reader = open_history(path, HISTORY_READ);
    for (const auto &ups : fleet) {
        SCOPED_TRACE(ups.host);
        history_battery battery;
        ASSERT_EQ(history_host_battery(reader.get(), ups.host, &battery), 1);
        EXPECT_EQ(battery.qualifying, 6);
        EXPECT_STREQ(battery.basis, "recording");
        EXPECT_NEAR(battery.health_ratio, ups.health, ups.health * 0.05);
        EXPECT_NEAR(battery.runtime_accuracy_ratio, ups.accuracy, ups.accuracy * 0.05);
    }
}

// Before the fourth outage the battery is new; what it reports falls as
// the model says, and recharges on line.
TEST(SimulatedBattery, ChargeAndEstimateFallAsTheHealthAndAccuracySay)
{
    simulated_battery b;
    char why[160];
    // 60 minutes at full load when new, 30 at health 0.5; the estimate twice that.
    ASSERT_TRUE(simulated_battery_parse("health=0.5,accuracy=0.5,load=100,runtime=60,online=60,onbatt=600", b, why,
                                        sizeof why))
        << why;
    const long long period = 660000;
    struct {
        long long ms;
        bool on_battery;
        double charge, runtime;
    } cases[] = {
        {0, false, 100, 120},                     // new, on line
        {60000 + 300000, true, 91.667, 110},      // 5 minutes into the first outage
        {period, false, 100 - 16.667, 100},       // back on line, recharging
        {period + 30000, false, 100, 120},        // full again halfway
        {3 * period + 60000 + 300000, true, 83.333, 50}, // the fourth outage: at health 0.5
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        simulated_reading r = simulated_battery_at(b, c.ms);
        EXPECT_EQ(r.on_battery, c.on_battery);
        EXPECT_NEAR(r.charge_percent, c.charge, 0.01);
        EXPECT_NEAR(r.runtime_minutes, c.runtime, 0.01);
    }
    std::string report = "STATUS   : ONBATT\nLOADPCT  : 25.0 Percent\nBCHARGE  : 84.0 Percent\n";
    std::snprintf(b.battery_date, sizeof b.battery_date, "2025-06-01");
    simulated_battery_report(b, simulated_battery_at(b, 60000 + 300000), report);
    EXPECT_EQ(report, "STATUS   : ONBATT\nLOADPCT  : 100.0 Percent\nBCHARGE  : 91.7 Percent\n"
                      "TIMELEFT : 110.0 Minutes\nNOMPOWER : 900 Watts\nBATTDATE : 2025-06-01\n");
}

TEST(SimulatedBattery, SettingsThatAreNoBatteryAreRefused)
{
    struct {
        const char *settings, *why;
    } cases[] = {
        {"health=1.5", "health is 0.1 to 1"},
        {"health=+0.5", "health is 0.1 to 1"},
        {"accuracy=0", "accuracy is 0.1 to 10"},
        {"load=0.5", "load is 1 to 100"},
        {"health", "not SETTING=VALUE: 'health'"},
        {"colour=red", "unknown setting 'colour'"},
        {"battdate=2025-13-01", "battdate is a day, YYYY-MM-DD"},
        {"onbatt=0", "onbatt is 0.1 to 86400 seconds"},
        // 18 minutes at 40 % when new, 9 at health 0.5: 10 minutes run it down.
        {"health=0.5,onbatt=600", "an outage of 600 s runs the battery down (at most 486 s at this health and load)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        simulated_battery b;
        char why[160] = "";
        EXPECT_FALSE(simulated_battery_parse(c.settings, b, why, sizeof why));
        EXPECT_STREQ(why, c.why);
    }
}

} // namespace
