// The battery fleet: outages played through recorder_write_cycle, every
// host polled at every cycle.  An outage is POLLS polls 10 s apart on
// battery and one back on line, so it lasts POLLS * 10 s (5 minutes); the
// charge falls by 10 points / health and the runtime estimate by 1 minute /
// accuracy every minute of it, which is what makes its implied full
// runtime 50 minutes * health at the reference load and its runtime
// accuracy that accuracy.
#include "scripted_batteries.h"

#include "recorder_cycle.h"
#include "status_report.h"
#include "text_helpers.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

namespace {

constexpr long long DAY = 86400;
constexpr int STEP = 10;  // seconds between the polls of a discharge
constexpr int POLLS = 30; // on battery, then one on line
constexpr double LOAD = 40;
constexpr double FULL_RUNTIME = 50; // TIMELEFT at full charge, minutes

// What a host does at one event.
struct battery_event {
    enum kind_type { none, outage, selftest, blip, low_load } kind = none;
    double health = 1;
    double accuracy = 1;
};

// One report; battery_date empty for a UPS that reports none.
std::string report(const char *status, double load, double charge, double runtime, const char *lastxfer,
                   const char *selftest, const std::string &battery_date)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "STATUS   : %s\nLOADPCT  : %.1f Percent\nBCHARGE  : %.2f Percent\nTIMELEFT : %.2f Minutes\n"
                  "BATTV    : %.1f Volts\nITEMP    : 25.0 C\nLASTXFER : %s\nSELFTEST : %s\n",
                  status, load, charge, runtime, 27.0 - (100 - charge) / 20, lastxfer, selftest);
    std::string out = text;
    if (!battery_date.empty())
        out += "BATTDATE : " + battery_date + "\n";
    return out;
}

std::string day_text(long long time)
{
    std::time_t t = static_cast<std::time_t>(time);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// The report of a host at poll i (0 to POLLS) of an event.
std::string report_at(const battery_event &e, int i, const std::string &battery_date)
{
    const char *line = "Low line voltage";
    if (e.kind == battery_event::none || i == POLLS)
        return report("ONLINE", LOAD, e.kind == battery_event::none ? 100 : 100 - 10 / e.health, FULL_RUNTIME, line,
                      e.kind == battery_event::selftest ? "OK" : "NO", battery_date);
    // The charge and the estimate fall with the time since the mains went,
    // all the way to the poll that finds them back.
    double share = static_cast<double>(i) / POLLS;
    double drop = 10 / e.health * share;
    double fell = POLLS * STEP / 60.0 / e.accuracy * share;
    switch (e.kind) {
    case battery_event::selftest:
        // Twenty seconds on battery, well inside the test limit.
        if (i >= 2)
            return report("ONLINE", LOAD, 98, FULL_RUNTIME, "Automatic or explicit self test", "OK", battery_date);
        return report("ONBATT", LOAD, 100 - i, FULL_RUNTIME - i, "Automatic or explicit self test", "IP",
                      battery_date);
    case battery_event::blip:
        // A minute on battery, its charge falling fast all the same.
        if (i >= 6)
            return report("ONLINE", LOAD, 88, FULL_RUNTIME, line, "NO", battery_date);
        return report("ONBATT", LOAD, 100 - 2 * i, FULL_RUNTIME - i, line, "NO", battery_date);
    case battery_event::low_load:
        return report("ONBATT", 5, 100 - drop, FULL_RUNTIME - fell, line, "NO", battery_date);
    default:
        return report("ONBATT", LOAD, 100 - drop, FULL_RUNTIME - fell, line, "NO", battery_date);
    }
}

struct recording {
    std::vector<host_entry> hosts;
    std::vector<std::string> battery_dates;
    std::string why;
};

bool cycle(recording &r, const std::vector<std::string> &texts, long long time, int interval)
{
    std::vector<status_report> reports(r.hosts.size());
    for (size_t h = 0; h < r.hosts.size(); ++h) {
        status_report_init(&reports[h], r.hosts[h].host);
        copy_cut(reports[h].text, sizeof reports[h].text, texts[h]);
        reports[h].len = static_cast<int>(std::strlen(reports[h].text));
    }
    recorder_event events[64];
    int count = 0;
    char why[512] = "";
    int rc = recorder_write_cycle(r.hosts.data(), static_cast<int>(r.hosts.size()), reports.data(), nullptr, time,
                                  interval, 0, events, 64, &count, why, sizeof why);
    if (rc == RECORDER_CYCLE_WRITTEN)
        return true;
    r.why = why;
    return false;
}

// Every host's event of one occasion, played from start.
bool play(recording &r, long long start, const std::function<battery_event(size_t host)> &event_of)
{
    std::vector<battery_event> events(r.hosts.size());
    for (size_t h = 0; h < r.hosts.size(); ++h)
        events[h] = event_of(h);
    for (int i = 0; i <= POLLS; ++i) {
        std::vector<std::string> texts;
        for (size_t h = 0; h < r.hosts.size(); ++h)
            texts.push_back(report_at(events[h], i, r.battery_dates[h]));
        if (!cycle(r, texts, start + static_cast<long long>(i) * STEP, STEP))
            return false;
    }
    return true;
}

bool begin(recording &r, const std::string &path, const std::vector<std::string> &hosts,
           std::vector<std::string> battery_dates)
{
    char why[512] = "";
    if (recorder_open(path.c_str(), why, sizeof why) != 0) {
        r.why = why;
        return false;
    }
    for (const std::string &name : hosts) {
        host_entry entry{};
        copy_cut(entry.host, sizeof entry.host, name);
        r.hosts.push_back(entry);
    }
    r.battery_dates = std::move(battery_dates);
    return true;
}

// The last cycle at now, every host on line, at the interval the pages
// judge freshness by.
bool finish(recording &r, long long now)
{
    std::vector<std::string> texts;
    for (size_t h = 0; h < r.hosts.size(); ++h)
        texts.push_back(report_at({}, 0, r.battery_dates[h]));
    bool ok = cycle(r, texts, now - 60, 60) && cycle(r, texts, now, 60);
    recorder_close();
    return ok;
}

bool failed(recording &r, std::string *why)
{
    recorder_close();
    *why = r.why;
    return false;
}

} // namespace

