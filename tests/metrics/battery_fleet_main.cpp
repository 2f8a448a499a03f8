// battery-fleet DATABASE HOST...: records the scripted battery fleet into
// DATABASE, one HOST for each role in the order of battery_fleet.h, its
// last cycle an hour ago; for the tests that serve the batteries to a real
// Prometheus.
#include "battery_fleet.h"

#include <cstdio>
#include <ctime>

int main(int argc, char **argv)
{
    if (argc != 2 + battery_roles) {
        std::fprintf(stderr, "usage: battery-fleet DATABASE HOST... (%d hosts)\n", static_cast<int>(battery_roles));
        return 2;
    }
    std::string why = record_battery_fleet(argv[1], std::vector<std::string>(argv + 2, argv + argc),
                                           std::time(nullptr) - 3600);
    if (!why.empty()) {
        std::fprintf(stderr, "battery-fleet: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
