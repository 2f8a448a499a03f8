// The scales of the history charts: round values up the side, round local
// times along the bottom, so that a reader can take a value off a chart.
#pragma once

#include <cstddef>
#include <cstdio>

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

// The drawing of a chart, in its own units: the SVG scales to the page's
// width, and the style sheet sizes its text for that width.  The margins
// hold the labels at the largest size the style sheet gives them.
constexpr double CHART_WIDTH = 640, CHART_HEIGHT = 190;
constexpr double CHART_LEFT = 56, CHART_RIGHT = 630, CHART_TOP = 14, CHART_BOTTOM = 152;

// What a chart spans: the times across, the values up the side.
struct chart_frame {
    long long from, to;
    double bottom, top;
};
// Where a time and a value land in the drawing, kept inside the plot area.
double chart_x(const chart_frame &frame, long long time);
double chart_y(const chart_frame &frame, double value);
// Round values up the side with a light line across at each; round local
// times along the bottom (round_time_ticks), or, for a span longer than
// those reach, its two ends dated.
void write_chart_axes(std::FILE *out, const chart_frame &frame, const value_axis &axis);
