/* The history database: what the recorder saw of each UPS host, kept in
 * one SQLite file for the pages and metrics to read.
 *
 * Per host it keeps the samples of every poll (48 hours), roll-ups of them
 * per minute (14 days) and per 15 minutes (the retention, 400 days unless
 * the recorder says otherwise), the latest whole report, the recorder's
 * transitions, the outages and the daemon's own event lines; and, once,
 * the recorder's interval and the time of its last cycle.
 *
 * A database is one struct history_db, opened for writing (the recorder,
 * one at a time) or for reading (the CGIs, as many as like, each with its
 * own).  Every call returns 0 or more on success and a negative
 * HISTORY_* code on failure, with the reason in history_error(db); no
 * call prints.  A handle is for one thread at a time.
 *
 * Readers and the writer: the file is in WAL mode, so readers never wait
 * for the writer, nor it for them, but a reader's statement waits at most
 * 100 ms for a lock (a checkpoint, a recovery).  Readers run as another
 * user than the recorder (the web server's): they open the file read-only
 * and need no write permission anywhere, provided the -wal and -shm files
 * exist and are readable.  The writer therefore creates the database with
 * mode 0644 (SQLite gives the -wal and -shm files the database's mode) and
 * leaves the -wal and -shm files in place when it closes.  A database
 * whose mode the administrator changed keeps that mode.
 *
 * Readings are stored in hundredths (the daemon reports at most two
 * decimals), NULL when unknown; in the structs below an unknown reading is
 * NaN.  Times are UTC seconds.
 */
#ifndef OHMSENTRY_HISTORY_STORE_H
#define OHMSENTRY_HISTORY_STORE_H

#include "status_core.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The schema version this library reads and writes (PRAGMA user_version). */
#define HISTORY_SCHEMA_VERSION 3
/* The oldest version a reader still reads. */
#define HISTORY_OLDEST_READ_VERSION 1
/* PRAGMA application_id of every database this library writes ("OHMS"):
 * a file with another is some other program's, and is never touched. */
#define HISTORY_APPLICATION_ID 0x4F484D53

#define HISTORY_OK 0
#define HISTORY_ERROR -1   /* SQLite or the system failed; history_error says how */
#define HISTORY_NEWER -2   /* the database's schema is newer than this program's (left untouched) */
#define HISTORY_MISSING -3 /* no database at the path (read side) */
#define HISTORY_BUSY -4    /* a lock was not had within the busy timeout */
#define HISTORY_FOREIGN -5 /* the file is another program's, or its tables are not those of its
                              version (left untouched) */

#define HISTORY_READ 0
#define HISTORY_WRITE 1

#define HISTORY_ERROR_SIZE 512
#define HISTORY_NAME_SIZE 16   /* a transition's name, terminated */
#define HISTORY_ENDED_SIZE 8   /* how an outage ended, terminated */
#define HISTORY_CHART_MAX 1000 /* points of one chart */

/* How long each kind of row is kept. */
#define HISTORY_SAMPLE_SECONDS (48 * 3600)
#define HISTORY_MINUTE_SECONDS (14 * 86400)
#define HISTORY_RETENTION_DAYS 400 /* 15-minute roll-ups, transitions, outages, event lines */

struct history_db;

/* Opens path.  HISTORY_WRITE creates the file and its schema, migrates an
 * older schema forward and fails on anything it could not write (a
 * directory or a file without write permission, a read-only file system);
 * HISTORY_READ opens the file read-only (HISTORY_MISSING when there is
 * none) and accepts the schema versions from HISTORY_OLDEST_READ_VERSION
 * on.  Both refuse, before anything is written, a newer schema
 * (HISTORY_NEWER) and a file that is not this program's (HISTORY_FOREIGN:
 * another application_id, or version 0 with tables in it; the writer also
 * refuses tables and columns that are not those of the file's version).
 * A symbolic link at path is followed, and the writer refuses one that
 * leads nowhere.  On success *db is the handle; on failure *db is null and
 * why holds the reason, which names path. */
int history_open(const char *path, int mode, struct history_db **db, char *why, size_t why_size);
/* Closes db (nothing for null).  The writer's -wal and -shm files stay. */
void history_close(struct history_db *db);
/* The reason of db's last failure, empty after a success. */
const char *history_error(const struct history_db *db);

#define HISTORY_FILE_SAME 0     /* the path names the file db has open */
#define HISTORY_FILE_REPLACED 1 /* another file is at the path now */
#define HISTORY_FILE_GONE 2     /* nothing is at the path */
/* Whether db's path still names the file it opened (compared by device
 * and inode): a database deleted or moved away under a writer takes its
 * writes with it. */
