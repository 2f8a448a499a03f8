// Roll-ups at their bucket boundaries, pruning by age, and chart points
// from each source against the values written.
#include "history_support.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr long long DAY = 86400;
// A midnight, so that days, quarters and minutes all begin on it.
constexpr long long T0 = 20000 * DAY;
constexpr unsigned ONLINE = 0x08, ONBATT = 0x10;

std::string minute_row(const std::string &path, long long time)
{
    return query_text(path, "SELECT load_min || ' ' || load_mean || ' ' || load_max || ' ' || charge_min || ' ' ||"
                            " onbatt_s || ' ' || reachable_s FROM minutes WHERE time = " +
                                std::to_string(time));
}

long long rows(const std::string &path, const std::string &table)
{
    return query_number(path, "SELECT count(*) FROM " + table);
}

TEST(RollUps, ABucketIsRolledUpOnceItsEndIsReached)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    history_handle db = open_history(path, HISTORY_WRITE);
    // One minute: loads 10 to 60 %, on battery for one poll, the fifth
    // (50 %) failed.
    std::vector<sample_row> minute;
    for (int i = 0; i < 6; ++i)
        minute.push_back({T0 + 10 * i, 10.0 * (i + 1), 100.0 - i, 40, 230, i == 2 ? ONBATT : ONLINE, i != 4});
    write_samples(db.get(), "ups1", minute);
    ASSERT_EQ(history_roll_up(db.get(), T0 + 59, 0), HISTORY_OK);
    EXPECT_EQ(rows(path, "minutes"), 0);
    ASSERT_EQ(history_roll_up(db.get(), T0 + 60, 0), HISTORY_OK);
    // Hundredths; the failed poll has no readings and is not reachable.
    EXPECT_EQ(minute_row(path, T0), "1000 3200 6000 9500 10 50");
    EXPECT_EQ(rows(path, "quarters"), 0);

    // The rest of the quarter hour: one poll a minute at 20 %.
    std::vector<sample_row> rest;
    for (long long t = T0 + 60; t < T0 + 900; t += 60)
        rest.push_back({t, 20, 90, 40, 230});
    write_samples(db.get(), "ups1", rest);
    ASSERT_EQ(history_roll_up(db.get(), T0 + 899, 0), HISTORY_OK);
    EXPECT_EQ(rows(path, "minutes"), 15 - 1);
    EXPECT_EQ(rows(path, "quarters"), 0);
    ASSERT_EQ(history_roll_up(db.get(), T0 + 900, 0), HISTORY_OK);
    EXPECT_EQ(rows(path, "minutes"), 15);
    // The quarter is made of the samples: 19 readings of load (the failed
    // poll has none).
    EXPECT_EQ(query_text(path, "SELECT load_min || ' ' || load_mean || ' ' || load_max || ' ' || reachable_s"
                               " FROM quarters WHERE time = " + std::to_string(T0)),
              "1000 " + std::to_string(std::llround((10 + 20 + 30 + 40 + 60 + 14 * 20) * 100.0 / 19)) + " 6000 190");
    // Run again at the same time, nothing changes.
    ASSERT_EQ(history_roll_up(db.get(), T0 + 900, 0), HISTORY_OK);
    EXPECT_EQ(rows(path, "minutes"), 15);
    EXPECT_EQ(rows(path, "quarters"), 1);
}

// Writes a transition, an outage that ended and an event line at time,
// and with leave_open an outage from two minutes later that goes on.
void write_history_rows(history_db *db, const char *host, long long time, bool leave_open = false)
{
    history_host_state state;
    history_readings readings{NAN, 50, 10, NAN, NAN, NAN, NAN, NAN, NAN};
    int added = 0;
    bool ok = history_begin(db) == HISTORY_OK && history_load_host_state(db, host, &state) == HISTORY_OK &&
              history_put_transition(db, state.id, time, "onbatt", ONBATT, &readings, "") == HISTORY_OK &&
              history_open_outage(db, state.id, time, 50, 10) == HISTORY_OK &&
              history_close_outage(db, state.id, time + 60, "line") == HISTORY_OK &&
              (!leave_open || history_open_outage(db, state.id, time + 120, 50, 10) == HISTORY_OK) &&
              history_put_event_lines(db, state.id, time, ("logged at " + std::to_string(time) + "\n").c_str(), 0,
                                      &added) == HISTORY_OK &&
              history_commit(db) == HISTORY_OK;
    ASSERT_TRUE(ok) << history_error(db);
}