const scripted_battery_expected scripted_battery_expectations[scripted_batteries_count] = {
    {"good", 1.0, 1.0, 6, "recording", "good", false},
    {"dated", 1.0, 1.0, 6, "battery date", "good", false},
    {"weak", 0.6, 1.0, 6, "recording", "weak", true},
    {"watch", 0.85, 1.0, 6, "recording", "watch", true},
    {"overstated", 1.0, 0.6, 6, "recording", "weak", false},
    {"old", 1.0, 1.0, 6, "recording", "replace", false},
    {"unknown", NAN, 1.0, 1, "recording", "unknown", false},
};

bool record_scripted_batteries(const std::string &path, const std::vector<std::string> &hosts, long long now,
                          std::string *why)
{
    // Ten weeks back, at an hour past a UTC midnight, so that a battery
    // date of the next day lies inside the recording; the last event ends
    // a week and a half before now.
    long long start = (now - 70 * DAY) / DAY * DAY + 3600;
    std::vector<std::string> dates(scripted_batteries_count, day_text(start - 2 * 365 * DAY));
    dates[scripted_dated] = day_text(start + DAY);
    dates[scripted_old] = day_text(start - 5 * 365 * DAY);
    dates[scripted_unknown] = "";
    recording r;
    if (!begin(r, path, hosts, dates) || !play(r, start, [](size_t) { return battery_event{}; }))
        return failed(r, why);
    // Six outages a week apart from day 2, then a self-test and two that
    // never qualify.
    for (int k = 0; k < 9; ++k) {
        long long at = start + (2 + 7 * k) * DAY;
        bool ok = play(r, at, [k](size_t h) {
            battery_event e;
            if (k >= 6) {
                if (h == scripted_good)
                    e.kind = k == 6 ? battery_event::selftest : k == 7 ? battery_event::blip : battery_event::low_load;
                return e;
            }
            if (h == scripted_unknown && k != 5)
                return e;
            e.kind = battery_event::outage;
            if (h == scripted_weak && k >= 3)
                e.health = 0.6;
            if (h == scripted_watch && k >= 3)
                e.health = 0.85;
            if (h == scripted_overstated)
                e.accuracy = 0.6;
            return e;
        });
        if (!ok)
            return failed(r, why);
    }
    return finish(r, now) || failed(r, why);
}

bool record_battery_year(const std::string &path, const std::vector<std::string> &hosts, int weeks,
                         long long now, std::string *why)
{
    long long start = now - static_cast<long long>(weeks) * 7 * DAY - DAY;
    std::vector<std::string> dates(hosts.size(), day_text(start - 365 * DAY));
    recording r;
    if (!begin(r, path, hosts, dates))
        return failed(r, why);
    for (int k = 0; k < 2 * weeks; ++k) {
        long long at = start + k * 7 * DAY / 2;
        // Every host's health falls a little with each outage, each host
        // at its own pace; every other outage is a self-test.
        bool ok = play(r, at, [k, weeks](size_t h) {
            battery_event e;
            e.kind = k % 4 == 3 ? battery_event::selftest : battery_event::outage;
            e.health = 1 - 0.4 * static_cast<double>(k) / (2 * weeks) * static_cast<double>(h % 8) / 7;
            e.accuracy = h % 5 == 0 ? 0.7 : 1;
            return e;
        });
        if (!ok)
            return failed(r, why);
    }
    return finish(r, now) || failed(r, why);
}
