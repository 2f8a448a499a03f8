// A fleet whose batteries the recorder has judged: scripted discharges
// over three weeks, recorded through the recorder's own cycle into a
// database of the caller's choosing.  Each role is one kind of battery the
// metrics must tell apart, from known to unknown.
#pragma once

#include <string>
#include <vector>

enum battery_role {
    steady,        // three discharges over 16 days, its runtime as at first
    weak,          // two as at first, then two at half the runtime, its
                   // estimate falling twice as fast as the time passed
    one_low,       // its latest estimate fell twice as fast; no battery date
    flat_estimate, // two discharges, its estimate never falling
    single,        // one discharge: no health yet
    blip,          // 30 seconds on battery, which judges nothing
    never,         // never on battery
    battery_roles
};

// Records the fleet into path, hosts[role] naming each role's host, its
// last cycle at end (every host on line power then).  Empty, or why not.
std::string record_battery_fleet(const std::string &path, const std::vector<std::string> &hosts, long long end);
