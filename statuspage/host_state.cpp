#include "host_state.h"

#include "status_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

struct badge_class {
    const char *label;
    const char *tint;
};

// Worst first: a lost link or a host that does not answer hides whatever
// the UPS is doing; then what is about to end the load, then running on
// battery, then what needs doing some day.
const badge_class classes[] = {
    {"Communication lost", "t-bad"}, {"Unreachable", "t-bad"},   {"Bad reply", "t-bad"},
    {"Low battery", "t-bad"},        {"Overload", "t-bad"},      {"On battery", "t-warn"},
    {"Replace battery", "t-warn"},   {"Status unknown", "t-warn"}, {"On line", ""},
};

} // namespace

void live_host_state(const host_entry &entry, int index, const status_report &fetched, long long now,
                     host_state *state)
{
    *state = {};
    state->entry = &entry;
    state->index = index;
    state->source = data_source::live;
    state->as_of = now;
    state->outcome = classify_fetch(fetched);
    state->reachable = state->outcome == fetch_outcome::report;
    state->report = state->reachable ? fetched.text : "";
    describe_failure(fetched, state->why, sizeof state->why);
    static report_index report; // one host at a time; too large for the stack
    report_index_build(&report, state->report);
    report_index_status_words(&report, state->words, sizeof state->words);
    state->flags = status_word_flags(state->words);
    state->badge = pick_badge(state->flags, state->reachable);
    if (!state->reachable)
        return;
    state->last_seen = now;
    char date[128];
    if (report_index_value(&report, "DATE", date, sizeof date))
        state->dated = report_date_seconds(date, &state->report_time) == 1;
    double on_battery = 0;
    if ((state->flags & UPS_ONBATT) && report_index_number(&report, "TONBATT", &on_battery) &&
        on_battery >= 0)
        state->on_battery_since = now - static_cast<long long>(on_battery);
}

int badge_rank(const status_badge &badge)
{
    for (size_t i = 0; i < std::size(classes); ++i)
        if (std::strcmp(classes[i].label, badge.label) == 0)
            return static_cast<int>(i);
    // A badge this table does not know yet stands with the unknown.
    return static_cast<int>(std::size(classes)) - 2;
}

const char *badge_tint(const status_badge &badge)
{
    return classes[badge_rank(badge)].tint;
}

void order_worst_first(const host_state *states, int count, int *order)
{
    for (int i = 0; i < count; ++i)
        order[i] = i;
    std::stable_sort(order, order + count, [states](int a, int b) {
        return badge_rank(states[a].badge) < badge_rank(states[b].badge);
    });
}

bool report_age(const host_state &state, long long *seconds)
{
    if (!state.dated)
        return false;
    *seconds = state.as_of - state.report_time;
    return true;
}
