// The simulated battery's arithmetic and the report lines it rewrites.
#include "simulator_battery.h"

#include "plain_text.h"
#include "simulator_scenarios.h"
#include "status_report.h"
#include "text_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Runtime falls as load^-1.2 (a lead-acid battery's law).
constexpr double LOAD_EXPONENT = 1.2;

// One row of the table below. The range is closed at both ends, and the member pointer lets
// set_number store into whichever field the row picks.
struct number_setting {
    const char *name;
    double low, high;
    double simulated_battery::*field;
};
// A row is all set_one needs to accept another double. The lower bounds also keep health,
// accuracy, load and runtime above zero, which matters because the formulas below divide by them
// or by their product.
const number_setting number_settings[] = {
    {"health", 0.1, 1, &simulated_battery::health},
    {"accuracy", 0.1, 10, &simulated_battery::accuracy},
    {"load", 1, 100, &simulated_battery::load_percent},
    {"runtime", 0.5, 600, &simulated_battery::runtime_minutes},
    {"nompower", 1, 100000, &simulated_battery::nominal_watts},
};

// Minutes a full battery of health lasts at the battery's load.
double full_minutes(const simulated_battery &b, double health)
{
    // With the defaults, 6 minutes at 40 % load become 6 * 2.5^1.2, about 18.0 minutes; health 0.5
    // halves that to about 9.0.
    return health * b.runtime_minutes * std::pow(100.0 / b.load_percent, LOAD_EXPONENT);
}

double health_of_outage(const simulated_battery &b, long long outage)
{
    // Outages count from 0, so 0, 1 and 2 run at full health and outage 3 is the first at
    // b.health.
    return outage < SIMULATED_NEW_OUTAGES ? 1.0 : b.health;
}

// Charge points a whole outage takes from a battery of health.
double outage_drop(const simulated_battery &b, double health)
{
    // The default outage of 3 minutes out of about 18.0 takes some 16.7 points. The cap keeps an
    // outage longer than the battery lasts from taking more than it holds.
    return std::min(100.0, 100.0 * static_cast<double>(b.onbatt_ms) / 60000.0 / full_minutes(b, health));
}

bool set_number(const number_setting &s, const char *value, simulated_battery &b, char *why, size_t why_size)
{
    double number = 0;
    if (!parse_plain_decimal(value, &number) || number < s.low || number > s.high) {
        std::snprintf(why, why_size, "%s is %g to %g", s.name, s.low, s.high);
        return false;
    }
    b.*s.field = number;
    return true;
}

// One SETTING=VALUE; false with why when it is not one.
bool set_one(std::string_view item, simulated_battery &b, char *why, size_t why_size)
{
    size_t equals = item.find('=');
    std::string_view name = item.substr(0, equals);
    char value[32];
    std::string_view text = equals != std::string_view::npos ? item.substr(equals + 1) : std::string_view();
    // At most 31 characters fit beside the terminator. A longer value is refused, because a number
    // cut short could still parse as a different one.
    if (equals == std::string_view::npos || text.size() >= sizeof value) {
        std::snprintf(why, why_size, "not SETTING=VALUE: '%.*s'", static_cast<int>(item.size()), item.data());
        return false;
    }
    copy_cut(value, sizeof value, text);
    for (const number_setting &s : number_settings)
        if (name == s.name)
            return set_number(s, value, b, why, why_size);
    if (name == "online" || name == "onbatt") {
        long long &ms = name == "online" ? b.online_ms : b.onbatt_ms;
        // A failed parse leaves -1 in the field; simulated_battery_parse then drops the copy it
        // was written to.
        if ((ms = parse_seconds(value)) < 0)
            std::snprintf(why, why_size, "%s is 0.1 to 86400 seconds", name == "online" ? "online" : "onbatt");
        return ms >= 0;
    }
    long long day = 0;
    // The day's seconds are not used: the call only checks the form, and the text is stored as
    // given. A bad date falls through to the message below.
    if (name == "battdate" && report_day_seconds(value, &day)) {
        copy_cut(b.battery_date, sizeof b.battery_date, text);
        return true;
    }
    if (name == "battdate")
        std::snprintf(why, why_size, "battdate is a day, YYYY-MM-DD");
    else
        std::snprintf(why, why_size, "unknown setting '%.*s'", static_cast<int>(name.size()), name.data());
    return false;
}

