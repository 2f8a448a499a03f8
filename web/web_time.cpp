/*
 * Formats times and durations into buffers the caller supplies. The clock and ISO writers convert
 * to calendar fields, run strftime and pass its count to keep_or_clear, so a failed conversion or
 * a short buffer yields an empty string. write_duration uses snprintf, which cuts the text short
 * instead.
 */
#include "web_time.h"

#include <cstdio>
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

} // namespace

void write_clock(char *text, size_t size, long long time)
{
    std::tm parts{};
    size_t written = local_time(time, &parts) ? std::strftime(text, size, "%H:%M:%S", &parts) : 0;
    keep_or_clear(text, size, written);
}

void write_clock_minutes(char *text, size_t size, long long time, long long now)
{
    std::tm parts{};
    std::tm today{};
    size_t written = 0;
    if (local_time(time, &parts) && local_time(now, &today)) {
        // The day of the year alone would also match a time from another year.
        bool same_day = parts.tm_year == today.tm_year && parts.tm_yday == today.tm_yday;
        written = same_day ? std::strftime(text, size, "%H:%M", &parts)
                           : std::strftime(text, size, "%Y-%m-%d %H:%M", &parts);
    }
    keep_or_clear(text, size, written);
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
