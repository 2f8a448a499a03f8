/* When the recorder does what: the grid its cycles start on, the slots a
 * cycle that overran gives up, the cycles that also ask for the event
 * logs, the event-log fetches between the cycles of a long interval, when
 * a host's failure is worth a log line, and when the wall clock stepped.
 *
 * Only decisions: every clock reading and interval is passed in, nothing
 * sleeps, fetches or prints, so each decision can be checked on a clock
 * the caller makes up.  The program (recorder_main.cpp) reads the
 * monotonic clock, sleeps and fetches as it is told. */
#ifndef OHMSENTRY_RECORDER_SCHEDULE_H
#define OHMSENTRY_RECORDER_SCHEDULE_H

#include <stddef.h>

struct status_report;

/* A new event line is stored within this many seconds of appearing: with
 * a longer interval the event logs are also fetched between the cycles. */
#define RECORDER_EVENTS_STORED_WITHIN_S 60

/* What the recorder does next, and when (milliseconds of the monotonic
 * clock). */
enum recorder_task_kind {
    RECORDER_TASK_CYCLE,  /* a cycle: the reports, and the event logs when with_events */
    RECORDER_TASK_EVENTS, /* only the event logs of the hosts that answered the last cycle */
};

struct recorder_task {
    int kind;
    long long at_ms;
    int with_events; /* RECORDER_TASK_CYCLE: it asks for the event logs too */
};

/* The plan of the loop; set up by recorder_schedule_start, then moved on by
 * recorder_schedule_cycle_done and recorder_schedule_events_done. */
struct recorder_schedule {
    int interval_s;
    int events_every_s;
    long long timeout_ms;
    long long cycle;        /* the number of the next cycle, 0 first */
    long long planned_ms;   /* its planned start */
    long long events_at_ms; /* the next fetch between cycles; -1 for none */
};

/* The plan of a recorder polling every interval_s seconds with timeout_s
 * to each fetch, asking for the event logs about every events_every_s
 * seconds, that starts at now_ms: its first cycle is due at once. */
void recorder_schedule_start(struct recorder_schedule *s, int interval_s, double timeout_s, int events_every_s,
                             long long now_ms);

/* The task the plan has next. */
struct recorder_task recorder_schedule_next(const struct recorder_schedule *s);

/* The cycle planned ended at now_ms: the next one is planned on the grid,
 * and with a long interval the fetches of event logs between them from
 * now on.  Returns how many polls of the grid the cycle overran and so
 * gave up, 0 when it ended within its slot. */
long long recorder_schedule_cycle_done(struct recorder_schedule *s, long long now_ms);

/* The fetch of event logs between cycles ended; the next one follows
 * events_every_s after it was due, if it ends before the next cycle. */
void recorder_schedule_events_done(struct recorder_schedule *s);

/* Whether cycle (0 first) asks for the event logs too. */
int recorder_events_due(long long cycle, int interval_s, int events_every_s);

/* The next start on the grid of cycles after the one planned for
 * planned_ms, the cycle having ended at now_ms; *missed (when not null) is
 * set to the slots it overran. */
long long recorder_next_start(long long planned_ms, long long now_ms, int interval_s, long long *missed);

/* The step of the wall clock between two cycles: wall_s is how far the
 * wall clock moved, monotonic_s how far the monotonic clock did; their
 * difference when it is over 2 intervals either way, else 0. */
long long recorder_clock_step_between(long long wall_s, long long monotonic_s, int interval_s);

/* Why a host's poll failed, said for the log ("empty report", "the daemon
 * answers ERR ...", the fetch's error), or empty when it did not. */
void recorder_poll_failure(const struct status_report *r, char *why, size_t size);

/* What the log says of a host whose last failure was was and whose failure
 * is now is (empty: none): a failure when it begins or its reason changes,
 * the answer again when it ends, else nothing. */
enum recorder_note {
    RECORDER_NOTE_NOTHING,
    RECORDER_NOTE_FAILS,
    RECORDER_NOTE_ANSWERS_AGAIN,
};
int recorder_note_change(const char *was, const char *is);

#endif
