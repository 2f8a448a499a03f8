// Battery health worked out of hand-made discharges: which qualify, the
// runtime accuracy, the load scaling, health and its basis, the trend and
// the ages.
#include "battery_health.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr long long DAY = 86400;
// 2027-01-01 00:00 UTC.
constexpr long long T = 1798761600;

// An outage of minutes at load, its charge falling from 100 by drop, its
// runtime estimate from 60 by estimate_fell.
battery_discharge outage(long long start, double minutes, double load, double drop, double estimate_fell = NAN)
{
    return {BATTERY_OUTAGE, start, start + std::llround(minutes * 60), 100, 100 - drop, 60, 60 - estimate_fell, load, 0};
}

battery_health work_out(const std::vector<battery_discharge> &discharges, long long battery_date = 0,
                        double reference_load = NAN)
{
    battery_facts facts{};
    facts.discharges = discharges.data();
    facts.count = static_cast<int>(discharges.size());
    facts.now = T + 400 * DAY;
    facts.battery_date = battery_date;
    facts.recording_start = T;
    facts.reference_load = reference_load;
    battery_health h;
    battery_work_out(&facts, &h);
    return h;
}

TEST(BatteryHealth, WhichDischargesQualify)
{
    struct {
        const char *what;
        battery_discharge d;
        bool qualifies;
    } cases[] = {
        {"all three at their edges", outage(T, 2, 10, 5), true},
        {"a second short of 2 minutes", {BATTERY_OUTAGE, T, T + 119, 100, 90, NAN, NAN, 40, 0}, false},
        {"load just below 10 %", outage(T, 10, 9.99, 20), false},
        {"charge fell 4.99 points", outage(T, 10, 40, 4.99), false},
        {"charge unknown at the end", {BATTERY_OUTAGE, T, T + 600, 100, NAN, NAN, NAN, 40, 0}, false},
        {"load unknown", outage(T, 10, NAN, 20), false},
        {"a long, deep self-test", {BATTERY_SELFTEST, T, T + 600, 100, 80, 60, 50, 40, 0}, false},
        {"a calibration", {BATTERY_CALIBRATION, T, T + 1800, 100, 25, 60, 10, 40, 0}, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(battery_qualifies(&c.d) != 0, c.qualifies) << c.what;
}

TEST(BatteryHealth, RuntimeAccuracyIsMinutesOnBatteryOverTheEstimatesFall)
{
    battery_discharge overstated = outage(T, 6, 40, 20, 10); // the UPS claimed 10 minutes went by
    EXPECT_DOUBLE_EQ(battery_runtime_accuracy(&overstated), 0.6);
    battery_discharge unknown = outage(T, 6, 40, 20);
    EXPECT_TRUE(std::isnan(battery_runtime_accuracy(&unknown)));
    battery_discharge rising = outage(T, 6, 40, 20, -2); // the estimate rose: no ratio
    EXPECT_TRUE(std::isnan(battery_runtime_accuracy(&rising)));
}

TEST(BatteryHealth, RatesAreMeasuredBetweenThePollsTheirFiguresWereReadAt)
{
    // On battery 10 minutes by the polls, the last on battery at 9: the
    // charge's 18 points and the estimate's 9 minutes fell over those 9.
    battery_discharge d = outage(T, 10, 40, 18, 9);
    d.readings_end = T + 9 * 60;
    EXPECT_DOUBLE_EQ(battery_runtime_accuracy(&d), 1.0);
    EXPECT_DOUBLE_EQ(battery_implied_runtime(&d, 40), 50);
    // A reading time outside the discharge is not one: its end stands.
    for (long long wrong : {T - 60, T, T + 11 * 60}) {
        d.readings_end = wrong;
        EXPECT_NEAR(battery_runtime_accuracy(&d), 10.0 / 9, 1e-12) << wrong - T;
    }
}

TEST(BatteryHealth, ImpliedRuntimeScalesToTheReferenceLoadByThePowerOf1Point2)
{
    // 10 minutes for 20 points: 50 minutes from full at its own load.
    battery_discharge d = outage(T, 10, 40, 20);
    EXPECT_DOUBLE_EQ(battery_implied_runtime(&d, 40), 50);
    // At twice the reference load it would last 2^1.2 times as long at the reference.
    EXPECT_NEAR(battery_implied_runtime(&d, 20), 50 * std::pow(2.0, 1.2), 1e-9);
    // So the same battery at another load is as healthy as before.
    battery_health h = work_out({outage(T, 20, 20, 20), outage(T + DAY, 10 / std::pow(2.0, 1.2), 40, 20)});
    EXPECT_DOUBLE_EQ(h.reference_load, 20);
    EXPECT_NEAR(h.health_ratio, 1.0, 1e-9);
}

TEST(BatteryHealth, UnknownBelowTwoQualifyingDischarges)
{
    for (const auto &discharges : std::vector<std::vector<battery_discharge>>{
             {},
             {outage(T, 10, 40, 20, 10)},
             {outage(T, 10, 40, 20), outage(T + DAY, 1, 40, 20), outage(T + 2 * DAY, 10, 5, 20)},
         }) {
        battery_health h = work_out(discharges);
        EXPECT_LE(h.qualifying, 1);
        EXPECT_TRUE(std::isnan(h.health_ratio));
        EXPECT_TRUE(std::isnan(h.baseline_minutes));
        EXPECT_EQ(h.projected_80_percent, 0);
    }
    // One is enough for the latest's accuracy and the reference.
    battery_health one = work_out({outage(T, 6, 40, 20, 10)});
    EXPECT_DOUBLE_EQ(one.runtime_accuracy_ratio, 0.6);
    EXPECT_DOUBLE_EQ(one.reference_load, 40);
    EXPECT_TRUE(std::isnan(one.latest_two_accuracy_ratio));
}

TEST(BatteryHealth, TheLatestTwoAccuraciesAreUnderAMarkOnlyWhenBothAre)
{
    struct {
        const char *what;
        std::vector<battery_discharge> discharges;
        double latest_two;
    } cases[] = {
        {"both overstated, the older less",
         {outage(T, 6, 40, 20, 20), outage(T + DAY, 6, 40, 20, 12), outage(T + 2 * DAY, 6, 40, 20, 15)}, 0.5},
        {"only the latest overstated", {outage(T, 6, 40, 20, 6), outage(T + DAY, 6, 40, 20, 10)}, 1.0},
        {"the one before without an estimate", {outage(T, 6, 40, 20), outage(T + DAY, 6, 40, 20, 10)}, NAN},
        {"a blip between does not count",
         {outage(T, 6, 40, 20, 12), outage(T + DAY, 1, 40, 20, 1), outage(T + 2 * DAY, 6, 40, 20, 10)}, 0.6},
    };
    for (const auto &c : cases) {
        double got = work_out(c.discharges).latest_two_accuracy_ratio;
        if (std::isnan(c.latest_two))
            EXPECT_TRUE(std::isnan(got)) << c.what << ": " << got;
        else
            EXPECT_DOUBLE_EQ(got, c.latest_two) << c.what;
    }
}

TEST(BatteryHealth, HealthIsTheLastThreesMedianOverTheFirstThrees)
{
    // Implied runtimes 50, 60, 40 | 45 | 30, 35, 20 (minutes for 20 points).
    std::vector<battery_discharge> d;
    for (double minutes : {10.0, 12.0, 8.0, 9.0, 6.0, 7.0, 4.0})
        d.push_back(outage(T + static_cast<long long>(d.size()) * DAY, minutes, 40, 20));
    battery_health h = work_out(d);
    EXPECT_EQ(h.qualifying, 7);
    EXPECT_DOUBLE_EQ(h.baseline_minutes, 50);
    EXPECT_DOUBLE_EQ(h.health_ratio, 30.0 / 50);
    EXPECT_EQ(h.latest_discharge, T + 6 * DAY);
    // A kept reference load stays, whatever the first discharge left now is.
    EXPECT_DOUBLE_EQ(work_out(d, 0, 20).reference_load, 20);
}

TEST(BatteryHealth, TheBaselineCountsFromTheBatteryDateWhenTheRecordingHoldsIt)
{
    // The old battery's two discharges, then a new one fitted at T + 10 days.
    std::vector<battery_discharge> d = {outage(T + DAY, 5, 40, 20), outage(T + 2 * DAY, 5, 40, 20),
                                        outage(T + 20 * DAY, 10, 40, 20), outage(T + 30 * DAY, 10, 40, 20)};
    battery_health fitted = work_out(d, T + 10 * DAY);
    EXPECT_EQ(fitted.basis, BATTERY_BASIS_DATE);
    EXPECT_STREQ(battery_basis_name(fitted.basis), "battery date");
    EXPECT_EQ(fitted.since, T + 10 * DAY);
    EXPECT_EQ(fitted.qualifying, 2);
    EXPECT_DOUBLE_EQ(fitted.health_ratio, 1.0);
    // A date older than the recording, or none: since recording began.
    for (long long date : {T - 300 * DAY, 0LL}) {
        battery_health h = work_out(d, date);
        EXPECT_EQ(h.basis, BATTERY_BASIS_RECORDING);
        EXPECT_STREQ(battery_basis_name(h.basis), "recording");
        EXPECT_EQ(h.since, T);
        EXPECT_EQ(h.qualifying, 4);
    }
}

TEST(BatteryHealth, TheTrendProjectsTheDateOf80PercentOrNone)
{
    // Implied runtimes 50, 47.5, 45 at days 0, 10, 20 over their median:
    // health falls 0.05 / 0.95 every 10 days from 1 / 0.95, 80 % at day 48.
    std::vector<battery_discharge> falling = {outage(T, 10, 40, 20), outage(T + 10 * DAY, 9.5, 40, 20),
                                              outage(T + 20 * DAY, 9, 40, 20)};
    battery_health h = work_out(falling);
    EXPECT_NEAR(static_cast<double>(h.projected_80_percent - T) / DAY, 48, 0.01);

    struct {
        const char *what;
        std::vector<battery_discharge> discharges;
    } none[] = {
        {"level", {outage(T, 10, 40, 20), outage(T + 10 * DAY, 10, 40, 20), outage(T + 20 * DAY, 10, 40, 20)}},
        {"rising", {outage(T, 9, 40, 20), outage(T + 10 * DAY, 9.5, 40, 20), outage(T + 20 * DAY, 10, 40, 20)}},
        {"falling over less than 14 days",
         {outage(T, 10, 40, 20), outage(T + 6 * DAY, 9, 40, 20), outage(T + 13 * DAY, 8, 40, 20)}},
        {"two discharges", {outage(T, 10, 40, 20), outage(T + 30 * DAY, 5, 40, 20)}},
        {"falling by rounding noise",
         {outage(T, 10, 40, 20), outage(T + 10 * DAY, 10, 40, 20), outage(T + 20 * DAY, 10, 40, 20.0000000000001)}},
    };
    for (const auto &c : none)
        EXPECT_EQ(work_out(c.discharges).projected_80_percent, 0) << c.what;
}

TEST(BatteryHealth, HeatAgesTheBatteryAndBringsItsReplacementForward)
{
    battery_facts facts{};
    facts.now = T + 365 * DAY;
    facts.battery_date = T;
    facts.recorded_hours = 100 * 24;
    facts.weighted_hours = 200 * 24; // a hundred days at 35 °C
    facts.reference_load = NAN;
    battery_health h;
    battery_work_out(&facts, &h);
    EXPECT_EQ(h.age_days, 365);
    EXPECT_EQ(h.thermal_age_days, 465);
    EXPECT_EQ(h.replace_by, T + static_cast<long long>(4 * 365.25 * DAY) - 100 * DAY);
    facts.life_years = 2;
    battery_work_out(&facts, &h);
    EXPECT_EQ(h.replace_by, T + static_cast<long long>(2 * 365.25 * DAY) - 100 * DAY);
    facts.battery_date = 0;
    battery_work_out(&facts, &h);
    EXPECT_EQ(h.age_days, -1);
    EXPECT_EQ(h.thermal_age_days, -1);
    EXPECT_EQ(h.replace_by, 0);
}

} // namespace
