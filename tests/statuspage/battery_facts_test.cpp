// The batteries' verdicts at the edges of their lines: where a battery
// ranks, and the reason it is given, in words that never round across a
// line.
#include "battery_facts.h"

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr long long NOW = 1800000000;

history_battery battery(double health, double accuracy, int qualifying, long long replace_by = 0)
{
    history_battery b{};
    std::strcpy(b.basis, "recording");
    b.computed = NOW;
    b.qualifying = qualifying;
    b.health_ratio = health;
    b.runtime_accuracy_ratio = accuracy;
    b.age_days = -1;
    b.thermal_age_days = -1;
    b.replace_by = replace_by;
    return b;
}

TEST(BatteryVerdict, RanksAndReasonsAtTheLines)
{
    const struct {
        history_battery b;
        const char *token;
        const char *reason;
    } cases[] = {
        {battery(0.799, 1.0, 4), "weak", "health 79 % of its baseline"},
        {battery(0.8, 1.0, 4), "watch", "health 80 % of its baseline"},
        {battery(0.899, 1.0, 4), "watch", "health 89 % of its baseline"},
        {battery(0.9, 1.0, 4), "good", "health 90 % of its baseline"},
        {battery(1.0, 0.799, 4), "weak", "runs out 21 % sooner than it reports; health 100 % of its baseline"},
        {battery(1.0, 0.8, 4), "good", "health 100 % of its baseline"},
        // One discharge says how far its estimate is off, not its health.
        {battery(NAN, 0.5, 1), "weak", "runs out 50 % sooner than it reports; not enough discharges to judge: 1 of 2"},
        {battery(NAN, NAN, 0, NOW - 1), "replace", "past its replace-by date; not enough discharges to judge: 0 of 2"},
        {battery(NAN, 1.0, 1, NOW + 86400), "unknown", "not enough discharges to judge: 1 of 2"},
        {battery(0.95, 1.0, 6, NOW), "replace", "health 95 % of its baseline; past its replace-by date"},
    };
    for (const auto &c : cases) {
        battery_verdict v;
        judge_battery(&c.b, NOW, &v);
        EXPECT_STREQ(v.token, c.token) << c.reason;
        EXPECT_STREQ(v.reason, c.reason);
    }
    battery_verdict none;
    judge_battery(nullptr, NOW, &none);
    EXPECT_STREQ(none.token, "unknown");
    EXPECT_STREQ(none.reason, "not enough discharges to judge: 0 of 2");
}

TEST(BatteryVerdict, AgesCountOnFromWhenTheyWereWorkedOut)
{
    history_battery b = battery(1.0, 1.0, 3);
    b.age_days = 100;
    b.thermal_age_days = 120;
    history_battery later = battery_as_of(b, NOW + 10 * 86400 + 3600);
    EXPECT_EQ(later.age_days, 110);
    EXPECT_EQ(later.thermal_age_days, 130);
    b.age_days = b.thermal_age_days = -1; // unknown stays unknown
    EXPECT_EQ(battery_as_of(b, NOW + 86400).age_days, -1);
    // A reader's clock behind the recorder's takes nothing off.
    b.age_days = 5;
    EXPECT_EQ(battery_as_of(b, NOW - 86400).age_days, 5);
}

} // namespace
