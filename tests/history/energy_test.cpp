// Watts recorded with each sample, watt-hours in the roll-ups, the energy of
// a span and each host's running total, on a synthetic clock.
#include "history_support.h"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr long long DAY = 86400;
// A midnight, so that days, quarters and minutes all begin on it.
constexpr long long T0 = 20000 * DAY;

// What one poll of the synthetic clock was: its watts (NaN: unknown), or
// no poll at all (the recorder was not running), or a failed one.
struct poll_at {
    double watts;
    bool polled = true;
    bool answered = true;
};

// Polls host every interval from first to last as the recorder would,
// rolling up after each cycle.
void record(history_db *db, const std::string &host, long long first, long long last, int interval,
            const std::function<poll_at(long long)> &poll, int retention_days = 0)
{
    for (long long t = first; t <= last; t += interval) {
        poll_at p = poll(t);
        if (!p.polled)
            continue;
        sample_row row{t, 25, 100, 45, 230};
        row.seconds = interval;
        row.reachable = p.answered;
        row.watts = p.watts;
        write_samples(db, host, {row}, interval);
        ASSERT_EQ(history_roll_up(db, t, retention_days), HISTORY_OK) << history_error(db);
    }
}

history_energy energy_of(history_db *db, const std::string &host, long long from, long long now)
{
    history_energy e{};
    EXPECT_EQ(history_host_energy(db, host.c_str(), from, now, &e), HISTORY_OK) << history_error(db);
    return e;
}

bool minute_in(long long t, long long from, long long to)
{
    return t > T0 + from * 60 && t <= T0 + to * 60;
}

// Two hours and five minutes of polls a minute, so that the span is read
// from 15-minute roll-ups, minute roll-ups and samples all at once.
TEST(Energy, ASpanAddsUpWhatWasRecordedAndSaysWhenThatIsNotAllOfIt)
{
    constexpr long long END = T0 + 125 * 60;
    const struct {
        const char *what;
        std::function<poll_at(long long)> poll;
        long long from;
        double watt_hours; // NaN: unknown
        bool partial;
    } cases[] = {
        {"600 W throughout", [](long long) { return poll_at{600}; }, T0, 1250, false},
        {"0 W is known", [](long long) { return poll_at{0}; }, T0, 0, false},
        {"a load that changes", [](long long t) { return poll_at{t <= T0 + 3600 ? 300.0 : 900.0}; }, T0,
         300 + 900 * 65 / 60.0, false},
        {"ten failed polls",
         [](long long t) { return minute_in(t, 30, 40) ? poll_at{NAN, true, false} : poll_at{600}; }, T0, 1150,
         true},
        {"the recorder stopped for ten minutes",
         [](long long t) { return minute_in(t, 30, 40) ? poll_at{NAN, false} : poll_at{600}; }, T0, 1150, true},
        {"one failed poll is a gap too",
         [](long long t) { return minute_in(t, 30, 31) ? poll_at{NAN, true, false} : poll_at{600}; }, T0,
         600 * 124 / 60.0, true},
        {"no nominal power for the first hour",
         [](long long t) { return t <= T0 + 3600 ? poll_at{NAN} : poll_at{600}; }, T0, 650, true},
        {"no nominal power at all", [](long long) { return poll_at{NAN}; }, T0, NAN, true},
        {"the recording began inside the span", [](long long) { return poll_at{600}; }, T0 - 3600, 1250, true},
        // The poll at the span's start is the span's: 66 of them.
        {"a span inside the recording", [](long long) { return poll_at{600}; }, T0 + 3600, 660, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        history_handle db = open_history(dir.file("history.db"), HISTORY_WRITE);
        record(db.get(), "ups1", T0 + 60, END, 60, c.poll);
        // Between two cycles: the span counts to the last.
        history_energy e = energy_of(db.get(), "ups1", c.from, END + 30);
        if (std::isnan(c.watt_hours))
            EXPECT_TRUE(std::isnan(e.watt_hours)) << e.watt_hours;
        else
            EXPECT_NEAR(e.watt_hours, c.watt_hours, 0.01);
        EXPECT_EQ(e.partial, c.partial ? 1 : 0);
    }
}

// The roll-ups keep the watt-hours of their step; the samples go after two
// days, and the energy of the older past comes from the roll-ups alone.
TEST(Energy, TheRollUpsKeepWattHoursPerStepOnceTheSamplesAreGone)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    history_handle db = open_history(path, HISTORY_WRITE);
    // 400 W, a poll every five minutes for three days.
    record(db.get(), "ups1", T0 + 300, T0 + 3 * DAY, 300, [](long long) { return poll_at{400}; });
    EXPECT_EQ(query_number(path, "SELECT min(time) FROM samples"), T0 + DAY);
    // A quarter's energy: three polls of 400 W for five minutes each, in
    // hundredths of a watt-hour, and the seconds they stand for.
    EXPECT_EQ(query_text(path, "SELECT energy || ' ' || energy_s FROM quarters WHERE time = " +
                                   std::to_string(T0 + 900)),
              "10000 900");
    // A minute holds one poll of five minutes.
    EXPECT_EQ(query_text(path, "SELECT energy || ' ' || energy_s FROM minutes WHERE time = " +
                                   std::to_string(T0 + 900)),
              "3333 300");
    // The first day, from the 15-minute roll-ups alone: its polls from 00:05
    // to 23:55 (the one at midnight is the next day's, as its bucket is).
    history_energy first_day = energy_of(db.get(), "ups1", T0, T0 + DAY);
    EXPECT_NEAR(first_day.watt_hours, 400 * 287 / 12.0, 0.01);
    EXPECT_EQ(first_day.known_seconds, 287 * 300);
    history_energy all = energy_of(db.get(), "ups1", T0, T0 + 3 * DAY);
    EXPECT_NEAR(all.watt_hours, 400 * 72, 0.01);
    EXPECT_EQ(all.known_seconds, 3 * DAY);
    EXPECT_EQ(all.partial, 0);
    // Nothing of a host the recorder never saw.
    history_energy none = energy_of(db.get(), "ups2", T0, T0 + 3 * DAY);
    EXPECT_TRUE(std::isnan(none.watt_hours));
    EXPECT_EQ(none.partial, 1);
}

