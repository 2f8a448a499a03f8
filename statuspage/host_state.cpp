#include "host_state.h"

#include "status_report.h"
#include "text_helpers.h"
#include "ups_reading.h"
#include "web_response.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The state of the host, the first of the table that applies: from what
// it answered or why it did not, what it was last known to do, whether the
// time on battery is a test, and how old its report is.
void decide_state(host_state *state)
{
    if (!state->reachable) {
        state->badge = pick_badge(0, state->outcome);
        if (state->last_known && state->outcome != fetch_outcome::broken && (state->flags & UPS_ONBATT))
            state->badge = lost_on_battery_badge();
        return;
    }
    state->badge = pick_badge(state->flags, state->outcome);
    // A test that runs too long is a real outage; a calibration is a test
    // for as long as the UPS says so.
    bool too_long = state->on_battery_since > 0 &&
                    state->as_of - state->on_battery_since > SELF_TEST_LIMIT_SECONDS;
    bool testing = (state->flags & UPS_ONBATT) &&
                   (state->test == UPS_TEST_CALIBRATION || (state->test == UPS_TEST_SELF && !too_long));
    if (testing && state->badge.rank >= pick_badge(UPS_ONBATT, fetch_outcome::report).rank)
        state->badge = self_test_badge();
    long long age = 0;
    if (report_age(*state, &age) && age > STALE_SECONDS && state->badge.rank > stale_badge().rank)
        state->badge = stale_badge();
}

// What a report says of the UPS: the client's one reading of it, its
// status words and badge, its date, and since when it is on battery by its
// own count (TONBATT, seconds on battery, back from the time of the data).
void read_report(host_state *state)
{
    ups_read_text_lines(state->report, &state->lines, &state->reading);
    copy_cut(state->words, sizeof state->words, state->reading.words);
    state->flags = state->reading.flags;
    state->dated = state->reading.dated != 0;
    state->report_time = state->reading.date_seconds;
    state->test = ups_test_kind(&state->reading);
    double on_battery = state->reading.values[UPS_ON_BATTERY];
    if (state->reachable && (state->flags & UPS_ONBATT) && !std::isnan(on_battery))
        state->on_battery_since = state->as_of - static_cast<long long>(on_battery);
    decide_state(state);
}

// "was on battery, 9 %": the badge the host had at its last report, read
// by read_report just before.
void describe_last_known(host_state *state)
{
    const char *label = pick_badge(state->flags, fetch_outcome::report).label;
    double charge = state->reading.values[UPS_CHARGE];
    char lower = label[0] >= 'A' && label[0] <= 'Z' ? static_cast<char>(label[0] - 'A' + 'a') : label[0];
    if (!std::isnan(charge)) {
        char percent[32];
        format_fixed(percent, sizeof percent, charge, 0);
        std::snprintf(state->was, sizeof state->was, "was %c%s, %s %%", lower, label + 1, percent);
    } else {
        std::snprintf(state->was, sizeof state->was, "was %c%s", lower, label + 1);
    }
}

void copy_transition(host_state *state, const history_latest &latest)
{
    std::snprintf(state->transition, sizeof state->transition, "%s", latest.transition);
    state->transition_time = latest.transition_time;
}

} // namespace

void live_host_state(const host_entry &entry, int index, const status_report &fetched, long long now,
                     host_state *state)
{
    *state = {};
    ups_reading_clear(&state->reading);
    report_index_build(&state->lines, "");
    state->entry = &entry;
    state->index = index;
    state->source = data_source::live;
    state->as_of = now;
    state->outcome = classify_fetch(fetched);
    state->reachable = state->outcome == fetch_outcome::report;
    state->report = state->reachable ? fetched.text : "";
    state->truncated = state->reachable && fetched.truncated;
    describe_failure(fetched, state->why, sizeof state->why);
    if (state->reachable) {
        state->last_seen = now;
        state->reading_time = now;
    }
    read_report(state);
}

void recorded_host_state(const host_entry &entry, int index, const history_latest &latest, bool seen,
                         host_state *state)
{
    *state = {};
    ups_reading_clear(&state->reading);
    report_index_build(&state->lines, "");
    state->entry = &entry;
    state->index = index;
    state->source = data_source::recorder;
    state->report = "";
    if (!seen) {
        state->outcome = fetch_outcome::failed;
        state->badge = pick_badge(0, fetch_outcome::failed);
        std::snprintf(state->why, sizeof state->why, "%s", "the recorder has not polled this host yet");
        return;
    }
    state->as_of = latest.sample.time;
    state->reachable = latest.sample.reachable != 0;
    state->outcome = state->reachable ? fetch_outcome::report : fetch_outcome::failed;
    if (state->reachable) {
        state->report = latest.report;
        state->last_seen = latest.last_good;
        state->reading_time = latest.report_time;
        read_report(state);
    } else {
        std::snprintf(state->why, sizeof state->why, "%s", latest.sample.error);
        state->badge = pick_badge(0, fetch_outcome::failed);
        add_last_known(state, latest);
    }
    // The recorder's own count of the outage, when it has one; a test that
    // has become an outage is one no longer.
    if (latest.on_battery_since > 0 && state->reachable) {
        state->on_battery_since = latest.on_battery_since;
        decide_state(state);
    }
    copy_transition(state, latest);
}

void add_last_known(host_state *state, const history_latest &latest)
{
    copy_transition(state, latest);
    state->last_seen = latest.last_good;
    if (latest.report_time <= 0 || latest.report[0] == '\0')
        return;
    state->report = latest.report;
    state->last_known = true;
    state->reading_time = latest.report_time;
    read_report(state);
    describe_last_known(state);
    // Since when it was on battery, when it went silent on battery: the
    // outage the recorder keeps for it.
    if ((state->flags & UPS_ONBATT) && latest.on_battery_since > 0)
        state->on_battery_since = latest.on_battery_since;
}

void order_worst_first(const host_state *states, int count, int *order)
{
    for (int i = 0; i < count; ++i)
        order[i] = i;
    std::stable_sort(order, order + count, [states](int a, int b) {
        return states[a].badge.rank < states[b].badge.rank;
    });
}

bool report_age(const host_state &state, long long *seconds)
{
    if (!state.dated)
        return false;
    *seconds = state.as_of - state.report_time;
    return true;
}