long long oldest(const std::string &path, const std::string &table, const std::string &column = "time")
{
    return query_number(path, "SELECT min(" + column + ") FROM " + table);
}

TEST(RollUps, RowsGoOnceTheyArePastTheirRetention)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    history_handle db = open_history(path, HISTORY_WRITE);
    constexpr int retention_days = 20;
    constexpr long long end = T0 + 25 * DAY;
    // A transition, outages and an event line at the start, and the same
    // just inside the retention at the end.
    write_samples(db.get(), "ups1", {{T0, 20, 90, 40, 230}});
    write_history_rows(db.get(), "ups1", T0);
    write_history_rows(db.get(), "ups2", T0, true);
    for (long long t = T0 + 900; t <= end; t += 900) {
        write_samples(db.get(), "ups1", {{t, 20, 90, 40, 230}});
        if (t == end - retention_days * DAY)
            write_history_rows(db.get(), "ups1", t);
        ASSERT_EQ(history_roll_up(db.get(), t, retention_days), HISTORY_OK) << history_error(db.get());
    }
    EXPECT_EQ(oldest(path, "samples"), end - 2 * DAY);
    EXPECT_EQ(oldest(path, "minutes"), end - 14 * DAY);
    EXPECT_EQ(oldest(path, "quarters"), end - retention_days * DAY);
    EXPECT_EQ(oldest(path, "transitions"), end - retention_days * DAY);
    EXPECT_EQ(oldest(path, "event_lines"), end - retention_days * DAY);
    // The outage that ended goes; the one still ongoing stays, however old.
    EXPECT_EQ(query_text(path, "SELECT group_concat(o, ', ') FROM (SELECT (start_time - " + std::to_string(T0) + ")" +
                                   " || ' ' || ended AS o FROM outages ORDER BY start_time)"),
              "120 ongoing, " + std::to_string(end - retention_days * DAY - T0) + " line");
    EXPECT_EQ(query_text(path, "PRAGMA integrity_check"), "ok");
}

// Thirty days of one host: a poll every 15 minutes, load 10 % plus the
// day's number; then the last hour a poll every 10 s, load 20 and 40 %
// in turn.  Day 10 is on battery (charge 60 %) for one 45-minute step
// from 09:45, day 20 unreachable for one from 03:45.
class Chart : public testing::Test {
protected:
    static constexpr long long END = T0 + 30 * DAY;

    void SetUp() override
    {
        db_ = open_history(dir_.file("history.db"), HISTORY_WRITE);
        std::vector<sample_row> polls;
        for (long long t = T0; t < END - 3600; t += 900) {
            long long day = (t - T0) / DAY, second = (t - T0) % DAY;
            bool on_battery = day == 10 && second >= 35100 && second < 37800;
            bool silent = day == 20 && second >= 13500 && second < 16200;
            polls.push_back({t, 10.0 + static_cast<double>(day), on_battery ? 60.0 : 100.0, 40, 230,
                             on_battery ? ONBATT : ONLINE, !silent});
        }
        for (long long t = END - 3600; t < END; t += 10)
            polls.push_back({t, t / 10 % 2 == 0 ? 20.0 : 40.0, 100, 40, 230});
        write_samples(db_.get(), "ups1", polls);
        ASSERT_EQ(history_roll_up(db_.get(), END, 0), HISTORY_OK) << history_error(db_.get());
    }

    history_chart chart(long long from, long long to, int max)
    {
        history_chart c{};
        EXPECT_EQ(history_chart_points(db_.get(), "ups1", from, to, points_, max, &c), HISTORY_OK)
            << history_error(db_.get());
        EXPECT_LE(c.count, max);
        EXPECT_LE(c.count, HISTORY_CHART_MAX);
        return c;
    }