// A recorder that stopped: the span still counts to now, less the three
// intervals a fresh database may be behind.
TEST(Energy, ASpanPastTheLastCycleIsPartial)
{
    temp_dir dir;
    history_handle db = open_history(dir.file("history.db"), HISTORY_WRITE);
    record(db.get(), "ups1", T0 + 60, T0 + 3600, 60, [](long long) { return poll_at{600}; });
    EXPECT_EQ(energy_of(db.get(), "ups1", T0, T0 + 3600 + 180).partial, 0);
    history_energy later = energy_of(db.get(), "ups1", T0, T0 + 7200);
    EXPECT_NEAR(later.watt_hours, 600, 0.01);
    EXPECT_EQ(later.partial, 1);
}

// The running total counts every sample once, whatever retention prunes,
// and a second that already holds a sample adds nothing.
TEST(Energy, TheTotalNeverGoesDown)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    history_handle db = open_history(path, HISTORY_WRITE);
    double total = -1;
    EXPECT_EQ(history_host_energy_total(db.get(), "ups1", &total), 0);
    // A host whose reports never gave watts has no total, rather than 0 Wh.
    record(db.get(), "ups2", T0, T0 + 900, 900, [](long long) { return poll_at{NAN}; });
    EXPECT_EQ(history_host_energy_total(db.get(), "ups2", &total), 0);
    double before = 0;
    for (int day = 0; day < 6; ++day) {
        long long from = T0 + day * DAY;
        record(db.get(), "ups1", from + 900, from + DAY, 900, [](long long) { return poll_at{1000}; }, 3);
        ASSERT_EQ(history_host_energy_total(db.get(), "ups1", &total), 1);
        EXPECT_GE(total, before);
        before = total;
    }
    EXPECT_NEAR(total, 1000 * 24 * 6, 1e-6);
    // Retention kept three days of roll-ups; the total kept everything.
    EXPECT_NEAR(energy_of(db.get(), "ups1", T0, T0 + 6 * DAY).watt_hours, 1000 * 24 * 3, 1000);
    // The same second again (a clock set back) keeps the first sample.
    sample_row again{T0 + 6 * DAY, 25, 100, 45, 230};
    again.seconds = 900;
    again.watts = 5000;
    write_samples(db.get(), "ups1", {again}, 900);
    ASSERT_EQ(history_host_energy_total(db.get(), "ups1", &total), 1);
    EXPECT_NEAR(total, 1000 * 24 * 6, 1e-6);
    // A failed poll adds nothing, whatever watts it was handed.
    sample_row failed{T0 + 6 * DAY + 900, 25, 100, 45, 230};
    failed.reachable = false;
    failed.watts = 5000;
    write_samples(db.get(), "ups1", {failed}, 900);
    ASSERT_EQ(history_host_energy_total(db.get(), "ups1", &total), 1);
    EXPECT_NEAR(total, 1000 * 24 * 6, 1e-6);
}

} // namespace