int history_file_status(const struct history_db *db);

/* ---- Writing (a HISTORY_WRITE handle) ---- */

/* The readings of one report; NaN when unknown. */
struct history_readings {
    double load_percent;       /* LOADPCT */
    double charge_percent;     /* BCHARGE */
    double runtime_minutes;    /* TIMELEFT */
    double battery_volts;      /* BATTV */
    double line_volts;         /* LINEV */
    double output_volts;       /* OUTPUTV */
    double temperature_celsius; /* ITEMP */
    double line_hertz;         /* LINEFREQ */
    double on_battery_seconds; /* TONBATT */
};

/* One poll of one host. */
struct history_sample {
    long long time;
    int seconds;        /* the time the sample stands for (the poll interval, or less) */
    int reachable;      /* 1: a report; 0: a failed poll, error says why */
    char error[STATUS_ERROR_SIZE];
    unsigned flags;     /* UPS_* bits of the report, 0 when unreachable */
    struct history_readings readings;
    double output_watts; /* ups_output_watts of the report, NaN when unknown (0 is 0 W) */
};

/* What the recorder judges a host's next poll against. */
struct history_host_state {
    long long id;            /* the host's row */
    int ever_good;           /* a good poll was ever recorded */
    unsigned flags;          /* status bits as of the last good poll */
    int failures;            /* failed polls in a row since */
    int unreachable;         /* "unreachable" recorded, no good poll since */
    long long last_good;     /* time of the last good poll, 0 for none */
    struct history_readings last_readings; /* of the last good poll */
    int outage_open;         /* an outage is ongoing */
    long long outage_start;
    double outage_lowest_charge;  /* NaN when none was known yet */
    double outage_lowest_runtime; /* NaN when none was known yet */
    int test_open;           /* a self-test or calibration is ongoing */
    char test_kind[HISTORY_NAME_SIZE]; /* its kind: "selftest" or "calibration" */
    long long test_start;
    double test_lowest_charge;    /* NaN when none was known yet */
    double test_lowest_runtime;   /* NaN when none was known yet */
    long long test_result_due;    /* the end of a finished test whose result
                                     is not known yet; 0 for none */
};

/* Starts and ends the transaction of a cycle.  history_rollback may be
 * called after any failure (and does nothing outside a transaction). */
int history_begin(struct history_db *db);
int history_commit(struct history_db *db);
void history_rollback(struct history_db *db);

/* Time of the last cycle written (0 when none), read in the transaction. */
int history_last_cycle(struct history_db *db, long long *time);
/* Records a cycle: its time and the recorder's interval.  The first cycle
 * after a migration from a version whose batteries rows lack what this
 * one keeps also works every host's battery out again. */
int history_put_cycle(struct history_db *db, long long time, int interval_seconds);

/* The state of host, its row created when it has none (a new host: all
 * zero, NaN readings, with its id). */
int history_load_host_state(struct history_db *db, const char *host, struct history_host_state *state);
/* Stores state's fields (all but the outage's, which the calls below keep)
 * and, when report is not null, report as the host's latest whole report,
 * of the time state->last_good (one row, one write: the recorder stores
 * both for every host of every cycle). */
int history_put_host_state(struct history_db *db, const struct history_host_state *state, const char *report);
int history_put_sample(struct history_db *db, long long host_id, const struct history_sample *sample);
/* A transition with the readings at that moment (error: the reason of an
 * "unreachable", else empty); history_last_row_id gives its id.  It waits
 * for its notify program when history_set_notifying said there is one. */
int history_put_transition(struct history_db *db, long long host_id, long long time, const char *name,
                           unsigned flags, const struct history_readings *readings, const char *error);
/* Whether the transitions stored from now on have a notify program to
 * start (their started column 0, else NULL). */
void history_set_notifying(struct history_db *db, int notifying);
/* The id of the row the last insert made. */
long long history_last_row_id(struct history_db *db);
/* Marks the transitions of ids as having had their program started, in a
 * transaction of its own. */
int history_mark_started(struct history_db *db, const long long *ids, int count);

/* A stored transition whose notify program never started. */
struct history_transition {
    long long id;
    char host[STATUS_HOST_SIZE];
    long long time;
    char name[HISTORY_NAME_SIZE];
    unsigned flags;
    struct history_readings readings; /* load, charge and runtime; the rest NaN */
    char error[STATUS_ERROR_SIZE];
};
/* The transitions waiting for their program, oldest first, at most max;
 * *count filled. */