    // The point at time, or null.
    const history_point *at(const history_chart &c, long long time) const
    {
        for (int i = 0; i < c.count; ++i)
            if (points_[i].time == time)
                return &points_[i];
        return nullptr;
    }

    temp_dir dir_;
    history_handle db_;
    history_point points_[HISTORY_CHART_MAX + 1];
};

TEST_F(Chart, AnHourComesFromTheSamplesTwoToAStep)
{
    history_chart c = chart(END - 3600, END, HISTORY_CHART_MAX);
    EXPECT_EQ(c.source, HISTORY_SOURCE_SAMPLES);
    EXPECT_EQ(c.step_seconds, 20);
    EXPECT_EQ(c.count, 180);
    EXPECT_EQ(c.rows_read, 360);
    for (int i = 0; i < c.count; ++i) {
        EXPECT_EQ(points_[i].time, END - 3600 + 20 * i);
        EXPECT_DOUBLE_EQ(points_[i].load_percent, 30);
        EXPECT_DOUBLE_EQ(points_[i].line_volts, 230);
        EXPECT_TRUE(points_[i].reachable);
        EXPECT_FALSE(points_[i].on_battery);
    }
    // Ten points at most: the step grows to fit them, a step for the end
    // of the range included.
    c = chart(END - 3600, END, 10);
    EXPECT_EQ(c.step_seconds, 380);
    EXPECT_EQ(c.count, 10);
    for (int i = 0; i < c.count; ++i)
        EXPECT_NEAR(points_[i].load_percent, 30, 1.1);
}

TEST_F(Chart, ADayComesFromTheMinuteRollUpsAndThePollsNotRolledUpYet)
{
    history_chart c = chart(END - DAY, END, HISTORY_CHART_MAX);
    EXPECT_EQ(c.source, HISTORY_SOURCE_MINUTES);
    EXPECT_EQ(c.step_seconds, 120);
    // 23 hours of one poll in 15 minutes, then an hour of steps.
    EXPECT_EQ(c.count, 23 * 4 + 30);
    ASSERT_NE(at(c, END - DAY), nullptr);
    EXPECT_DOUBLE_EQ(at(c, END - DAY)->load_percent, 39);
    ASSERT_NE(at(c, END - 120), nullptr);
    EXPECT_DOUBLE_EQ(at(c, END - 120)->load_percent, 30);

    // A poll of a minute not complete yet is in the chart all the same.
    write_samples(db_.get(), "ups1", {{END + 5, 50, 100, 40, 230}});
    ASSERT_EQ(history_roll_up(db_.get(), END + 5, 0), HISTORY_OK);
    for (long long range : {DAY, 7 * DAY}) {
        c = chart(END + 5 - range, END + 5, HISTORY_CHART_MAX);
        ASSERT_GT(c.count, 0);
        EXPECT_EQ(points_[c.count - 1].time, END - END % c.step_seconds) << range;
        EXPECT_DOUBLE_EQ(points_[c.count - 1].load_percent, 50) << range;
    }
}

