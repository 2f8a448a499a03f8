// The recorder's loop on a clock the test makes up: the grid of cycles and
// the slots an overrun gives up, which cycles ask for the event logs, the
// fetches between the cycles of a long interval, the failures worth a log
// line and the steps of the wall clock.
#include "recorder_schedule.h"

#include "history_support.h"
#include "status_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int EVENTS_EVERY_S = 30; // the program's own

TEST(Schedule, NextStartKeepsTheGridAndSkipsTheSlotsOverrun)
{
    const struct {
        long long planned, now;
        int interval;
        long long next, missed;
    } cases[] = {
        {0, 100, 10, 10000, 0},       // a short cycle
        {0, 9999, 10, 10000, 0},      // ended just within its slot
        {0, 10000, 10, 20000, 1},     // ended as the next was due: that one is given up
        {0, 25000, 10, 30000, 2},     // two slots overrun, no burst of catching up
        {5000, 3000, 1, 6000, 0},     // the clock behind the plan: the next slot all the same
        {7000, 3607000, 3600, 7207000, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.planned) + " " + std::to_string(c.now));
        long long missed = -1;
        EXPECT_EQ(recorder_next_start(c.planned, c.now, c.interval, &missed), c.next);
        EXPECT_EQ(missed, c.missed);
    }
}