// The report's line of key, as "KEY      : value", made value.
void set_line(std::string &report, const char *key, const char *value)
{
    char line[128];
    std::snprintf(line, sizeof line, "%-8s : %s", key, value);
    std::string_view name = key;
    for (size_t at = 0; at < report.size();) {
        size_t end = std::min(report.find('\n', at), report.size());
        std::string_view text(report.data() + at, end - at);
        // Only blanks may stand between the key and the colon, so a longer key that merely begins
        // with this one does not match.
        if (text.starts_with(name) && trim_blanks(text.substr(name.size())).starts_with(':')) {
            report.replace(at, end - at, line);
            return;
        }
        at = end + 1;
    }
    // The key was not found. An unterminated last line is closed first, or the new line would run
    // on from it.
    if (!report.empty() && report.back() != '\n')
        report.push_back('\n');
    report.append(line).push_back('\n');
}

} // namespace

bool simulated_battery_parse(std::string_view settings, simulated_battery &battery, char *why, size_t why_size)
{
    // Settings go into a copy, so a bad item leaves the caller's battery as it was. A setting
    // given twice keeps its last value.
    simulated_battery b = battery;
    while (!settings.empty()) {
        size_t comma = settings.find(',');
        if (!set_one(settings.substr(0, comma), b, why, why_size))
            return false;
        settings = comma == std::string_view::npos ? std::string_view() : settings.substr(comma + 1);
    }
    // Checked only after the last item, since the drop depends on several settings that may come
    // in any order. The aged battery is the worst case, as health is at most 1.
    double left = 100.0 - outage_drop(b, b.health);
    if (left < SIMULATED_LOWEST_CHARGE) {
        // The defaults give 0.9 * 18.0 minutes, about 972 s after rounding down; rounding up could
        // name a time that is itself refused.
        double longest = (100.0 - SIMULATED_LOWEST_CHARGE) / 100.0 * full_minutes(b, b.health) * 60.0;
        std::snprintf(why, why_size, "an outage of %g s runs the battery down (at most %.0f s at this health and load)",
                      static_cast<double>(b.onbatt_ms) / 1000.0, std::floor(longest));
        return false;
    }
    battery = b;
    return true;
}

simulated_reading simulated_battery_at(const simulated_battery &b, long long elapsed_ms)
{
    long long period = b.online_ms + b.onbatt_ms;
    // With the defaults, 500000 ms is cycle 0 at offset 500000, so 80 s into its outage, and the
    // charge is about 92.6.
    long long cycle = elapsed_ms / period, offset = elapsed_ms % period;
    double health = health_of_outage(b, cycle);
    simulated_reading r{cycle, offset >= b.online_ms, 100.0, 0.0};
    if (r.on_battery) {
        double minutes = static_cast<double>(offset - b.online_ms) / 60000.0;
        r.charge_percent = std::max(0.0, 100.0 - 100.0 * minutes / full_minutes(b, health));
    } else if (cycle > 0) {
        // Recharging from the outage before, linearly over half the time on line.
        double still = 1.0 - static_cast<double>(offset) / (static_cast<double>(b.online_ms) / 2.0);
        // The drop is that of the previous outage, at its own health, so the charge carries on
        // from where that outage ended. At 105 s of the default 420 s on line, half the drop is
        // still missing; from 210 s on the charge is 100.
        r.charge_percent = 100.0 - outage_drop(b, health_of_outage(b, cycle - 1)) * std::max(0.0, still);
    }
    // This uses the health of the coming outage, so the estimate already reflects the aged battery
    // on line before outage 3. An accuracy of 0.5 doubles the figure.
    r.runtime_minutes = r.charge_percent / 100.0 * full_minutes(b, health) / b.accuracy;
    return r;
}

void simulated_battery_report(const simulated_battery &b, const simulated_reading &r, std::string &report)
{
    char value[64];
    std::snprintf(value, sizeof value, "%.1f Percent", b.load_percent);
    set_line(report, "LOADPCT", value);
    std::snprintf(value, sizeof value, "%.1f Percent", r.charge_percent);
    set_line(report, "BCHARGE", value);
    std::snprintf(value, sizeof value, "%.1f Minutes", r.runtime_minutes);
    set_line(report, "TIMELEFT", value);
    std::snprintf(value, sizeof value, "%.0f Watts", b.nominal_watts);
    set_line(report, "NOMPOWER", value);
    // With no date set, the report's own BATTDATE line stays as it is.
    if (b.battery_date[0] != '\0')
        set_line(report, "BATTDATE", b.battery_date);
}
