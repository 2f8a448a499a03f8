/*
 * Chooses round ticks for a chart's value and time axes, places times and values on the drawing,
 * and writes the axes as SVG lines and labels. Both axes are found by trial, from the least step
 * up until one gives few enough ticks; time steps are walked in local time, so that labels fall on
 * wall-clock hours and dates. write_chart_axes is handed the value axis but works out the time
 * ticks itself from the frame's range, and labels the two ends with their dates when there are
 * none.
 */
#include "chart_axes.h"

#include "web_response.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace {

constexpr int STEPS_MAX = 4;
constexpr int TIME_TICKS_WANTED = 5;
constexpr long long DAY = 86400;

// The first factor that fits is taken. 20 is needed: a step of 10 powers is wider than a quarter
// of the range, yet a range lying across its ticks can still touch five such steps.
const double round_factors[] = {1, 2, 2.5, 5, 10, 20};
// Readings are in hundredths: a bound within this of a tick is on it.
constexpr double ON_TICK = 1e-9;

int decimals_of(double step)
{
    if (step >= 1 && step == std::floor(step))
        return 0;
    return step * 10 == std::floor(step * 10) ? 1 : 2;
}

// The steps the time axis chooses from, least first.
const long long time_steps[] = {300, 900, 1800, 3600, 3 * 3600, 6 * 3600, 12 * 3600, DAY, 2 * DAY, 7 * DAY};

// Days since 1970-01-01 of a local date.
long long day_number(const std::tm &local)
{
    std::tm date{};
    date.tm_year = local.tm_year;
    date.tm_mon = local.tm_mon;
    date.tm_mday = local.tm_mday;
    // timegm takes the local date as if it were UTC, so the division is exact whatever the zone's
    // offset or clock changes.
    return static_cast<long long>(timegm(&date)) / DAY;
}

// A tick on a day boundary: days of the step counted from a Monday (day 4
// of the count was one), so that weeks begin on Mondays.
bool on_day_step(const std::tm &local, long long days)
{
    long long n = day_number(local) - 4;
    // The remainder keeps the sign of n, which is negative before 1970-01-05; adding days turns a
    // -3 in a 7-day step into 4.
    return (n % days + days) % days == 0;
}

void label_tick(const std::tm &local, time_tick *tick)
{
    if (local.tm_hour == 0 && local.tm_min == 0) {
        char month[8];
        if (std::strftime(month, sizeof month, "%b", &local) == 0)
            month[0] = '\0';
        std::snprintf(tick->label, sizeof tick->label, "%s %d", month, local.tm_mday);
    } else if (std::strftime(tick->label, sizeof tick->label, "%H:%M", &local) == 0) {
        tick->label[0] = '\0';
    }
}

// The wall-clock time of midnight of day's local date plus seconds and
// days, whatever the clock's changes in between (mktime normalises).
bool local_at(const std::tm &day, long long days, long long seconds, long long *time, std::tm *local)
{
    std::tm t{};
    t.tm_year = day.tm_year;
    t.tm_mon = day.tm_mon;
    t.tm_mday = day.tm_mday + static_cast<int>(days);
    t.tm_hour = static_cast<int>(seconds / 3600);
    t.tm_min = static_cast<int>(seconds % 3600 / 60);
    // -1 lets mktime find out whether summer time holds; a day past the month's end, such as
    // January 32, becomes February 1.
    t.tm_isdst = -1;
    std::time_t when = std::mktime(&t);
    if (when == static_cast<std::time_t>(-1))
        return false;
    *time = static_cast<long long>(when);
    return localtime_r(&when, local) != nullptr;
}

int ticks_every(long long from, long long to, long long step, time_tick *ticks, int max)
{
    std::tm first{};
    std::time_t start = static_cast<std::time_t>(from);
    if (localtime_r(&start, &first) == nullptr)
        return 0;
    int count = 0;
    long long per_day = step < DAY ? DAY / step : 1;
    long long days = (to - from) / DAY + 2;
    // From the step of the first day the range begins in (an hour early,
    // for a clock set back since midnight).
    long long begin = step < DAY ? (first.tm_hour * 3600LL + first.tm_min * 60 - 3600) / step : 0;
    for (long long d = 0; d < days; ++d) {
        // From 10:20 with hourly steps begin is (37200 - 3600) / 3600 = 9, so the walk starts at
        // 09:00; later days start at midnight. Shortly after midnight begin can be negative, and 0
        // is used.
        for (long long k = d == 0 && begin > 0 ? begin : 0; k < per_day; ++k) {
            long long time = 0;
            std::tm local{};
            if (!local_at(first, d, k * (step < DAY ? step : 0), &time, &local))
                continue;
            if (time > to)
                return count;
            if (time < from || (step >= DAY && !on_day_step(local, step / DAY)))
                continue;
            if (count == max)
                return count + 1; // more than fit: this step is too small
            ticks[count].time = time;
            label_tick(local, &ticks[count]);
            ++count;
        }
    }
    return count;
}

} // namespace

