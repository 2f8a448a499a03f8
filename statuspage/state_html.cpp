// The pieces of a host's state that every page writes the same way.
#include "host_state.h"

#include "html_writer.h"
#include "status_report.h"
#include "web_response.h"
#include "web_time.h"

#include <cmath>
#include <cstring>
#include <ctime>

// Turns a filled host_state into the HTML fragments that show its report's age, its badge, its
// time on battery and its latest transition, and writes the page's "as of" line. Each function
// only reads the state and writes to out, so the state must have been filled first by the live or
// the recorded path. Spans of time are measured to as_of, the moment of the data, rather than to
// the moment of writing. A last-known host takes its own path through the badge, which also tells
// of its time on battery.
void write_age_html(std::FILE *out, const host_state &state)
{
    long long age = 0;
    if (!report_age(state, &age))
        return;
    char duration[32];
    write_duration(duration, sizeof duration, age);
    // Strictly greater, as in decide_state, so text and badge agree: 300 seconds still reads as
    // "ago", 301 as stale.
    if (age > STALE_SECONDS)
        web_printf(out, " <strong class=\"stale\">stale, %s old</strong>", duration);
    else
        web_printf(out, " <span class=\"muted\">(%s ago)</span>", duration);
}

void write_on_battery_html(std::FILE *out, const host_state &state, const char *separator)
{
    // A silent host's time on battery is not known to go on.
    if (state.on_battery_since <= 0 || state.last_known)
        return;
    // Written only once there is something to follow it, so a caller never gets a dangling
    // separator.
    web_write(out, separator);
    char duration[32];
    char since[32];
    // With as_of at 14:43 and a start at 14:31 this gives 12 minutes, however much later the page
    // is written.
    write_duration(duration, sizeof duration, state.as_of - state.on_battery_since);
    write_clock_minutes(since, sizeof since, state.on_battery_since, state.as_of);
    web_printf(out, "<span class=\"since\">On battery for %s (since %s)</span>", duration, since);
}

void write_as_of_html(std::FILE *out, const recorder_source &source, data_source from, long long as_of)
{
    char clock[32];
    char zone[64];
    long long now = std::time(nullptr);
    write_clock(clock, sizeof clock, as_of, now);
    write_time_zone(zone, sizeof zone, now);
    web_printf(out, "<p class=\"muted asof\">As of %s, %s.", clock,
               from == data_source::live ? "live from each UPS host" : "from the recorder");
    // Once a page: every time on it is the server's local time.
    if (zone[0])
        web_printf(out, " Times are %s.", zone);
    web_write(out, "</p>\n");
    if (source.note[0]) {
        web_write(out, "<p class=\"note\">");
        html_text(out, source.note);
        web_write(out, "</p>\n");
    }
}

namespace {

// " — on battery since 19:05, last seen 19:12 · 84 % · 31.2 min left at
// 19:12": a host lost while on battery, with what it had left when it was
// last heard of, and when that was.
void write_lost_on_battery(std::FILE *out, const host_state &state)
{
    // One buffer serves three times in turn, so each must be printed before the next is formatted.
    char clock[32];
    web_write(out, " \xE2\x80\x94 on battery");
    // For a last-known host the start comes only from the recorder's outage, since read_report
    // counts back from TONBATT only for a reachable host; without it the text stops at "on
    // battery".
    if (state.on_battery_since > 0) {
        write_clock_minutes(clock, sizeof clock, state.on_battery_since, state.as_of);
        web_printf(out, " since %s", clock);
    }
    if (state.last_seen <= 0)
        return;
    write_clock_minutes(clock, sizeof clock, state.last_seen, state.as_of);
    web_printf(out, ", last seen %s", clock);
    // The readings are those of the last report, and say when they were had.
    double charge = state.reading.values[UPS_CHARGE];
    double runtime = state.reading.values[UPS_RUNTIME];
    // NaN marks a value the reading does not have; each is left out on its own, and the closing
    // "at" needs at least one of them.
    bool has_charge = !std::isnan(charge), has_runtime = !std::isnan(runtime);
    if (has_charge) {
        web_write(out, " \xC2\xB7 ");
        web_write_fixed(out, charge, 0);
        web_write(out, " %");
    }
    if (has_runtime) {
        web_write(out, " \xC2\xB7 ");
        web_write_fixed(out, runtime, 1);
        web_write(out, " min left");
    }
    if (has_charge || has_runtime) {
        long long had = state.reading_time > 0 ? state.reading_time : state.last_seen;
        write_clock_minutes(clock, sizeof clock, had, state.as_of);
        web_printf(out, " at %s", clock);
    }
}

} // namespace

void write_state_badge_html(std::FILE *out, const host_state &state)
{
    if (!state.last_known) {
        write_badge_html(out, state.badge, state.words, state.reachable);
        return;
    }
    // The words belong to the last report, so they are withheld here lest they read as the present
    // state.
    write_badge_html(out, state.badge, "", false);
    // Decided by the last report's flags and not by the badge: a host whose outcome is broken
    // keeps its ordinary badge but still gets this text.
    if (state.flags & UPS_ONBATT) {
        write_lost_on_battery(out, state);
        return;
    }
    web_printf(out, " \xE2\x80\x94 %s", state.was);
    if (state.last_seen <= 0)
        return;
    char clock[32];
    char ago[32];
    write_clock_minutes(clock, sizeof clock, state.last_seen, state.as_of);
    write_duration(ago, sizeof ago, state.as_of - state.last_seen);
    web_printf(out, " <span class=\"since\">last seen %s (%s ago)</span>", clock, ago);
}

namespace {

// The recorder's name for a transition, and the words put before "since 14:31" for it.
struct transition_label {
    const char *name;
    const char *since;
};

const transition_label transition_labels[] = {
    {"onbatt", "On battery"},         {"online", "Back on line"},
    {"lowbatt", "Low battery"},       {"overload", "Overload"},
    {"replacebatt", "Replace battery"}, {"overloadend", "Load normal"},
    {"replacebattend", "Battery OK"}, {"commlost", "Communication lost"},
    {"commrestored", "Communication back"}, {"unreachable", "Unreachable"},
    {"reachable", "Reachable again"},     {"selftest", "Self-test"},
    {"selftestend", "Self-test over"},    {"selftestfailed", "Self-test failed"},
    {"calibration", "Calibration"},       {"calibrationend", "Calibration over"},
};

} // namespace

void write_transition_html(std::FILE *out, const host_state &state, const char *separator)
{
    if (!state.transition[0] || state.transition_time <= 0)
        return;
    // The time on battery already says since when.
    if (std::strcmp(state.transition, "onbatt") == 0 && state.on_battery_since > 0)
        return;
    // A name missing from the table is shown as the recorder wrote it.
    const char *since = state.transition;
    for (const transition_label &t : transition_labels)
        if (std::strcmp(t.name, state.transition) == 0)
            since = t.since;
    char clock[32];
    write_clock_minutes(clock, sizeof clock, state.transition_time, state.as_of);
    web_printf(out, "%s<span class=\"since\">%s since %s</span>", separator, since, clock);
}
