// Times as the pages write them: local clock times dated when not of
// today, and the zone they are in.
#include "time_zone.h"
#include "web_time.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// 2027-01-01 21:30:00 UTC and 2026-07-01 12:00:00 UTC.
constexpr long long WINTER = 1798839000, SUMMER = 1782907200;

TEST(LocalTime, TheZoneIsNamedWithItsOffset)
{
    scoped_time_zone zone("UTC0");
    struct {
        const char *tz;
        long long at;
        const char *named;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", WINTER, "CET, UTC+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", SUMMER, "CEST, UTC+02:00"},
        {"EST5EDT,M3.2.0,M11.1.0", WINTER, "EST, UTC-05:00"},
        {"<+0530>-5:30", WINTER, "UTC+05:30"}, // a zone named by its offset
        {"UTC0", WINTER, "UTC"},
    };
    for (const auto &c : cases) {
        scoped_time_zone::set(c.tz);
        char text[64];
        write_time_zone(text, sizeof text, c.at);
        EXPECT_STREQ(text, c.named) << c.tz;
    }
    char tiny[4];
    write_time_zone(tiny, sizeof tiny, WINTER);
    EXPECT_EQ(std::string(tiny).size(), 3u); // cut, terminated
}

// The days and months the energy is counted in: local calendar ones,
// across a change of the clocks and the turn of a month or a year.
TEST(LocalTime, DaysAndMonthsBeginAtLocalMidnight)
{
    scoped_time_zone zone("UTC0");
    constexpr const char *BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";
    // 2027-03-28 12:00 UTC: the clocks went forward at 01:00 UTC that day.
    constexpr long long SPRING = 1806235200;
    struct {
        const char *tz;
        long long at;
        int days_back; // -1: the month
        long long begins;
    } cases[] = {
        {"UTC0", WINTER, 0, 1798761600},            // 2027-01-01 00:00 UTC
        {BERLIN, WINTER, 0, 1798758000},            // 2027-01-01 00:00 CET
        {BERLIN, WINTER + 5400, 0, 1798844400},     // 23:00 UTC is the next day there
        {BERLIN, WINTER, 29, 1798758000 - 29 * 86400}, // 2026-12-03, no change of the clocks
        {BERLIN, WINTER, -1, 1798758000},           // January begins that day
        {"UTC0", SUMMER, -1, 1782864000},           // 2026-07-01 00:00 UTC
        {BERLIN, SPRING, 0, 1806188400},            // 2027-03-28 00:00 CET
        {BERLIN, SPRING + 86400, 1, 1806188400},    // a day of 23 hours before
        {BERLIN, SPRING, -1, 1803855600},           // 2027-03-01 00:00 CET
        {"EST5EDT,M3.2.0,M11.1.0", WINTER, 31, 1796101200}, // 2026-12-01 00:00 EST
    };
    for (const auto &c : cases) {
        scoped_time_zone::set(c.tz);
        long long begins = c.days_back < 0 ? local_month_start(c.at) : local_day_start(c.at, c.days_back);
        EXPECT_EQ(begins, c.begins) << c.tz << " " << c.at << " " << c.days_back;
    }
}

TEST(LocalTime, AClockTimeNotOfTodayCarriesItsDate)
{
    scoped_time_zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    char text[32];
    // 22:30 local; the next day begins at 23:00 UTC.
    write_clock(text, sizeof text, WINTER, WINTER + 1800);
    EXPECT_STREQ(text, "22:30:00");
    write_clock(text, sizeof text, WINTER, WINTER + 5400);
    EXPECT_STREQ(text, "2027-01-01 22:30:00");
    write_clock_minutes(text, sizeof text, WINTER, WINTER + 5400);
    EXPECT_STREQ(text, "2027-01-01 22:30");
    write_clock_minutes(text, sizeof text, WINTER, WINTER);
    EXPECT_STREQ(text, "22:30");
    // Too small for the date: nothing rather than half of it.
    char small[12];
    write_clock(small, sizeof small, WINTER, WINTER + 5400);
    EXPECT_STREQ(small, "");
}


// An ended span runs to its end, a running one to now, and a start ahead
// of now (a reader's clock behind the recorder's) is no negative length.
TEST(Spans, LastToTheirEndOrToNowAndNeverBelowNothing)
{
    struct {
        long long start, end, now, seconds;
    } cases[] = {
        {100, 160, 1000, 60}, {100, 0, 1000, 900}, {1000, 0, 990, 0}, {200, 100, 1000, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(span_seconds(c.start, c.end, c.now), c.seconds) << c.start << " " << c.end << " " << c.now;
}

} // namespace