value_axis round_value_axis(double low, double high)
{
    // Equal bounds would send 0 to log10; a flat 230 gets the range 230 to 231.
    if (!(high > low))
        high = low + 1;
    double power = std::pow(10, std::floor(std::log10((high - low) / STEPS_MAX)));
    value_axis axis{};
    for (double factor : round_factors) {
        double step = factor * power;
        // The tolerance is in steps: 0.3 / 0.1 comes out just under 3, and floor alone would drop
        // the bottom to 0.2.
        double bottom = std::floor(low / step + ON_TICK) * step, top = std::ceil(high / step - ON_TICK) * step;
        int steps = static_cast<int>(std::lround((top - bottom) / step));
        axis = {bottom, top, step, steps + 1, decimals_of(step)};
        // For 0 to 100 power is 10: steps of 10 and 20 give 10 and 5 steps, 25 gives 4, so the
        // axis has five ticks without decimals.
        if (steps <= STEPS_MAX)
            break;
    }
    return axis;
}

int round_time_ticks(long long from, long long to, time_tick *ticks, int max)
{
    if (to <= from || max <= 0)
        return 0;
    time_tick found[TIME_TICKS_WANTED];
    int wanted = max < TIME_TICKS_WANTED ? max : TIME_TICKS_WANTED;
    for (long long step : time_steps) {
        // A quick sieve before the exact count: 24 hours skip the 3-hour step, as 8 is over 5, and
        // go on to 6 hours, which gives 4.
        if ((to - from) / step > TIME_TICKS_WANTED)
            continue;
        int count = ticks_every(from, to, step, found, wanted);
        if (count <= wanted) {
            for (int i = 0; i < count; ++i)
                ticks[i] = found[i];
            return count;
        }
    }
    return 0;
}

double chart_x(const chart_frame &f, long long time)
{
    // f.to must differ from f.from. write_chart_axes gets here only with ticks, which it has only
    // when to is after from.
    double share = static_cast<double>(time - f.from) / static_cast<double>(f.to - f.from);
    share = share < 0 ? 0 : share > 1 ? 1 : share;
    return CHART_LEFT + share * (CHART_RIGHT - CHART_LEFT);
}

double chart_y(const chart_frame &f, double value)
{
    double share = (value - f.bottom) / (f.top - f.bottom);
    share = share < 0 ? 0 : share > 1 ? 1 : share;
    // SVG counts y downwards, so larger values are subtracted from the bottom.
    return CHART_BOTTOM - share * (CHART_BOTTOM - CHART_TOP);
}

namespace {

// Labels of times this close to an end are aligned to it, not centred.
constexpr double EDGE_LABEL = 40;

void date_tick(long long time, time_tick *tick)
{
    tick->time = time;
    tick->label[0] = '\0';
    std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    if (localtime_r(&t, &local) != nullptr)
        std::strftime(tick->label, sizeof tick->label, "%Y-%m-%d", &local);
}

} // namespace

void write_chart_axes(std::FILE *out, const chart_frame &f, const value_axis &axis)
{
    for (int k = 0; k < axis.ticks; ++k) {
        double value = axis.bottom + axis.step * k;
        double y = chart_y(f, value);
        web_printf(out, "<line class=\"%s\" x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\"/>",
                   k == 0 ? "axis" : "grid", CHART_LEFT, y, CHART_RIGHT, y);
        web_printf(out, "<text class=\"y\" x=\"%.0f\" y=\"%.1f\" dy=\"0.35em\" text-anchor=\"end\">%.*f</text>",
                   CHART_LEFT - 6, y, axis.decimals, value);
    }
    time_tick ticks[TIME_TICKS_MAX];
    int count = round_time_ticks(f.from, f.to, ticks, TIME_TICKS_MAX);
    // A range of six weeks or more skips even the 7-day step, so its two ends are labelled
    // instead.
    if (count == 0 && f.to > f.from) {
        date_tick(f.from, &ticks[0]);
        date_tick(f.to, &ticks[1]);
        count = 2;
    }
    for (int k = 0; k < count; ++k) {
        double x = chart_x(f, ticks[k].time);
        const char *anchor = x - CHART_LEFT < EDGE_LABEL    ? "start"
                             : CHART_RIGHT - x < EDGE_LABEL ? "end"
                                                            : "middle";
        web_printf(out, "<line class=\"tick\" x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\"/>", x,
                   CHART_BOTTOM, x, CHART_BOTTOM + 4);
        web_printf(out, "<text class=\"x\" x=\"%.1f\" y=\"%.0f\" dy=\"1em\" text-anchor=\"%s\">%s</text>", x,
                   CHART_BOTTOM + 6, anchor, ticks[k].label);
    }
}
