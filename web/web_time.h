// Times and durations as the pages write them.  Clock times are in the
// server's local time (what the administrator reads on the machine's own
// clocks); the JSON's times are ISO 8601 in UTC.
#pragma once

#include <cstddef>

// "14:38:02" and "14:38" of a Unix time in local time; "2026-11-02
// 14:38:02" and "2026-11-02 14:38" when the time is not of the same local
// day as now.
void write_clock(char *text, size_t size, long long time, long long now);
void write_clock_minutes(char *text, size_t size, long long time, long long now);
// The local time zone at time, as a page names it: "CET, UTC+01:00";
// "UTC+03:00" for a zone without a name, "UTC" for UTC itself; empty when
// the time has no local time.
void write_time_zone(char *text, size_t size, long long time);
// "2026-11-03T13:22:07Z".
void write_iso_utc(char *text, size_t size, long long time);
// A duration a person reads at a glance: "45 s", "3 min", "2 h 5 min",
// "3 d 4 h"; negative ones count as none ("0 s").
void write_duration(char *text, size_t size, long long seconds);
// How long a span has lasted: to its end, or to now while it runs (end 0).
// Never negative: a reader's clock a little behind the recorder's puts a
// running span's start ahead of now.
long long span_seconds(long long start, long long end, long long now);

// The local midnight that begins the day days_back days before the day of
// time, and the one that begins its month; -1 when there is no local time.
// A day is a calendar day, 23 or 25 hours long when the clocks change.
long long local_day_start(long long time, int days_back);
long long local_month_start(long long time);
