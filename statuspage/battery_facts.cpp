// A battery's verdict and figures in words.  The thresholds are the usual
// practice: a battery below 80 % of what it first held is due for
// replacement, below 90 % worth watching; a UPS whose runtime estimate is
// more than a fifth too generous will shut down early in an outage.
#include "battery_facts.h"

#include "html_writer.h"
#include "view_tests.h"
#include "web_response.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

constexpr double WEAK_RATIO = 0.8;
constexpr double WATCH_RATIO = 0.9;
// percent_of guards the lines of WEAK_RATIO and WATCH_RATIO alone. It serves the accuracy too
// because this line equals WEAK_RATIO; with another value a printed percentage could round across
// it.
constexpr double ACCURATE_RATIO = 0.8;
// Health needs this many qualifying discharges.
constexpr int JUDGED_DISCHARGES = 2;

struct rank_look {
    battery_rank rank;
    const char *token;
    const char *label;
    const char *css_class;
    const char *tint;
};

// judge_battery searches by rank, so the order of the rows is free, but each rank needs its row:
// without one the verdict would not be filled in.
const rank_look looks[] = {
    {battery_rank::weak, "weak", "Weak", "b-bad", "t-bad"},
    {battery_rank::watch, "watch", "Watch", "b-warn", "t-warn"},
    {battery_rank::replace, "replace", "Past replace-by", "b-warn", "t-warn"},
    {battery_rank::unknown, "unknown", "Not known yet", "b-off", ""},
    {battery_rank::good, "good", "Good", "b-ok", ""},
};

const char UNKNOWN_HTML[] = "<span class=\"muted\">not known</span>";

bool known(double value)
{
    return std::isfinite(value);
}

// A ratio in whole percent, never rounded across a verdict's line: 0.799
// is weak, so it reads 79 %, not 80 %.
long long percent_of(double ratio)
{
    long long percent = std::llround(ratio * 100);
    for (double line : {WEAK_RATIO, WATCH_RATIO}) {
        long long at = std::llround(line * 100);
        // 0.799 rounds to 80 but lies below 0.8, so it becomes 79; 0.897 likewise becomes 89
        // instead of 90. 0.8 itself stays 80.
        if (ratio < line && percent >= at)
            percent = at - 1;
    }
    return percent;
}

// Appends one clause to the reason, "; " between clauses.
[[gnu::format(printf, 2, 3)]] void add_reason(battery_verdict *v, const char *format, ...)
{
    size_t used = std::strlen(v->reason);
    // The separator goes in only if both characters and a terminator fit. The clause itself is cut
    // at the end of the field.
    if (used > 0 && used + 2 < sizeof v->reason) {
        std::snprintf(v->reason + used, sizeof v->reason - used, "; ");
        used += 2;
    }
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(v->reason + used, sizeof v->reason - used, format, args);
    va_end(args);
}

battery_rank rank_of(const history_battery *b, long long now)
{
    if (!b)
        return battery_rank::unknown;
    // Either figure is enough alone: an accuracy of 0.75 ranks weak even while the health is
    // unknown.
    if ((known(b->health_ratio) && b->health_ratio < WEAK_RATIO) ||
        (known(b->runtime_accuracy_ratio) && b->runtime_accuracy_ratio < ACCURATE_RATIO))
        return battery_rank::weak;
    if (known(b->health_ratio) && b->health_ratio < WATCH_RATIO)
        return battery_rank::watch;
    // This comes before the test for unknown health, so a battery past its date says so even
    // without enough discharges to judge.
    if (b->replace_by > 0 && b->replace_by <= now)
        return battery_rank::replace;
    // A fair accuracy doesn't make up for unknown health: such a battery is not called good.
    if (!known(b->health_ratio))
        return battery_rank::unknown;
    return battery_rank::good;
}

// Every reason that holds, the worst first.
void write_reasons(const history_battery *b, long long now, battery_verdict *v)
{
    if (!b) {
        add_reason(v, "not enough discharges to judge: 0 of %d", JUDGED_DISCHARGES);
        return;
    }
    if (known(b->runtime_accuracy_ratio) && b->runtime_accuracy_ratio < ACCURATE_RATIO)
        add_reason(v, "runs out %lld %% sooner than it reports", 100 - percent_of(b->runtime_accuracy_ratio));
    // A known health is stated whatever the rank, so a good battery has a reason as well.
    if (known(b->health_ratio))
        add_reason(v, "health %lld %% of its baseline", percent_of(b->health_ratio));
    if (b->replace_by > 0 && b->replace_by <= now)
        add_reason(v, "past its replace-by date");
    // The test is on the ratio, not on qualifying: whether there were enough discharges is taken
    // from the health being known.
    if (!known(b->health_ratio))
        add_reason(v, "not enough discharges to judge: %d of %d", b->qualifying, JUDGED_DISCHARGES);
}

void write_muted_unknown(std::FILE *out)
{
    web_write(out, UNKNOWN_HTML);
}

// "2.1 years" or, under a year, "45 days".
void write_days(std::FILE *out, long long days)
{
    // 364 days stay days; 365 give 365 / 365.25, which prints as "1.0 years".
    if (days < 365)
        web_printf(out, "%lld day%s", days, days == 1 ? "" : "s");
    else
        web_printf(out, "%.1f years", static_cast<double>(days) / 365.25);
}

void write_date_html(std::FILE *out, long long time)
{
    char date[16];
    write_local_date(date, sizeof date, time);
    web_printf(out, "<time>%s</time>", date);
}

} // namespace

