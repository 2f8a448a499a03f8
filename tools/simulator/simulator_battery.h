// A simulated battery: a UPS on line for a while, then on battery for a
// while, over and over, whose charge and runtime estimate fall while it is
// on battery as a battery of a given health does under a given load, and
// whose estimate may overstate (or understate) what the battery holds.
//
// A new battery runs runtime_minutes at full load and (100 / load)^1.2
// times as long at a lighter load.  One of health h runs h times as long:
// its charge falls 1/h times as fast.  The runtime estimate (TIMELEFT) is
// what the charge left would last, divided by the accuracy a: it falls
// 1/a minutes per minute on battery, so minutes on battery / minutes the
// estimate fell = a.  Back on line the charge climbs back to full over the
// first half of the time on line.
//
// Health is judged against the battery's own first discharges, so the
// first SIMULATED_NEW_OUTAGES outages find the battery new and every later
// one at its health.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr int SIMULATED_NEW_OUTAGES = 3;
// The charge an outage may not take the battery below: the low-battery
// threshold of the samples (MBATTCHG).
inline constexpr double SIMULATED_LOWEST_CHARGE = 10.0;

struct simulated_battery {
    double health = 1.0;           // capacity left, of a new battery's
    double accuracy = 1.0;         // minutes on battery per minute TIMELEFT falls
    double load_percent = 40.0;    // LOADPCT, on line and on battery
    double runtime_minutes = 6.0;  // a new battery's, at full load
    double nominal_watts = 900.0;  // NOMPOWER
    char battery_date[11] = "";    // BATTDATE, YYYY-MM-DD; empty: the report's
    long long online_ms = 420000;  // on line before each outage
    long long onbatt_ms = 180000;  // each outage
};

struct simulated_reading {
    long long outage;       // the outage under way, or the next one, from 0
    bool on_battery;
    double charge_percent;  // BCHARGE
    double runtime_minutes; // TIMELEFT
};

// SETTING=VALUE,... into battery (settings not given keep their values);
// false with the reason in why (a setting and its range) when one is not
// valid, or an outage would take the charge below SIMULATED_LOWEST_CHARGE.
bool simulated_battery_parse(std::string_view settings, simulated_battery &battery, char *why, size_t why_size);
// What the battery reads elapsed_ms after the start, which is on line.
simulated_reading simulated_battery_at(const simulated_battery &battery, long long elapsed_ms);
// The report with its LOADPCT, BCHARGE, TIMELEFT, NOMPOWER and (when the
// battery has one) BATTDATE lines made those of the reading; a line the
// report lacks is added at its end.
void simulated_battery_report(const simulated_battery &battery, const simulated_reading &reading, std::string &report);