int history_unstarted_transitions(struct history_db *db, struct history_transition *out, int max, int *count);
/* Marks the waiting transitions before `before` as never to be started. */
int history_give_up_transitions(struct history_db *db, long long before);
/* Opens an outage, lowers the open one's lowest readings (NaN: no change),
 * closes it with how it ended ("line" or "lost"). */
int history_open_outage(struct history_db *db, long long host_id, long long start, double charge,
                        double runtime);
int history_lower_outage(struct history_db *db, long long host_id, double charge, double runtime);
int history_close_outage(struct history_db *db, long long host_id, long long end, const char *ended);
/* The wall clock stepped by step seconds (negative: back) before now:
 * the ongoing outages' and tests' starts and the hosts' last good polls
 * move by step, so that they stand for the same moment on the new clock
 * (an outage lost ends at its host's last good poll); after a step back the
 * roll-ups' progress moves back to now's buckets, so the time lived again is
 * rolled up. */
int history_clock_stepped(struct history_db *db, long long step, long long now);

/* Takes up the host's newest outage again (ongoing, its start kept) when
 * it ended "lost" at end: the host went silent on battery and is back,
 * still on battery.  1 when it was taken up, 0 when there was none such. */
int history_reopen_outage(struct history_db *db, long long host_id, long long end);
/* The hosts with an outage or a test still open that are not among the
 * count names of listed: each closed "lost" at its last good poll.
 * *closed: how many hosts. */
int history_close_departed(struct history_db *db, const char *const *listed, int count, int *closed);

/* A self-test or calibration (kind "selftest" or "calibration") from
 * start, with the charge and runtime then; lowers the ongoing one's lowest
 * readings (NaN: no change); ends it ("done", "outage" or "lost") with its
 * result (SELFTEST's first word; empty or null: not known yet). */
int history_open_test(struct history_db *db, long long host_id, const char *kind, long long start, double charge,
                      double runtime);
int history_lower_test(struct history_db *db, long long host_id, double charge, double runtime);
int history_end_test(struct history_db *db, long long host_id, long long end, const char *ended,
                     const char *result);
/* Closing an outage or ending a test also fills what it keeps of its
 * discharge (charge, runtime estimate and battery volts at its start and
 * end, the lowest volts, mean load and temperature, whether it reached low
 * battery) from the samples it spans, and works the host's battery out
 * again into the batteries table.
 * The cause of the ongoing outage and test: LASTXFER as it began (kept
 * once set; empty: nothing). */
int history_set_discharge_cause(struct history_db *db, long long host_id, const char *cause);
/* The service life of a battery at 25 °C, in years (0 or less: 4), by
 * which the batteries' "replace by" dates are worked out. */
void history_set_battery_life_years(struct history_db *db, double years);
/* Works every host's battery out again from what is stored, in a
 * transaction of its own; *hosts: how many. */
int history_recompute_batteries(struct history_db *db, long long now, int *hosts);
/* The result of the finished test that waits for one. */
int history_set_test_result(struct history_db *db, long long host_id, const char *result);

/* Stores the lines of a fetched event log that are not stored yet: the
 * daemon sends a window of its newest lines, so the longest run of stored
 * lines at the end that the fetched ones begin with is the overlap, and
 * what follows it is new.  truncated: the text was cut, its last line is
 * left out.  *added: how many lines were stored. */
int history_put_event_lines(struct history_db *db, long long host_id, long long time, const char *log,
                            int truncated, int *added);

/* While on, the writes of a cycle change nothing in the file: each host's
 * state, outages included, is kept in memory instead, and
 * history_load_host_state gives it back; the recorder judges a cycle it
 * could not write this way, so the next cycle goes on from what that one
 * saw.  The first cycle written after it writes the outages they began or
 * ended; history_forget_unwritten then drops the memory (after its commit).
 * history_has_unwritten: whether there is such a memory. */
void history_memory_only(struct history_db *db, int on);
int history_has_unwritten(struct history_db *db);
void history_forget_unwritten(struct history_db *db);

/* Rolls the samples of every completed minute and 15-minute bucket up to
 * now into their roll-ups; when a 15-minute bucket completed, prunes
 * samples older than 48 h, minute roll-ups older than 14 days and the rest
 * older than retention_days (0 or less: 400).  Each step in a transaction
 * of its own, each step only what is new since the last. */
int history_roll_up(struct history_db *db, long long now, int retention_days);
/* The same, pruning by the horizons of prune_now rather than now (the
 * recorder's, which a step of the wall clock does not move; a prune_now
 * after now counts as now). */