TEST_F(Chart, ThirtyDaysComeFromTheQuarterHoursWithinTheirRowLimit)
{
    history_chart c = chart(END - 30 * DAY, END, HISTORY_CHART_MAX);
    EXPECT_EQ(c.source, HISTORY_SOURCE_QUARTERS);
    EXPECT_EQ(c.step_seconds, 2700);
    EXPECT_EQ(c.count, 960);
    EXPECT_EQ(c.rows_read, 30 * 96);
    // A step of each day has the day's load.
    for (int day = 0; day < 29; ++day) {
        const history_point *p = at(c, T0 + day * DAY + 2700);
        ASSERT_NE(p, nullptr) << day;
        EXPECT_DOUBLE_EQ(p->load_percent, 10 + day) << day;
    }
    // Means weigh by the seconds reachable: two quarters of one poll at
    // 39 %, one of 90 polls at 30 %.
    const history_point *mixed = at(c, END - 2 * 2700);
    ASSERT_NE(mixed, nullptr);
    EXPECT_NEAR(mixed->load_percent, (39.0 * 20 + 30.0 * 900) / 920, 0.01);
    const history_point *on_battery = at(c, T0 + 10 * DAY + 35100);
    ASSERT_NE(on_battery, nullptr);
    EXPECT_TRUE(on_battery->on_battery);
    EXPECT_DOUBLE_EQ(on_battery->charge_percent, 60);
    EXPECT_FALSE(at(c, T0 + 10 * DAY + 35100 - 2700)->on_battery);
    const history_point *silent = at(c, T0 + 20 * DAY + 13500);
    ASSERT_NE(silent, nullptr);
    EXPECT_FALSE(silent->reachable);
    EXPECT_TRUE(std::isnan(silent->load_percent));
    EXPECT_TRUE(at(c, T0 + 20 * DAY + 13500 + 2700)->reachable);

    // No more than HISTORY_CHART_MAX points, however many are asked for.
    c = chart(END - 30 * DAY, END, 5000);
    EXPECT_EQ(c.step_seconds, 2700);
    // A week fits at one step a quarter.
    c = chart(END - 7 * DAY, END, HISTORY_CHART_MAX);
    EXPECT_EQ(c.source, HISTORY_SOURCE_QUARTERS);
    EXPECT_EQ(c.step_seconds, 900);
    EXPECT_EQ(c.count, 7 * 96);
}

// Whatever the source, a step's lowest and highest are its readings' own,
// not the extremes of means: the last hour's polls alternate 20 and 40 %.
TEST_F(Chart, EachStepKeepsItsLowestAndHighestBesideTheMean)
{
    for (auto [range, source] : {std::pair{3600LL, HISTORY_SOURCE_SAMPLES}, std::pair{DAY, HISTORY_SOURCE_MINUTES},
                                 std::pair{30 * DAY, HISTORY_SOURCE_QUARTERS}}) {
        SCOPED_TRACE(range);
        history_chart c = chart(END - range, END, HISTORY_CHART_MAX);
        EXPECT_EQ(c.source, source);
        const history_point *p = at(c, END - c.step_seconds);
        ASSERT_NE(p, nullptr);
        EXPECT_NEAR(p->load_percent, 30, 0.5);
        EXPECT_DOUBLE_EQ(p->low.load_percent, 20);
        EXPECT_DOUBLE_EQ(p->high.load_percent, 40);
        EXPECT_DOUBLE_EQ(p->low.charge_percent, 100);
        EXPECT_DOUBLE_EQ(p->high.line_volts, 230);
    }
    // A step of quarters of one poll (39 %) and of the fast polls.
    history_chart c = chart(END - 30 * DAY, END, HISTORY_CHART_MAX);
    const history_point *mixed = at(c, END - 2 * 2700);
    ASSERT_NE(mixed, nullptr);
    EXPECT_DOUBLE_EQ(mixed->low.load_percent, 20);
    EXPECT_DOUBLE_EQ(mixed->high.load_percent, 40);
    const history_point *on_battery = at(c, T0 + 10 * DAY + 35100);
    ASSERT_NE(on_battery, nullptr);
    EXPECT_DOUBLE_EQ(on_battery->low.charge_percent, 60);
    const history_point *silent = at(c, T0 + 20 * DAY + 13500);
    ASSERT_NE(silent, nullptr);
    EXPECT_TRUE(std::isnan(silent->low.load_percent));
    EXPECT_TRUE(std::isnan(silent->high.runtime_minutes));
}

TEST_F(Chart, AHostNeverSeenOrARangeReversedHasNoPoints)
{
    history_chart c{};
    EXPECT_EQ(history_chart_points(db_.get(), "ups9", END - DAY, END, points_, 100, &c), HISTORY_OK);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(history_chart_points(db_.get(), "ups1", END, END - DAY, points_, 100, &c), HISTORY_OK);
    EXPECT_EQ(c.count, 0);
}

} // namespace
