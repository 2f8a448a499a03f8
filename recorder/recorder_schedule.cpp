// The recorder's decisions of when, on clock readings passed in; see
// recorder_schedule.h.
#include "recorder_schedule.h"

#include "plain_text.h"
#include "status_report.h"
#include "text_helpers.h"
#include "ups_reading.h"

#include <cmath>
#include <cstring>

namespace {

// A step is the wall and monotonic clocks disagreeing about the time since
// the last cycle by more than this many intervals: less is a slow cycle,
// a small correction or rounding.
constexpr long long STEP_INTERVALS = 2;

// The fetch between cycles due at at_ms, or -1 when it would not end
// before the next cycle is due.
long long fetch_before_cycle(const recorder_schedule &s, long long at_ms)
{
    return at_ms + s.timeout_ms <= s.planned_ms ? at_ms : -1;
}

// "the daemon answers ERR ...": the reply's first line, its control bytes
// escaped, since the log may be read on a terminal.
void write_daemon_answer(const status_report &r, char *why, size_t size)
{
    if (size == 0)
        return;
    char shown[4 * 200 + 1];
    size_t len = std::strcspn(r.text, "\r\n");
    escape_controls(r.text, len < 200 ? len : 200, shown, sizeof shown);
    copy_cut(why, size, "the daemon answers ");
    size_t used = std::strlen(why);
    copy_cut(why + used, size - used, shown);
}

} // namespace

void recorder_schedule_start(recorder_schedule *s, int interval_s, double timeout_s, int events_every_s,
                             long long now_ms)
{
    s->interval_s = interval_s;
    s->events_every_s = events_every_s;
    s->timeout_ms = std::llround(timeout_s * 1000);
    s->cycle = 0;
    // Each start is the one planned, not the moment the sleep ended, so the
    // wake-ups' small delays do not add up.
    s->planned_ms = now_ms;
    s->events_at_ms = -1;
}

recorder_task recorder_schedule_next(const recorder_schedule *s)
{
    if (s->events_at_ms >= 0)
        return {RECORDER_TASK_EVENTS, s->events_at_ms, 0};
    return {RECORDER_TASK_CYCLE, s->planned_ms, recorder_events_due(s->cycle, s->interval_s, s->events_every_s)};
}

// With an interval over a minute the cycles alone would store a new event
// line up to an interval late, so between them the event logs are asked
// for every events_every_s seconds after the cycle ended, each fetch
// ending before the next cycle is due.
long long recorder_schedule_cycle_done(recorder_schedule *s, long long now_ms)
{
    long long missed = 0;
    s->planned_ms = recorder_next_start(s->planned_ms, now_ms, s->interval_s, &missed);
    ++s->cycle;
    s->events_at_ms = -1;
    if (s->interval_s > RECORDER_EVENTS_STORED_WITHIN_S)
        s->events_at_ms = fetch_before_cycle(*s, now_ms + s->events_every_s * 1000LL);
    return missed;
}

void recorder_schedule_events_done(recorder_schedule *s)
{
    if (s->events_at_ms >= 0)
        s->events_at_ms = fetch_before_cycle(*s, s->events_at_ms + s->events_every_s * 1000LL);
}

// The event logs change seldom and are the longer reply, so they are
// fetched every events_every_s seconds rather than at every poll (every
// cycle when the interval is that long already, and between the cycles
// too when it is over a minute): a line that appears just after one fetch
// is stored by the next, within a minute.  The first cycle always fetches
// them, so a restart loses nothing.
int recorder_events_due(long long cycle, int interval_s, int events_every_s)
{
    int every = interval_s >= events_every_s ? 1 : (events_every_s + interval_s - 1) / interval_s;
    return cycle % every == 0;
}

// A cycle that overran its slot gives up the slots it missed, never
// bursting to catch up.
long long recorder_next_start(long long planned_ms, long long now_ms, int interval_s, long long *missed)
{
    long long interval_ms = interval_s * 1000LL;
    long long next = planned_ms + interval_ms;
    long long skipped = now_ms < next ? 0 : (now_ms - next) / interval_ms + 1;
    if (missed != nullptr)
        *missed = skipped;
    return next + skipped * interval_ms;
}

long long recorder_clock_step_between(long long wall_s, long long monotonic_s, int interval_s)
{
    long long disagree = wall_s - monotonic_s;
    if (disagree > STEP_INTERVALS * interval_s || -disagree > STEP_INTERVALS * interval_s)
        return disagree;
    return 0;
}

// The cycle's own verdict (ups_reading.h), said for the log.
void recorder_poll_failure(const status_report *r, char *why, size_t size)
{
    switch (ups_fetch_outcome(r)) {
    case UPS_ANSWERED: why[0] = '\0'; break;
    case UPS_EMPTY: copy_cut(why, size, "empty report"); break;
    case UPS_ERROR_REPLY: write_daemon_answer(*r, why, size); break;
    default: copy_cut(why, size, r->error); break;
    }
}

int recorder_note_change(const char *was, const char *is)
{
    if (is[0] != '\0' && std::strcmp(is, was) != 0)
        return RECORDER_NOTE_FAILS;
    if (is[0] == '\0' && was[0] != '\0')
        return RECORDER_NOTE_ANSWERS_AGAIN;
    return RECORDER_NOTE_NOTHING;
}