int history_roll_up_pruning(struct history_db *db, long long now, long long prune_now, int retention_days);

/* ---- Reading (either handle) ---- */

/* Every read until history_read_end sees one snapshot of the database (the
 * cycles completed when the first of them ran), so a page that reads many
 * hosts shows them all as of one cycle, in one transaction instead of one
 * per call.  Nothing when a transaction is already open (the writer's
 * cycle); history_read_end then leaves it open too. */
int history_read_begin(struct history_db *db);
void history_read_end(struct history_db *db);

/* The recorder's interval and its last cycle: 1, or 0 when no cycle was
 * ever written (both 0). */
int history_recorder_info(struct history_db *db, int *interval_seconds, long long *last_cycle);

struct history_latest {
    struct history_sample sample;   /* the last poll; time 0 when none */
    long long report_time;          /* 0 when no report was ever had */
    char report[STATUS_REPORT_SIZE]; /* the latest whole report, as fetched */
    long long last_good;            /* 0 when never */
    long long on_battery_since;     /* start of the ongoing outage, or of the one
                                       that ended "lost" while the host has not
                                       answered since; 0 for none */
    char transition[HISTORY_NAME_SIZE]; /* the latest transition, empty for none */
    long long transition_time;
};
/* What is known of host now: 1, or 0 when the recorder never saw it. */
int history_host_latest(struct history_db *db, const char *host, struct history_latest *latest);

/* history_host_latest of every host the recorder knows, in one statement:
 * place(context, host) says where a host's goes (null: not wanted), and
 * filled, when not null, is told once it is there.  HISTORY_OK or
 * negative.  A host the recorder never saw is not among them. */
int history_fleet_latest(struct history_db *db, struct history_latest *(*place)(void *context, const char *host),
                         void (*filled)(void *context, const char *host, struct history_latest *latest),
                         void *context);

/* The four readings of a chart, NaN when unknown. */
struct history_point_values {
    double load_percent;
    double charge_percent;
    double runtime_minutes;
    double line_volts;
};

/* One point of a chart: the values of one step (means), NaN when unknown,
 * and the lowest and highest reading of the step (of its samples, or the
 * roll-ups' own lowest and highest). */
struct history_point {
    long long time;           /* start of the step */
    double load_percent;
    double charge_percent;
    double runtime_minutes;
    double line_volts;
    int on_battery;           /* on battery during any of the step */
    int reachable;            /* reachable during any of the step */
    struct history_point_values low;
    struct history_point_values high;
};

#define HISTORY_SOURCE_SAMPLES 0
#define HISTORY_SOURCE_MINUTES 1
#define HISTORY_SOURCE_QUARTERS 2

struct history_chart {
    int count;        /* points filled, in time order */
    int step_seconds; /* the points' spacing */
    int source;       /* HISTORY_SOURCE_*: samples, minute or 15-minute roll-ups */
    int rows_read;    /* rows of the source the points were made of */
};
/* The points of host over [from, to], at most max (at most
 * HISTORY_CHART_MAX): from the samples when they hold the range at no
 * more than 3000 rows, else from the minute roll-ups on the same terms,
 * else from the 15-minute roll-ups.  Steps are whole multiples of the
 * source's own resolution, aligned to it; a step without any row has no
 * point. */
int history_chart_points(struct history_db *db, const char *host, long long from, long long to,
                         struct history_point *points, int max, struct history_chart *chart);

struct history_outage {
    long long start;
    long long end;                 /* 0 while ongoing */
    double lowest_charge_percent;  /* NaN when unknown */
    double lowest_runtime_minutes; /* NaN when unknown */
    char ended[HISTORY_ENDED_SIZE]; /* "line", "lost" or "ongoing" */
};
/* host's outages, newest first, at most max; *count filled, *total all. */
int history_outages(struct history_db *db, const char *host, struct history_outage *outages, int max,
                    int *count, int *total);

#define HISTORY_RESULT_SIZE 16

struct history_test {
    long long start;
    long long end;                 /* 0 while it runs */
    char kind[HISTORY_NAME_SIZE];  /* "selftest" or "calibration" */
    char ended[HISTORY_ENDED_SIZE]; /* "ongoing", "done", "outage" or "lost" */
    char result[HISTORY_RESULT_SIZE]; /* SELFTEST's first word after it, "" while not known */
    double start_charge_percent;   /* NaN when unknown */
    double lowest_charge_percent;
    double start_runtime_minutes;
    double lowest_runtime_minutes;
};
/* host's self-tests and calibrations, newest first, at most max; *count
 * filled, *total all. */
