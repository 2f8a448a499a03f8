// A fleet of UPSes whose batteries are known, recorded through the
// recorder's own cycle over a synthetic clock: weeks of outages, each a
// poll every 10 s, whose charge and runtime estimate fall as the battery
// and its estimate would, so that the battery figures the recorder works
// out are known beforehand, and each battery has the verdict of a page.
// For the battery pages' tests, the browser check and the batteries
// benchmark.
#pragma once

#include <string>
#include <vector>

// The fleet's UPSes, in list order.
enum scripted_battery {
    scripted_good,       // 100 %: six outages, a self-test and short blips
    scripted_dated,      // 100 %, its battery date inside the recording
    scripted_weak,       // falls from 100 % to 60 % of its baseline
    scripted_watch,      // falls to 85 %
    scripted_overstated, // 100 %, but runs out 40 % sooner than it reports
    scripted_old,        // 100 %, its battery five years old
    scripted_unknown,    // a single qualifying outage, no battery date
    scripted_batteries_count,
};

// What the recorder must work out of each, and where the batteries page
// ranks it.
struct scripted_battery_expected {
    const char *name;     // the role, for messages and host names
    double health;        // NaN: unknown
    double accuracy;      // of the latest qualifying outage
    int qualifying;
    const char *basis;    // "battery date" or "recording"
    const char *rank;     // the batteries page's token
    bool trend_falls;     // a projected 80 % date
};
extern const scripted_battery_expected scripted_battery_expectations[scripted_batteries_count];

// Records the fleet for hosts (one name per role, in role order) into the
// database at path, its last cycle at now (interval 60 s, so that the
// pages find it fresh); false with the reason in why.
bool record_scripted_batteries(const std::string &path, const std::vector<std::string> &hosts, long long now,
                          std::string *why);

// A larger fleet for measuring: every host of hosts with two outages a week
// for weeks weeks up to now, every fourth of them a self-test, each host's
// health falling at its own pace.  False with the reason in why.
bool record_battery_year(const std::string &path, const std::vector<std::string> &hosts, int weeks,
                         long long now, std::string *why);
