#include "web_time.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

bool local_time(long long time, std::tm *parts)
{
    std::time_t t = static_cast<std::time_t>(time);
    return localtime_r(&t, parts) != nullptr;
}

// What strftime left: its text, or an empty one when it did not fit (or
// there was no time to write).  Each caller passes its format as a literal
// so that the compiler checks it.
void keep_or_clear(char *text, size_t size, size_t written)
{
    // strftime returns 0 when the result does not fit and leaves the buffer's contents
    // unspecified, so they cannot be used as a string.
    if (size > 0 && written == 0)
        text[0] = '\0';
}

// Whether time is of the local day of now; false when either has no
// local time.
bool of_today(const std::tm &parts, long long now)
{
    std::tm today{};
    return local_time(now, &today) && parts.tm_year == today.tm_year && parts.tm_yday == today.tm_yday;
}

// The local midnight of parts's day, moved by days (mktime normalises a
// day of the month out of range into the months around it).
long long midnight_of(std::tm parts, int day_of_month)
{
    parts.tm_mday = day_of_month;
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    parts.tm_isdst = -1; // as the zone has it on that day
    std::time_t t = std::mktime(&parts);
    return t == static_cast<std::time_t>(-1) ? -1 : static_cast<long long>(t);
}

} // namespace

void write_clock(char *text, size_t size, long long time, long long now)
{
    std::tm parts{};
    size_t written = 0;
    if (local_time(time, &parts))
        written = of_today(parts, now) ? std::strftime(text, size, "%H:%M:%S", &parts)
                                       : std::strftime(text, size, "%Y-%m-%d %H:%M:%S", &parts);
    keep_or_clear(text, size, written);
}

void write_clock_minutes(char *text, size_t size, long long time, long long now)
{
    std::tm parts{};
    size_t written = 0;
    if (local_time(time, &parts))
        written = of_today(parts, now) ? std::strftime(text, size, "%H:%M", &parts)
                                       : std::strftime(text, size, "%Y-%m-%d %H:%M", &parts);
    keep_or_clear(text, size, written);
}

void write_time_zone(char *text, size_t size, long long time)
{
    std::tm parts{};
    char name[16];
    char offset[8]; // "+0100"
    if (size == 0)
        return;
    text[0] = '\0';
    if (!local_time(time, &parts) || std::strftime(offset, sizeof offset, "%z", &parts) != 5 ||
        std::strftime(name, sizeof name, "%Z", &parts) == 0)
        return;
    if (std::strcmp(name, "UTC") == 0 && std::strcmp(offset, "+0000") == 0) {
        std::snprintf(text, size, "UTC");
        return;
    }
    // Zones without a name of their own carry their offset as one ("+03").
    bool named = name[0] != '+' && name[0] != '-';
    std::snprintf(text, size, "%s%sUTC%.3s:%.2s", named ? name : "", named ? ", " : "", offset, offset + 3);
}

void write_iso_utc(char *text, size_t size, long long time)
{
    std::time_t t = static_cast<std::time_t>(time);
    std::tm parts{};
    size_t written = gmtime_r(&t, &parts) ? std::strftime(text, size, "%Y-%m-%dT%H:%M:%SZ", &parts) : 0;
    keep_or_clear(text, size, written);
}

// Shows at most two units and rounds down: 3599 gives "59 min", 7500 gives "2 h 5 min" and 90061
// gives "1 d 1 h". A negative duration counts as 0.
void write_duration(char *text, size_t size, long long seconds)
{
    if (seconds < 0)
        seconds = 0;
    if (seconds < 60)
        std::snprintf(text, size, "%lld s", seconds);
    else if (seconds < 3600)
        std::snprintf(text, size, "%lld min", seconds / 60);
    else if (seconds < 86400)
        std::snprintf(text, size, "%lld h %lld min", seconds / 3600, seconds % 3600 / 60);
    else
        std::snprintf(text, size, "%lld d %lld h", seconds / 86400, seconds % 86400 / 3600);
}

long long span_seconds(long long start, long long end, long long now)
{
    long long seconds = (end > 0 ? end : now) - start;
    return seconds > 0 ? seconds : 0;
}

long long local_day_start(long long time, int days_back)
{
    std::tm parts{};
    return local_time(time, &parts) ? midnight_of(parts, parts.tm_mday - days_back) : -1;
}

long long local_month_start(long long time)
{
    std::tm parts{};
    return local_time(time, &parts) ? midnight_of(parts, 1) : -1;
}
