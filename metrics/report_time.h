// The dates of a status report as Unix times, for the timestamp series.
//
// A daemon writes DATE as "2026-11-03 14:22:07 +0100", local time with its
// offset from UTC, and BATTDATE (the day the battery was fitted) as
// "2024-03-18".  Only these exact forms are read: a date that might be
// misread is left out rather than exported wrong.
#pragma once

#include <string_view>

// "YYYY-MM-DD HH:MM:SS +HHMM" (or -HHMM) as seconds since 1970-01-01 UTC.
// False, *seconds untouched, for any other text or a date that does not
// exist (2026-02-30, 24:00:00).
bool report_date_seconds(std::string_view text, long long *seconds);

// "YYYY-MM-DD" as the Unix time of that day at 00:00 UTC; false otherwise.
bool calendar_day_seconds(std::string_view text, long long *seconds);