void write_local_date(char *text, size_t size, long long time)
{
    // A time of 0 or less, or one that localtime_r can't convert, leaves this empty text, so size
    // must be at least 1.
    text[0] = '\0';
    std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    if (time > 0 && localtime_r(&t, &local) != nullptr)
        std::strftime(text, size, "%Y-%m-%d", &local);
}

history_battery battery_as_of(const history_battery &battery, long long now)
{
    history_battery aged = battery;
    // Whole days count: 200000 seconds add 2. A clock behind computed adds none rather than making
    // the battery younger.
    long long days = now > battery.computed ? (now - battery.computed) / 86400 : 0;
    // A negative age means unknown and has to stay so: adding 5 days to -1 would give an age of 4.
    // computed isn't moved on, so a result passed in again would gain the same days twice.
    if (aged.age_days >= 0)
        aged.age_days += days;
    if (aged.thermal_age_days >= 0)
        aged.thermal_age_days += days;
    return aged;
}

void judge_battery(const history_battery *battery, long long now, battery_verdict *verdict)
{
    battery_rank rank = rank_of(battery, now);
    for (const rank_look &look : looks) {
        if (look.rank != rank)
            continue;
        *verdict = {rank, look.token, look.label, look.css_class, look.tint, ""};
    }
    // This has to follow the loop: filling the verdict empties its reason, and the clauses are
    // appended to what is there.
    write_reasons(battery, now, verdict);
}

void write_verdict_badge_html(std::FILE *out, const battery_verdict &verdict)
{
    web_printf(out, "<span class=\"badge %s\">%s</span>", verdict.css_class, verdict.label);
}

void write_health_html(std::FILE *out, const history_battery *b)
{
    if (b && known(b->health_ratio))
        web_printf(out, "<strong>%lld %%</strong>", percent_of(b->health_ratio));
    else
        write_muted_unknown(out);
    int qualifying = b ? b->qualifying : 0;
    web_printf(out, "<span class=\"since\">%d discharge%s", qualifying, qualifying == 1 ? "" : "s");
    if (b && b->since > 0) {
        char month[16];
        write_local_date(month, sizeof month, b->since);
        // "2026-11-03" has its second hyphen at index 7, so this leaves "2026-11".
        month[7] = '\0'; // the month is confidence enough
        web_printf(out, " since %s, %s", month,
                   std::strcmp(b->basis, "battery date") == 0 ? "the battery date" : "when recording began");
    }
    web_write(out, "</span>");
}

void write_accuracy_html(std::FILE *out, const history_battery *b)
{
    if (!b || !known(b->runtime_accuracy_ratio)) {
        write_muted_unknown(out);
        return;
    }
    web_printf(out, "%.2f", b->runtime_accuracy_ratio);
    if (b->runtime_accuracy_ratio < ACCURATE_RATIO)
        web_printf(out, " <strong>(runs out %lld %% sooner)</strong>", 100 - percent_of(b->runtime_accuracy_ratio));
}

void write_age_html(std::FILE *out, const history_battery *b)
{
    if (!b || b->age_days < 0) {
        write_muted_unknown(out);
        return;
    }
    write_days(out, b->age_days);
    // The thermal age appears beneath a known age and is left out when unknown.
    if (b->thermal_age_days >= 0) {
        web_write(out, "<span class=\"since\">thermal ");
        write_days(out, b->thermal_age_days);
        web_write(out, "</span>");
    }
}

void write_replace_by_html(std::FILE *out, const history_battery *b)
{
    if (!b || b->replace_by <= 0)
        write_muted_unknown(out);
    else
        write_date_html(out, b->replace_by);
}

void write_projection_html(std::FILE *out, const history_battery *b)
{
    // 0 means no date was projected. With at least 3 qualifying discharges and a known health that
    // is a finding, "none projected"; with less it is simply not known.
    if (b && b->projected_80_percent != 0)
        write_date_html(out, b->projected_80_percent);
    else if (b && b->qualifying >= 3 && known(b->health_ratio))
        web_write(out, "<span class=\"muted\">none projected</span>");
    else
        write_muted_unknown(out);
}

void write_last_test_html(std::FILE *out, const history_test *test)
{
    if (!test) {
        web_write(out, "<span class=\"muted\">none recorded</span>");
        return;
    }
    write_date_html(out, test->start);
    web_write(out, std::strcmp(test->kind, "calibration") == 0 ? " calibration, " : " ");
    write_test_result_html(out, *test);
}

void write_battery_members_json(std::FILE *out, json_list &list, const history_battery *b)
{
    json_member(out, list, "health_ratio");
    // NaN takes the place of a missing battery's ratio, so both cases print alike.
    json_number(out, b ? b->health_ratio : NAN, nullptr);
    json_member(out, list, "health_basis");
    // An empty basis and a missing battery both give "recording", so this member has a word in
    // every case.
    json_string(out, b && b->basis[0] ? b->basis : "recording");
    json_member(out, list, "qualifying_discharges");
    web_printf(out, "%d", b ? b->qualifying : 0);
    json_member(out, list, "runtime_accuracy_ratio");
    json_number(out, b ? b->runtime_accuracy_ratio : NAN, nullptr);
    const struct {
        const char *name;
        long long days;
    } ages[] = {{"age_days", b ? b->age_days : -1}, {"thermal_age_days", b ? b->thermal_age_days : -1}};
    for (const auto &age : ages) {
        json_member(out, list, age.name);
        // 0 is a real age, that of a battery less than a day old; below it means unknown and is
        // written as null.
        if (age.days >= 0)
            web_printf(out, "%lld", age.days);
        else
            web_write(out, "null");
    }
    json_member(out, list, "replace_by");
    json_time(out, b ? b->replace_by : 0);
    json_member(out, list, "projected_80_percent");
    json_time(out, b ? b->projected_80_percent : 0);
}
