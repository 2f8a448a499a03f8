// The charts' scales: round values that a reader can take off a chart, and
// round local times, dated where a day begins.
#include "chart_axes.h"
#include "time_zone.h"

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ChartAxes, ValuesGetThreeToFiveRoundTicksCoveringTheirSpan)
{
    struct {
        double low, high;
        double bottom, top, step;
    } cases[] = {
        {0, 100, 0, 100, 25},    // a percentage
        {0, 10, 0, 10, 2.5},     // a short runtime
        {0, 37.2, 0, 40, 10},    //
        {0, 132, 0, 150, 50},    // an overload
        {219.6, 239.6, 210, 240, 10}, // line volts about 230
        {0, 250, 0, 300, 100},   // line volts falling to 0 on battery
        {0, 0.4, 0, 0.4, 0.1},   // less than one
        {230, 230, 230, 231, 0.25}, // no span: one above
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + " to " + std::to_string(c.high));
        value_axis axis = round_value_axis(c.low, c.high);
        EXPECT_DOUBLE_EQ(axis.bottom, c.bottom);
        EXPECT_DOUBLE_EQ(axis.top, c.top);
        EXPECT_DOUBLE_EQ(axis.step, c.step);
        EXPECT_EQ(axis.ticks, static_cast<int>(std::lround((c.top - c.bottom) / c.step)) + 1);
    }
    // Any span: the ticks cover it, three to five of them, at a round step.
    for (double low = 0; low < 300; low += 7.3) {
        for (double span = 0.05; span < 500; span *= 1.37) {
            value_axis axis = round_value_axis(low, low + span);
            ASSERT_LE(axis.bottom, low + 1e-9);
            ASSERT_GE(axis.top, low + span - 1e-9);
            ASSERT_GE(axis.ticks, 3) << low << " " << span;
            ASSERT_LE(axis.ticks, 5) << low << " " << span;
            double mantissa = axis.step / std::pow(10, std::floor(std::log10(axis.step)));
            EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-9 || std::fabs(mantissa - 2) < 1e-9 ||
                        std::fabs(mantissa - 2.5) < 1e-9 || std::fabs(mantissa - 5) < 1e-9)
                << axis.step;
        }
    }
    EXPECT_EQ(round_value_axis(0, 10).decimals, 1);
    EXPECT_EQ(round_value_axis(0, 100).decimals, 0);
}

class TimeTicks : public testing::Test {
protected:
    // Central European time with its summer time.
    scoped_time_zone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};

    static long long local(int year, int month, int day, int hour, int minute)
    {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&t));
    }

    static std::string labels(long long from, long long to)
    {
        time_tick ticks[TIME_TICKS_MAX];
        int count = round_time_ticks(from, to, ticks, TIME_TICKS_MAX);
        std::string text;
        for (int i = 0; i < count; ++i) {
            EXPECT_GE(ticks[i].time, from);
            EXPECT_LE(ticks[i].time, to);
            if (i > 0)
                text += '|';
            text += ticks[i].label;
        }
        return text;
    }

};

TEST_F(TimeTicks, EachRangeGetsRoundLocalTimesDatedAtMidnight)
{
    long long now = local(2026, 11, 3, 14, 22) + 7;
    EXPECT_EQ(labels(now - 3600, now), "13:30|13:45|14:00|14:15");
    EXPECT_EQ(labels(now - 86400, now), "18:00|Nov 3|06:00|12:00");
    // A week every other day, counted from Mondays; thirty days on Mondays.
    EXPECT_EQ(labels(now - 7 * 86400, now), "Oct 28|Oct 30|Nov 1|Nov 3");
    EXPECT_EQ(labels(now - 30 * 86400, now), "Oct 5|Oct 12|Oct 19|Oct 26|Nov 2");
    // An hour across midnight says the new day's date.
    long long late = local(2026, 11, 4, 0, 20);
    EXPECT_EQ(labels(late - 3600, late), "23:30|23:45|Nov 4|00:15");
}

TEST_F(TimeTicks, ADayAcrossAClockChangeKeepsToTheLocalClock)
{
    // Summer time ends at 03:00 on 2026-10-25: the day is 25 hours long.
    long long now = local(2026, 10, 25, 13, 0);
    EXPECT_EQ(labels(now - 86400, now), "18:00|Oct 25|06:00|12:00");
    // It begins at 02:00 on 2026-03-29: 24 hours reach back to 12:00.
    long long spring = local(2026, 3, 29, 13, 0);
    EXPECT_EQ(labels(spring - 86400, spring), "12:00|18:00|Mar 29|06:00|12:00");
    EXPECT_EQ(round_time_ticks(now, now, nullptr, 0), 0);
}

} // namespace
