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
 * cycle left off, and a cycle that could not be written leaves nothing
 * behind: the next one judges against the same state and writes the same
 * transitions.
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
 *                 an open outage "lost", ending at the last good poll
 *   reachable     the first good poll after "unreachable"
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

/* One transition, for the log line and --notify. */
struct recorder_event {
    char name[RECORDER_EVENT_NAME_SIZE]; /* "onbatt", "online", ... */
    char host[STATUS_HOST_SIZE];
    char description[256];   /* from hosts.conf, may be empty */
    long long time;          /* UTC seconds, the cycle's (see recorder_write_cycle) */
    char status[128];        /* the status words at that moment ("ONBATT LOWBATT");
                                for unreachable, the last good poll's */
    double charge_percent;   /* NaN when unknown; for unreachable, the last good poll's */
    double runtime_minutes;  /* NaN when unknown; for unreachable, the last good poll's */
    char message[320];       /* one line for a person: "Server room (127.0.0.1) is
                                on battery: 84 % charge, 31.2 min left" */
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
 * now_utc is the wall clock; the cycle's time is now_utc, or one second
 * after the last cycle written when the clock has gone back (stored time
 * never goes backwards).  interval_seconds is the recorder's poll interval
 * (a sample stands for at most that much time); retention_days bounds the
 * 15-minute roll-ups, transitions, outages and event lines (0 or less: 400).
 *
 * After the commit it rolls up the buckets the cycle completed and prunes
 * what is past its retention, in short transactions of their own.
 *
 * Fills events_out (at most max; null when max is 0) with the cycle's
 * transitions in host order and sets *event_count to how many it filled;
 * transitions past max are stored all the same.  Returns
 * RECORDER_CYCLE_WRITTEN, RECORDER_ROLLUP_FAILED, or RECORDER_CYCLE_FAILED
 * with *event_count 0: a failed write (full disk, I/O error) leaves the
 * last committed cycle as it was, and the next cycle detects and writes
 * the same transitions again, so nothing is lost. */
int recorder_write_cycle(const struct host_entry *hosts, int count, const struct status_report *reports,
                         const struct status_report *const *events, long long now_utc, int interval_seconds,
                         int retention_days, struct recorder_event *events_out, int max, int *event_count,
                         char *why, size_t why_size);

/* Writes the new lines of the event logs fetched between two cycles, in a
 * transaction of their own: for each of the count hosts whose events[i] is
 * not null and was fetched OK, as recorder_write_cycle does, at the time
 * it would give a cycle at now_utc (the last cycle's stays as it is).
 * 0, or -1 with the reason in why: nothing of it was written. */
int recorder_write_events(const struct host_entry *hosts, int count, const struct status_report *const *events,
                          long long now_utc, char *why, size_t why_size);

/* Whether the path the database was opened at still names its file:
 * HISTORY_FILE_SAME, _REPLACED or _GONE (history_file_status), or -1 when
 * no database is open. */
int recorder_database_status(void);

/* Closes the database (nothing when none is open). */
void recorder_close(void);

#ifdef __cplusplus
}
#endif

#endif
