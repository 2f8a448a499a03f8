/* One cycle of the recorder: what the fleet's reports of one poll change,
 * written to the history database in one transaction.
 *
 * The recorder program fetches the fleet and hands each cycle's reports to
 * recorder_write_cycle; everything it decides from them is here: the
 * sample of every host, its latest report, the transitions (the events a
 * person is told about), the outages and the daemon's event lines, each
 * stored once.  What the program does with the transitions it gets back
 * (log lines, --notify) is its own business.
 *
 * The host state the transitions are judged against (status bits at the
 * last good poll, failed polls in a row, the open outage) lives in the
 * database and is read back at every cycle, inside the cycle's
 * transaction.  So a restart takes up exactly where the last committed
 * cycle left off.  A cycle that could not be written leaves nothing behind
 * in the file; it is judged again in memory, and the next cycle judges
 * against the state it left there (history_memory_only), so its
 * transitions are told once and not found again.
 *
 * One database per process, opened by recorder_open (module state); not
 * for use by several threads at once.  Nothing prints.
 *
 * Transitions, by name:
 *   onbatt        the UPS went on battery (ONBATT rose), or is on battery at
 *                 a good poll without an open outage: its first poll ever,
 *                 or the first one after its last outage ended "lost";
 *                 opens an outage from that poll
 *   online        back on line power (ONBATT fell); closes the outage "line"
 *   lowbatt, overload, replacebatt    that status word rose
 *   overloadend, replacebattend       OVERLOAD or REPLACEBATT fell
 *   commlost      the daemon lost its UPS (COMMLOST rose); while it stays
 *                 lost the other status words are unknown, so the ones
 *                 before it count on, and an open outage stays open
 *   commrestored  COMMLOST fell
 *   unreachable   the second failed poll in a row after a good one; closes
 *                 an open outage (and a test) "lost", ending at the last
 *                 good poll
 *   reachable     the first good poll after "unreachable"; still on
 *                 battery, the outage it was lost in is taken up again
 *                 (ongoing, same start; no onbatt) unless its TONBATT
 *                 says it went on battery again since
 *   selftest      on battery for a self-test (SELFTEST IP, or LASTXFER
 *                 names a self test; see ups_test_kind), with no outage
 *                 open: a test is recorded instead of an outage
 *   calibration   the calibration bit (CAL) is set: a test as long as it is
 *   selftestend, calibrationend    the test is over; its result is
 *                 SELFTEST's first word then, or at a poll within 5 minutes
 *   selftestfailed  that result is a failure (anything but OK and NO)
 * A self-test that keeps the UPS on battery longer than the test limit
 * (recorder_set_test_limit), or reaches low battery, becomes an outage from
 * the test's start, notified then as onbatt.  selftest, selftestend,
 * calibration and calibrationend are quiet: stored and logged, not for
 * --notify.
 * A failed poll is a failed fetch, an empty report or an error reply of
 * the daemon (text beginning "ERR", or "Unknown command"); its reason is
 * stored with the sample.  At a host's first poll ever, every status word
 * it reports counts as risen.
 */
#ifndef OHMSENTRY_RECORDER_CYCLE_H
#define OHMSENTRY_RECORDER_CYCLE_H

#include "host_list.h"
#include "status_core.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of recorder_write_cycle. */
#define RECORDER_CYCLE_WRITTEN 0  /* the cycle was committed */
#define RECORDER_CYCLE_FAILED -1  /* nothing of the cycle was written; why says why */
#define RECORDER_ROLLUP_FAILED 1  /* the cycle was committed, the roll-up or pruning
                                     after it failed (why says why); the next
                                     cycle takes it up again */

#define RECORDER_EVENT_NAME_SIZE 16

/* How long a self-test may keep a UPS on battery, by default. */
#define RECORDER_TEST_LIMIT_DEFAULT 60

/* One transition, for the log line and --notify. */
struct recorder_event {
    char name[RECORDER_EVENT_NAME_SIZE]; /* "onbatt", "online", ... */
    int quiet;               /* 1: for the log only, not for --notify */
    char host[STATUS_HOST_SIZE];
    char description[256];   /* from hosts.conf, may be empty */
    long long time;          /* UTC seconds, the cycle's (see recorder_write_cycle) */
    char status[128];        /* the known status words at that moment ("ONBATT
                                LOWBATT"); for unreachable, the last good poll's */
    double charge_percent;   /* NaN when unknown; for unreachable, the last good poll's */
    double runtime_minutes;  /* NaN when unknown; for unreachable, the last good poll's */
    char message[320];       /* one line for a person: "Server room (127.0.0.1) is
                                on battery: 84 % charge, 31.2 min left" */
    long long id;            /* its stored row, 0 when it was not stored */
};

/* Opens the history database at db_path for writing: creates it (mode
 * 0644, so the web server's user can read it) and its schema, or migrates
 * an older one.  0, or -1 with the reason in why: a directory or database
 * that cannot be written, a database of a newer schema or another
 * program's (left untouched), a file that is no database, a symbolic link
 * to nothing.  A database already open is closed first. */
int recorder_open(const char *db_path, char *why, size_t why_size);

