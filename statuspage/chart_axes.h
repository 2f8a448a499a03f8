// The scales of the history charts: round values up the side, round local
// times along the bottom, so that a reader can take a value off a chart.
#pragma once

#include <cstddef>

// A value scale: ticks from bottom to top, step apart.
struct value_axis {
    double bottom, top, step;
    int ticks;    // 3 to 5
    int decimals; // what a tick's label needs: 0 for whole steps
};

// The least round step (1, 2, 2.5 or 5 times a power of ten) whose ticks
// reach from low or below to high or above in at most four steps; three
// to five ticks for any high above low (high at or below low counts as
// one above).
value_axis round_value_axis(double low, double high);

constexpr int TIME_TICKS_MAX = 8;
constexpr size_t TIME_LABEL_SIZE = 16; // "Nov 30" or "14:45", terminated

struct time_tick {
    long long time;
    char label[TIME_LABEL_SIZE];
};

// The round local times in [from, to], at most five: every 5, 15 or 30
// minutes, 1, 3, 6 or 12 hours (of the local clock), or every 1, 2 or 7
// days (at local midnight, weeks on Mondays), the least step that gives no
// more than five.  A tick at local midnight is labelled with its date, so
// a span that crosses days says which; the others with the clock time.
// Returns how many were filled.
int round_time_ticks(long long from, long long to, time_tick *ticks, int max);
