// scripted-batteries: records the battery fleet (scripted_batteries.h) into a
// database and writes its host list, for the shell tests and benchmarks.
//
//   scripted-batteries DATABASE CONFDIR HOST...      one host per role, in role order
//   scripted-batteries --year WEEKS DATABASE CONFDIR HOST...
//
// The host list (CONFDIR/hosts.conf) names each host, described by its role.
#include "scripted_batteries.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: scripted-batteries [--year WEEKS] DATABASE CONFDIR HOST...\n");
    return 2;
}

bool write_host_list(const std::string &confdir, const std::vector<std::string> &hosts, bool roles)
{
    std::string path = confdir + "/hosts.conf";
    std::FILE *list = std::fopen(path.c_str(), "w");
    if (!list)
        return false;
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (roles)
            std::fprintf(list, "MONITOR %s \"%s battery\"\n", hosts[i].c_str(), scripted_battery_expectations[i].name);
        else
            std::fprintf(list, "MONITOR %s \"UPS %zu\"\n", hosts[i].c_str(), i);
    }
    return std::fclose(list) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    int at = 1, weeks = 0;
    if (argc > 2 && std::strcmp(argv[1], "--year") == 0) {
        weeks = std::atoi(argv[2]);
        at = 3;
        if (weeks <= 0)
            return usage();
    }
    if (argc - at < 3)
        return usage();
    std::string database = argv[at], confdir = argv[at + 1];
    std::vector<std::string> hosts(argv + at + 2, argv + argc);
    if (weeks == 0 && hosts.size() != scripted_batteries_count) {
        std::fprintf(stderr, "scripted-batteries: one host per role, %d of them\n", scripted_batteries_count);
        return 2;
    }
    if (!write_host_list(confdir, hosts, weeks == 0)) {
        std::fprintf(stderr, "scripted-batteries: cannot write %s/hosts.conf\n", confdir.c_str());
        return 1;
    }
    std::string why;
    long long now = std::time(nullptr);
    bool ok = weeks == 0 ? record_scripted_batteries(database, hosts, now, &why)
                         : record_battery_year(database, hosts, weeks, now, &why);
    if (!ok) {
        std::fprintf(stderr, "scripted-batteries: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
