// What the pages say of a UPS's battery, from what the recorder worked out
// of its discharges: where it ranks among the fleet's batteries and why,
// in words, and its figures as the batteries page, the UPS page and the
// JSON write them.  Unknown is never shown as healthy.
#pragma once

#include "history_store.h"
#include "json_writer.h"

#include <cstddef>
#include <cstdio>

// Worst first: health below 80 % or a runtime that runs out more than 20 %
// sooner than the UPS says; health below 90 %; past its replace-by date;
// not enough discharges to judge; good.
enum class battery_rank { weak, watch, replace, unknown, good };

constexpr size_t BATTERY_REASON_SIZE = 192;

struct battery_verdict {
    battery_rank rank;
    const char *token;     // "weak": the rank in the JSON
    const char *label;     // "Weak": what its badge reads
    const char *css_class; // the badge's colour
    const char *tint;      // the row's, "" for none
    char reason[BATTERY_REASON_SIZE]; // "runs out 40 % sooner than it reports"
};

// battery's ages as of now rather than as of when it was worked out: a
// battery ages between its discharges too (unrecorded time as at 25 °C,
// as the recorder counts it).
history_battery battery_as_of(const history_battery &battery, long long now);

// The verdict on battery at now; battery null: the recorder has worked
// nothing out for the UPS (no discharge ended yet).
void judge_battery(const history_battery *battery, long long now, battery_verdict *verdict);

// "60 %", with the confidence beneath it: "6 discharges since 2026-11,
// when recording began" (or "…, the battery date").
void write_health_html(std::FILE *out, const history_battery *battery);
// "0.60 (runs out 40 % sooner)", "1.00", or unknown.
void write_accuracy_html(std::FILE *out, const history_battery *battery);
// "2.1 years, thermal 2.3 years", or unknown without a battery date.
void write_age_html(std::FILE *out, const history_battery *battery);
// A date, "none" when the figure has nothing to say, or unknown.
void write_replace_by_html(std::FILE *out, const history_battery *battery);
void write_projection_html(std::FILE *out, const history_battery *battery);
// "2026-12-20 passed (OK)", or that there was none; test null for none.
void write_last_test_html(std::FILE *out, const history_test *test);
// The badge of a verdict.
void write_verdict_badge_html(std::FILE *out, const battery_verdict &verdict);

// "2026-12-20" of a time in local time (empty text for 0).
void write_local_date(char *text, size_t size, long long time);

// The members of a host's "battery" object, without its braces; battery
// null: nothing worked out, every figure null and none qualifying.
void write_battery_members_json(std::FILE *out, json_list &list, const history_battery *battery);
