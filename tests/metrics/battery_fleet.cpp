/*
 * Plays a fixed script of battery discharges for a small fleet and has the recorder store them.
 * record_battery_fleet opens the database and, for each scripted day, steps through a short window
 * of polls: report_of turns the script into status text, and write_cycle hands the whole fleet to
 * the recorder as one cycle. Scripts, hosts and texts share the role as their index, and the first
 * failure stops further cycles.
 */
#include "battery_fleet.h"

#include "history_support.h"
#include "recorder_cycle.h"

#include <cstdio>
#include <memory>

namespace {

constexpr int INTERVAL = 10;
constexpr long long DAY = 86400;
constexpr int DISCHARGE_POLLS = 18; // 3 minutes on battery, 17 polls of falling charge

struct discharge {
    int day;
    int polls;
    double drain;    // charge points a poll
    double accuracy; // time on battery over the estimate's fall; 0: it never falls
};

struct script {
    std::vector<discharge> discharges;
    bool battery_date;
};

// Indexed by battery_role, so the entries must stand in the order of the enum.
const script scripts[battery_roles] = {
    /* steady */ {{{0, DISCHARGE_POLLS, 1, 1}, {1, DISCHARGE_POLLS, 1, 1}, {16, DISCHARGE_POLLS, 1, 1}}, true},
    /* weak */
    {{{0, DISCHARGE_POLLS, 1, 1}, {1, DISCHARGE_POLLS, 1, 1}, {8, DISCHARGE_POLLS, 2, 0.5},
      {16, DISCHARGE_POLLS, 2, 0.5}},
     true},
    /* one_low */ {{{0, DISCHARGE_POLLS, 1, 1}, {1, DISCHARGE_POLLS, 1, 0.5}}, false},
    /* flat_estimate */ {{{0, DISCHARGE_POLLS, 1, 0}, {1, DISCHARGE_POLLS, 1, 0}}, true},
    /* single */ {{{0, DISCHARGE_POLLS, 1, 0.9}}, true},
    /* blip */ {{{0, 3, 1, 1}}, true},
    /* never */ {{}, true},
};

// Has to hold each day the scripts use: a discharge on a day left out here would not be played.
const int DAYS[] = {0, 1, 8, 16};

// What the role's UPS reports at poll k of the day's window (k 0 on line
// power, its discharge from k 1).
std::string report_of(const script &s, int day, int k)
{
    const discharge *d = nullptr;
    for (const discharge &each : s.discharges)
        if (each.day == day)
            d = &each;
    int i = k - 1; // polls into the discharge
    bool on_battery = d != nullptr && i >= 0 && i < d->polls;
    double charge = 100, runtime = 30;
    // At the first poll on battery i is 0, so charge and estimate are still full. For weak on day
    // 8 (drain 2, accuracy 0.5) the last poll has i = 17: charge 100 - 34 = 66, runtime 30 - 170 /
    // 60 / 0.5 = 24.33 minutes.
    if (on_battery) {
        charge -= d->drain * i;
        // The estimate falls a minute over the accuracy every minute on
        // battery.
        if (d->accuracy > 0)
            runtime -= i * INTERVAL / 60.0 / d->accuracy;
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "STATUS   : %s\nLOADPCT  : 40.0 Percent\nBCHARGE  : %.1f Percent\nTIMELEFT : %.2f Minutes\n"
                  "ITEMP    : 30.0 C\nLASTXFER : Low line voltage\n%s",
                  on_battery ? "ONBATT" : "ONLINE", charge, runtime,
                  s.battery_date ? "BATTDATE : 2026-06-01\n" : "");
    return text;
}

std::string write_cycle(const std::vector<host_entry> &hosts, const std::vector<std::string> &texts, long long now)
{
    std::vector<std::unique_ptr<status_report>> polls;
    std::vector<status_report> reports;
    for (size_t h = 0; h < hosts.size(); ++h) {
        polls.push_back(answered(hosts[h].host, texts[h]));
        reports.push_back(*polls.back());
    }
    char why[512] = "";
    recorder_event events[32];
    int count = 0;
    int written = recorder_write_cycle(hosts.data(), static_cast<int>(hosts.size()), reports.data(), nullptr, now,
                                       INTERVAL, 0, events, static_cast<int>(std::size(events)), &count, why,
                                       sizeof why);
    return written < 0 ? why : "";
}

} // namespace

std::string record_battery_fleet(const std::string &path, const std::vector<std::string> &hosts, long long end)
{
    if (hosts.size() != battery_roles)
        return "one host for each role";
    char why[512];
    if (recorder_open(path.c_str(), why, sizeof why) != 0)
        return why;
    std::vector<host_entry> entries(battery_roles);
    for (size_t h = 0; h < entries.size(); ++h)
        std::snprintf(entries[h].host, sizeof entries[h].host, "%s", hosts[h].c_str());
    long long start = end - 20 * DAY;
    std::string failed;
    std::vector<std::string> texts(battery_roles);
    for (int day : DAYS) {
        // One poll on line power, 18 on battery at most, and k = 19 back on line power, so that a
        // full discharge has both its start and its end recorded.
        for (int k = 0; k <= DISCHARGE_POLLS + 1 && failed.empty(); ++k) {
            for (int h = 0; h < battery_roles; ++h)
                texts[static_cast<size_t>(h)] = report_of(scripts[h], day, k);
            failed = write_cycle(entries, texts, start + day * DAY + k * INTERVAL);
        }
    }
    // No discharge has day -1, so this last report is on line power for each role.
    for (int h = 0; h < battery_roles && failed.empty(); ++h)
        texts[static_cast<size_t>(h)] = report_of(scripts[h], -1, 0);
    if (failed.empty())
        failed = write_cycle(entries, texts, end);
    recorder_close();
    return failed;
}