int history_tests(struct history_db *db, const char *host, struct history_test *tests, int max, int *count,
                  int *total);

#define HISTORY_BASIS_SIZE 16
#define HISTORY_CAUSE_SIZE 64

/* What the recorder last worked out of a UPS's battery from its
 * discharges (see battery_health.h for the rules). */
struct history_battery {
    char host[STATUS_HOST_SIZE];
    long long computed;             /* when it was worked out */
    int qualifying;                 /* qualifying discharges since `since` */
    char basis[HISTORY_BASIS_SIZE]; /* "battery date" or "recording" */
    long long since;                /* when the basis begins, 0 unknown */
    double reference_load_percent;  /* NaN until a discharge qualified */
    double baseline_minutes;        /* NaN below 2 qualifying */
    double health_ratio;            /* NaN: unknown, which is never healthy */
    double runtime_accuracy_ratio;  /* of the latest qualifying, NaN unknown */
    double latest_two_accuracy_ratio; /* the higher of the latest two qualifying's
                                         accuracies: under a mark only when both
                                         were; NaN unless both are known */
    long long battery_date;         /* BATTDATE, 0 unknown */
    long long age_days;             /* -1 unknown */
    long long thermal_age_days;     /* -1 unknown */
    long long replace_by;           /* 0 unknown */
    long long projected_80_percent; /* 0: no trend, or health does not fall */
    long long latest_discharge;     /* start of the latest qualifying, 0 none */
};
/* host's battery as last worked out: 1, or 0 when none was. */
int history_host_battery(struct history_db *db, const char *host, struct history_battery *battery);
/* Every host's that has one, by host name, at most max; *count filled. */
int history_batteries(struct history_db *db, struct history_battery *out, int max, int *count);

/* One ended discharge: an outage, a self-test or a calibration. */
struct history_discharge {
    long long start, end;
    char kind[HISTORY_NAME_SIZE];   /* "outage", "selftest" or "calibration" */
    char ended[HISTORY_ENDED_SIZE]; /* how it ended, as its outage or test says */
    double start_charge_percent, end_charge_percent;
    double start_runtime_minutes, end_runtime_minutes;
    double mean_load_percent;
    double start_battery_volts, end_battery_volts, lowest_battery_volts;
    double mean_temperature_celsius;
    char cause[HISTORY_CAUSE_SIZE]; /* LASTXFER as it began, "" unknown */
    int low_battery;                /* 1 it reached low battery, 0 not, -1 unknown */
    int qualifies;                  /* by the battery rules */
    double runtime_accuracy_ratio;  /* NaN unless it qualifies and the estimate fell */
    double health_ratio;            /* its implied full runtime over the baseline; NaN
                                       unless it qualifies since the basis began and a
                                       baseline is known */
};
/* The energy a host's output drew over a span, from the watts of its
 * samples (kept as watt-hours per roll-up step once they are rolled up).
 * Estimated, as the watts are. */
struct history_energy {
    double watt_hours;       /* NaN when no watts were recorded in the span */
    long long known_seconds; /* the seconds the recorded watts stand for */
    int partial;             /* they fall short of the span: the recorder was
                                not running, the host did not answer or its
                                watts were unknown for part of it, or its
                                recording began inside it */
};
/* host's energy over [from, now].  The span counts to the recorder's last
 * cycle, or to three of its intervals before now when that is older (the
 * recorder stopped), and is partial when the known seconds fall short of
 * it by more than half an interval.  HISTORY_OK or negative; all unknown
 * (NaN, 0, partial) for a host never recorded and a file older than
 * watts. */
int history_host_energy(struct history_db *db, const char *host, long long from, long long now,
                        struct history_energy *energy);
/* Every watt-hour recorded of host since its first recording (for a file
 * migrated from before watts, since the migration): a running total that
 * only grows, whatever is pruned.  1 with *watt_hours, 0 when there is
 * none (a host never recorded, or never with watts; a file older than
 * watts). */
int history_host_energy_total(struct history_db *db, const char *host, double *watt_hours);

/* host's ended discharges (a test that became an outage is that outage),
 * newest first, at most max; *count filled, *total all. */
int history_discharges(struct history_db *db, const char *host, struct history_discharge *out, int max,
                       int *count, int *total);

/* The newest of host's stored event lines that fit text (each ending in
 * "\n", the whole terminated), in log order; *lines says how many (0 for
 * a host never seen).  HISTORY_OK or a failure. */
int history_event_lines(struct history_db *db, const char *host, char *text, size_t text_size, int *lines);

#ifdef __cplusplus
}
#endif

#endif