/* Writes one cycle: for each of the count hosts (hosts[i] and reports[i]
 * belong together; reports[i].result != STATUS_FETCH_OK means the fetch
 * failed) its sample, its latest report and its transitions and outage,
 * and, where events is not null and events[i] is not null and was fetched
 * OK, the new lines of its event log; all in one transaction.  A host named
 * twice in hosts is recorded once, from its first entry.
 *
 * now_utc is the wall clock, and the cycle's time.  With a monotonic clock
 * (recorder_use_monotonic_clock) a step of the wall clock is recognised
 * (recorder_clock_step) and the ongoing outages' starts move with it, so
 * durations are the time that passed; a sample stands for the monotonic
 * time since the last cycle written.  Without one, or at the first cycle,
 * the stored times decide, never below 0.  interval_seconds is the
 * recorder's poll interval (a sample stands for at most that much time);
 * retention_days bounds the 15-minute roll-ups, transitions, outages and
 * event lines (0 or less: 400).
 *
 * After the commit it rolls up the buckets the cycle completed and prunes
 * what is past its retention, in short transactions of their own; the
 * horizon it prunes by advances at most as far as the monotonic clock did,
 * so a step of the wall clock deletes nothing early.
 *
 * Fills events_out (at most max; null when max is 0) with the cycle's
 * transitions in host order and sets *event_count to how many it filled;
 * transitions past max are stored all the same.  Returns
 * RECORDER_CYCLE_WRITTEN, RECORDER_ROLLUP_FAILED, or RECORDER_CYCLE_FAILED:
 * a failed write (full disk, I/O error) leaves the last committed cycle as
 * it was; the cycle is then judged in memory, its transitions (not stored,
 * id 0) are in events_out all the same, and the hosts' states it leaves
 * are the ones the next cycle judges against, so every transition is found
 * once however long writing fails.  The first cycle written after it
 * stores the outages that began or ended meanwhile. */
int recorder_write_cycle(const struct host_entry *hosts, int count, const struct status_report *reports,
                         const struct status_report *const *events, long long now_utc, int interval_seconds,
                         int retention_days, struct recorder_event *events_out, int max, int *event_count,
                         char *why, size_t why_size);

/* Writes the new lines of the event logs fetched between two cycles, in a
 * transaction of their own: for each of the count hosts whose events[i] is
 * not null and was fetched OK, as recorder_write_cycle does, at now_utc
 * (the last cycle's time stays as it is).
 * 0, or -1 with the reason in why: nothing of it was written. */
int recorder_write_events(const struct host_entry *hosts, int count, const struct status_report *const *events,
                          long long now_utc, char *why, size_t why_size);

/* The monotonic clock (milliseconds; status_clock_ms) the cycles measure
 * time with; null for none, the start: every cycle is then judged as the
 * first after a restart.  Forgets what the clocks said before. */
void recorder_use_monotonic_clock(long long (*clock_ms)(void));

/* Reads the monotonic clock for the cycle whose time the caller has just
 * read off the wall clock, so that recorder_write_cycle compares the two
 * clocks at one moment however long the fetch in between takes: a slow
 * fetch is no step of the wall clock.  A cycle begun without it reads the
 * monotonic clock when it is written. */
void recorder_cycle_begins(void);

/* The step of the wall clock the last recorder_write_cycle found, in
 * seconds: how far the wall clock moved beyond the monotonic clock since
 * the cycle before, when they disagreed by more than 2 intervals; 0 when
 * they did not (or without a monotonic clock). */
long long recorder_clock_step(void);

/* Whether transitions have a notify program to start: when they do, each
 * is stored as waiting for it until recorder_mark_started says it began.
 * Holds for every database opened after it too. */
void recorder_set_notifying(int notifying);

/* Marks the stored transitions of ids as notified: their program started.
 * 0, or -1 with the reason in why. */
int recorder_mark_started(const long long *ids, int count, char *why, size_t why_size);

/* The stored transitions whose program never started (the recorder stopped
 * between their cycle and the start), oldest first, at most max into
 * events (*count filled), their descriptions from the count_hosts of hosts;
 * then those before give_up_before are marked as never to be notified (the
 * caller has them in events to tell of).  0, or -1 with why. */
int recorder_unnotified(const struct host_entry *hosts, int count_hosts, long long give_up_before,
                        struct recorder_event *events, int max, int *count, char *why, size_t why_size);

/* Whether the path the database was opened at still names its file:
 * HISTORY_FILE_SAME, _REPLACED or _GONE (history_file_status), or -1 when
 * no database is open. */
int recorder_database_status(void);

/* A self-test that keeps the UPS on battery longer than seconds becomes an
 * outage (RECORDER_TEST_LIMIT_DEFAULT until set; 0 or less: the default). */
void recorder_set_test_limit(int seconds);

/* The service life of a battery at 25 °C in years, by which each UPS's
 * "replace by" date is worked out (0 or less: 4 years). */
void recorder_set_battery_life_years(double years);

/* Works every host's battery out again from the stored discharges and
 * roll-ups (as each discharge's end does for its own host), in a
 * transaction of its own.  How many hosts, or -1 with the reason in why. */
int recorder_recompute_batteries(long long now, char *why, size_t why_size);

/* Closes "lost", at their last good poll, the outages and tests still open
 * of the hosts that are not among the count of hosts: they left the host
 * list.  In a transaction of its own; only for a list that was read (not
 * the 127.0.0.1 stand-in for an unreadable one).  How many hosts, or -1
 * with the reason in why. */
int recorder_close_departed(const struct host_entry *hosts, int count, char *why, size_t why_size);

/* Closes the database (nothing when none is open). */
void recorder_close(void);

#ifdef __cplusplus
}
#endif

#endif
