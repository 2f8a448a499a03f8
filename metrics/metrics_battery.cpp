/*
 * Turns the battery judgements in the recorder's database into Prometheus gauges, in two passes
 * that share the module arrays. read_batteries loads the store's batteries in one call and lines
 * up batteries[i] and known[i] with reports[i]; write_figures then walks the table of figures and
 * prints one series per host that has a value. From a report only the host name is used. A store
 * failure ends the work between the passes, before the first sample.
 */
#include "metrics_battery.h"

#include "host_list.h"
#include "metrics_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The store holds the batteries of hosts no longer listed too; a listed
// host past this many is read on its own.
constexpr int FLEET_BATTERIES = 2 * HOST_LIST_MAX;

// Module storage, one scrape per process: far too much for the stack.
history_battery fleet[FLEET_BATTERIES];
history_battery batteries[HOST_LIST_MAX]; // the scrape's hosts', in its order
// False means batteries[i] was not filled for this host and must not be read.
bool known[HOST_LIST_MAX];

// fleet is by host name, as the store gives it.
const history_battery *find_in_fleet(int fleet_count, const char *host)
{
    const history_battery *begin = fleet, *end = fleet + fleet_count;
    // The search compares bytes with strcmp, so the store must sort its hosts the same way; under
    // another order a host that is present could be missed.
    const history_battery *at = std::lower_bound(
        begin, end, host, [](const history_battery &b, const char *name) { return std::strcmp(b.host, name) < 0; });
    // lower_bound gives the first name not less than host, which may be the end or another host,
    // so both are checked.
    return at != end && std::strcmp(at->host, host) == 0 ? at : nullptr;
}

int read_batteries(history_db *db, const status_report *reports, int count)
{
    int fleet_count = 0;
    int rc = history_batteries(db, fleet, FLEET_BATTERIES, &fleet_count);
    if (rc != HISTORY_OK)
        return rc;
    // A full array may have been cut short, so a miss proves nothing and the host is queried
    // singly. Below that size a miss means no battery, and no query is spent on it.
    bool full = fleet_count == FLEET_BATTERIES;
    for (int i = 0; i < count; ++i) {
        const history_battery *found = find_in_fleet(fleet_count, reports[i].host);
        known[i] = found != nullptr;
        if (found) {
            batteries[i] = *found;
        } else if (full) {
            rc = history_host_battery(db, reports[i].host, &batteries[i]);
            if (rc < 0)
                return rc;
            // Only 1 means a battery was read; 0 leaves the host without series and is no error.
            known[i] = rc == 1;
        }
    }
    return HISTORY_OK;
}

// A time of the store as a series: 0 is unknown (the projection alone may
// lie before the epoch, and is no less known for it).
double known_time(long long time)
{
    // NAN makes write_figures skip the sample, while a negative projection such as -86400 is
    // written as it stands.
    return time != 0 ? static_cast<double>(time) : NAN;
}

struct battery_figure {
    const char *name;
    const char *help;
    double (*value)(const history_battery &);
};

double health_of(const history_battery &b)
{
    return b.health_ratio;
}

double accuracy_of(const history_battery &b)
{
    return b.runtime_accuracy_ratio;
}

double latest_two_of(const history_battery &b)
{
    return b.latest_two_accuracy_ratio;
}

double qualifying_of(const history_battery &b)
{
    // A count of 0 is a value and is written, unlike an unknown ratio or time.
    return b.qualifying;
}

double replace_by_of(const history_battery &b)
{
    return known_time(b.replace_by);
}

double projected_of(const history_battery &b)
{
    return known_time(b.projected_80_percent);
}

constexpr battery_figure figures[] = {
    {"ups_battery_health_ratio",
     "The runtime the battery's latest 3 qualifying discharges imply at its reference load, over that of its "
     "first 3 (1: as when new; under 0.8: due for replacement); absent below 2 qualifying discharges.",
     health_of},
    {"ups_runtime_accuracy_ratio",
     "Minutes on battery over the minutes the UPS's runtime estimate (TIMELEFT) fell, in its latest qualifying "
     "discharge (1: the estimate is right; 0.6: it runs out 40 % sooner than it says).",
     accuracy_of},
    {"ups_runtime_accuracy_latest_two_max_ratio",
     "The higher runtime accuracy of the latest two qualifying discharges: under a mark only when both were; "
     "absent unless both are known.",
     latest_two_of},
    {"ups_battery_qualifying_discharges",
     "Discharges that judge the battery (2 minutes or more on battery at 10 % load or more, the charge 5 points "
     "down or more) since its battery date, or since recording began.",
     qualifying_of},
    {"ups_battery_replace_by_timestamp_seconds",
     "Unix time by which the battery is due for replacement: its battery date (BATTDATE) and its service life "
     "in thermal age.",
     replace_by_of},
    {"ups_battery_projected_80_percent_timestamp_seconds",
     "Unix time at which the trend of the battery's health reaches 0.8; absent without a trend, or when health "
     "does not fall.",
     projected_of},
};

void write_figures(FILE *out, const status_report *reports, int count)
{
    // Figures are the outer loop because the text format wants all samples of a family together.
    for (const battery_figure &f : figures) {
        metric_family family{f.name, "gauge", f.help, false};
        for (int i = 0; i < count; ++i) {
            double value = known[i] ? f.value(batteries[i]) : NAN;
            if (std::isnan(value))
                continue;
            metric_label host{"ups", reports[i].host};
            metric_put_sample(out, family, &host, 1, value);
        }
    }
}

} // namespace

int write_battery_metrics(FILE *out, history_db *db, const status_report *reports, int count)
{
    // Both passes index arrays of HOST_LIST_MAX entries, so one clamp here covers them; reports
    // past it get no series.
    count = std::min(count, HOST_LIST_MAX);
    int rc = read_batteries(db, reports, count);
    if (rc != HISTORY_OK)
        return rc;
    write_figures(out, reports, count);
    return HISTORY_OK;
}