TEST(Schedule, EventLogsAreDueAboutEveryThirtySecondsAndAtTheFirstCycle)
{
    const struct {
        int interval;
        std::vector<int> due; // of cycles 0 to 7
    } cases[] = {
        {1, {1, 0, 0, 0, 0, 0, 0, 0}}, // every 30th
        {7, {1, 0, 0, 0, 0, 1, 0, 0}}, // every 5th: 35 s, never fewer than 30
        {15, {1, 0, 1, 0, 1, 0, 1, 0}},
        {29, {1, 0, 1, 0, 1, 0, 1, 0}},
        {30, {1, 1, 1, 1, 1, 1, 1, 1}},
        {3600, {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto &c : cases) {
        std::vector<int> due;
        for (long long cycle = 0; cycle < 8; ++cycle)
            due.push_back(recorder_events_due(cycle, c.interval, EVENTS_EVERY_S));
        EXPECT_EQ(due, c.due) << c.interval;
    }
    EXPECT_TRUE(recorder_events_due(30, 1, EVENTS_EVERY_S));
    EXPECT_FALSE(recorder_events_due(29, 1, EVENTS_EVERY_S));
}

// What a recorder does on the made-up clock: each task as "C" (a cycle),
// "C+e" (with the event logs) or "E" (event logs between cycles), "@" its
// second, and "!n" after a cycle that gave up n slots.  A cycle takes
// cycle_ms, a fetch between cycles fetch_ms; the clock never waits less
// than the plan says.
struct fake_run {
    std::vector<std::string> tasks;
    std::vector<long long> event_fetches_ms; // when each fetch of the event logs began
};

fake_run run_plan(int interval, double timeout, long long cycle_ms, long long fetch_ms, long long until_ms,
                  int events_every = EVENTS_EVERY_S)
{
    fake_run run;
    recorder_schedule plan;
    long long now = 1000000; // the monotonic clock's start is not 0
    recorder_schedule_start(&plan, interval, timeout, events_every, now);
    const long long start = now;
    for (;;) {
        recorder_task task = recorder_schedule_next(&plan);
        now = std::max(now, task.at_ms);
        if (now - start >= until_ms)
            return run;
        const char *kind = task.kind == RECORDER_TASK_EVENTS ? "E" : task.with_events ? "C+e" : "C";
        char label[32];
        std::snprintf(label, sizeof label, "%s@%g", kind, static_cast<double>(now - start) / 1000.0);
        run.tasks.push_back(label);
        if (task.kind == RECORDER_TASK_EVENTS) {
            run.event_fetches_ms.push_back(now - start);
            now += fetch_ms;
            recorder_schedule_events_done(&plan);
            continue;
        }
        // The event logs are asked for after the reports, which may take the
        // whole timeout.
        if (task.with_events)
            run.event_fetches_ms.push_back(now - start + std::llround(timeout * 1000));
        now += cycle_ms;
        if (long long missed = recorder_schedule_cycle_done(&plan, now); missed > 0) {
            std::snprintf(label, sizeof label, "!%lld", missed);
            run.tasks.push_back(label);
        }
    }
}

TEST(Schedule, TheLoopOfCyclesAndFetchesBetweenThem)
{
    using list = std::vector<std::string>;
    const struct {
        const char *what;
        int interval;
        double timeout;
        long long cycle_ms, until_ms;
        list tasks;
    } cases[] = {
        {"short interval", 10, 5, 1000, 40000, {"C+e@0", "C@10", "C@20", "C+e@30"}},
        {"a minute: no fetches between", 60, 5, 1000, 130000, {"C+e@0", "C+e@60", "C+e@120"}},
        // 30 s after the cycle ended, then every 30 s while a fetch ends
        // before the next cycle.
        {"long interval", 120, 5, 1000, 130000, {"C+e@0", "E@31", "E@61", "E@91", "C+e@120"}},
        {"fetch that would end as the cycle is due", 61, 30, 1000, 70000, {"C+e@0", "E@31", "C+e@61"}},
        {"fetch that would end after it", 61, 30, 1500, 70000, {"C+e@0", "C+e@61"}},
        // The event logs count cycles run, not the slots given up.
        {"overrun", 10, 5, 25000, 70000, {"C+e@0", "!2", "C@30", "!2", "C@60", "!2"}},
        {"overrun of a long interval", 90, 5, 100000, 200000, {"C+e@0", "!1", "E@130", "E@160", "C+e@180", "!1"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run_plan(c.interval, c.timeout, c.cycle_ms, 1000, c.until_ms).tasks, c.tasks) << c.what;
}

// With any interval and its default timeout, a new event line is stored
// within a minute: whenever it appears, a fetch of the event logs begins
// within 60 s, even when the reports take the whole timeout and the event
// logs half of it again.
TEST(Schedule, EventLinesAreStoredWithinAMinute)
{
    for (int interval : {1, 7, 29, 30, 31, 59, 60, 61, 90, 120, 600, 3600}) {
        double timeout = std::fmin(5.0, interval / 2.0);
        long long timeout_ms = std::llround(timeout * 1000);
        long long until_ms = std::max(3 * interval, 300) * 1000LL;
        fake_run run = run_plan(interval, timeout, timeout_ms + timeout_ms / 2, timeout_ms, until_ms);
        long long worst = 0;
        for (long long appears = 0; appears + 60000 < until_ms; appears += 500) {
            auto fetch = std::lower_bound(run.event_fetches_ms.begin(), run.event_fetches_ms.end(), appears);
            ASSERT_NE(fetch, run.event_fetches_ms.end()) << interval;
            worst = std::max(worst, *fetch - appears);
        }
        EXPECT_LE(worst, RECORDER_EVENTS_STORED_WITHIN_S * 1000LL) << "interval " << interval;
    }
}

TEST(Schedule, EventLogsBetweenCyclesFollowTheirOwnPeriod)
{
    fake_run run = run_plan(120, 5, 1000, 1000, 120000, 10);
    std::vector<std::string> expected = {"C+e@0"};
    for (const char *at : {"11", "21", "31", "41", "51", "61", "71", "81", "91", "101", "111"})
        expected.push_back(std::string("E@").append(at));
    EXPECT_EQ(run.tasks, expected);
}

TEST(Schedule, AStepIsADisagreementOfOverTwoIntervals)
{
    const struct {
        long long wall, monotonic;
        int interval;
        long long step;
    } cases[] = {
        {10, 10, 10, 0},   {30, 10, 10, 0},   {31, 10, 10, 21},  {10, 30, 10, 0},
        {10, 31, 10, -21}, {-3600, 10, 10, -3610}, {63072000 + 1, 1, 1, 63072000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(recorder_clock_step_between(c.wall, c.monotonic, c.interval), c.step)
            << c.wall << " " << c.monotonic;
}

TEST(Schedule, AFailureIsToldWhenItBeginsOrChangesAndWhenItEnds)
{
    const struct {
        const char *was, *is;
        int note;
    } cases[] = {
        {"", "", RECORDER_NOTE_NOTHING},
        {"", "empty report", RECORDER_NOTE_FAILS},
        {"empty report", "empty report", RECORDER_NOTE_NOTHING},
        {"empty report", "the daemon answers ERR ACCESS-DENIED", RECORDER_NOTE_FAILS},
        {"empty report", "", RECORDER_NOTE_ANSWERS_AGAIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(recorder_note_change(c.was, c.is), c.note) << "'" << c.was << "' then '" << c.is << "'";
}

TEST(Schedule, WhyAPollFailed)
{
    const struct {
        std::unique_ptr<status_report> report;
        const char *why;
    } cases[] = {
        {answered("ups1", "STATUS   : ONLINE\n"), ""},
        {answered("ups1", " \r\n\n"), "empty report"},
        {answered("ups1", "ERR ACCESS-DENIED\r\nmore\n"), "the daemon answers ERR ACCESS-DENIED"},
        {answered("ups1", "ERR \x1b[2J\n"), "the daemon answers ERR \\x1B[2J"},
        {failed("ups1", "connection refused"), "connection refused"},
    };
    for (const auto &c : cases) {
        char why[64] = "unchanged";
        recorder_poll_failure(c.report.get(), why, sizeof why);
        EXPECT_STREQ(why, c.why);
    }
}

} // namespace
