// What the parts of the history store share: the handle, its prepared
// statements and the conversions between readings and their columns.
#pragma once

#include "battery_health.h"
#include "history_store.h"

#include <climits>
#include <cstddef>
#include <sqlite3.h>
#include <string_view>
#include <sys/types.h>

// Every statement the store runs more than once, prepared on first use and
// kept for the handle's life.  The texts are in history_statements.cpp, in
// this order.
enum class stmt {
    last_cycle,
    put_cycle,
    host_state,
    add_host,
    put_host_state,
    put_sample,
    put_transition,
    open_outage,
    lower_outage,
    close_outage,
    event_tail,
    add_event_line,
    roll_up_minutes,
    roll_up_quarters,
    roll_up_done,
    prune_samples,
    prune_minutes,
    prune_quarters,
    prune_transitions,
    prune_outages,
    prune_event_lines,
    recorder_info,
    host_id,
    host_latest,
    last_sample,
    ongoing_outage,
    last_transition,
    fleet_latest,
    chart_samples,
    chart_minutes,
    chart_quarters,
    outage_count,
    outage_list,
    event_lines,
    shift_outages,
    shift_last_good,
    pull_back_roll_ups,
    mark_started,
    unstarted,
    give_up,
    add_ended_outage,
    open_test,
    lower_test,
    end_test,
    set_test_result,
    prune_tests,
    test_count,
    test_list,
    reopen_outage,
    departed_hosts,
    shift_tests,
    finish_outage,
    finish_test,
    outage_cause,
    test_cause,
    battery_discharges,
    battery_hours,
    battery_state,
    put_battery,
    battery_hosts,
    host_battery,
    fleet_batteries,
    host_battery_v2,
    fleet_batteries_v2,
    discharge_count,
    discharge_list,
    discharge_list_v2,
    add_energy,
    host_energy,
    host_energy_total,
    count_
};

constexpr int STATEMENT_COUNT = static_cast<int>(stmt::count_);

// SQL text of each statement, indexed by stmt.
extern const char *const statement_sql[STATEMENT_COUNT];

// A daemon event line is kept up to this many characters.
constexpr size_t EVENT_LINE_MAX = 1023;
// Lines of one fetched event log that are looked at: the newest this many
// (a 16 KiB reply of the shortest lines has fewer than 8192).
constexpr int EVENT_LINES_MAX = 8192;
// Room for the stored tail an event log is matched against: as many lines
// as were fetched, of at most EVENT_LINE_MAX characters, cut to this room.
constexpr size_t EVENT_TAIL_SIZE = 2 * STATUS_REPORT_SIZE;

// An outage that ended while the cycles could not be written.
struct unwritten_outage {
    long long start, end;
    char ended[HISTORY_ENDED_SIZE];
    double lowest_charge, lowest_runtime;
};
constexpr int UNWRITTEN_OUTAGES_MAX = 8;

// A host's state as the cycles judged it while they could not be written
// (history_memory_only), kept until a cycle is: its id is its row's, or
// negative while it has none.
struct unwritten_host {
    char name[STATUS_HOST_SIZE];
    history_host_state state;
    bool file_outage;            // the file had an ongoing outage when memory began,
    long long file_outage_start; // starting then (the file's start may move with the clock since)
    int closed_count;
    unwritten_outage closed[UNWRITTEN_OUTAGES_MAX];
};
constexpr int UNWRITTEN_HOSTS_MAX = 1024;

struct history_db {
    sqlite3 *conn;
    int mode;
    bool opened;          // history_open succeeded: the file is ours
    int version;          // the file's schema version (a reader may have an
                          // older one than HISTORY_SCHEMA_VERSION)
    char path[PATH_MAX];  // as given, for messages
    char file[PATH_MAX];  // the file opened: path, or a symbolic link's target
    dev_t device;         // of the file opened (the writer's)
    ino_t inode;
    char error[HISTORY_ERROR_SIZE];
    bool snapshot;        // history_read_begin opened the transaction in use
    sqlite3_stmt *statements[STATEMENT_COUNT];
    // Scratch of history_put_event_lines, kept here rather than on the stack.
    std::string_view fetched[EVENT_LINES_MAX];
    std::string_view tail[EVENT_LINES_MAX];
    int border[EVENT_LINES_MAX]; // the fetched lines' borders, for the matching
    bool notifying;              // transitions wait for a notify program
    bool memory_only;            // writes go to unwritten, not to the file
    bool batteries_stale;        // migrated from a version whose batteries rows
                                 // lack what this one keeps: the next cycle
                                 // written works them out again
    unwritten_host *unwritten;   // UNWRITTEN_HOSTS_MAX of them, allocated when first needed
    int unwritten_count;
    char tail_text[EVENT_TAIL_SIZE];
    double battery_life_years;     // history_set_battery_life_years; 0: the default
    battery_discharge *discharges; // BATTERY_DISCHARGES_MAX, allocated when first needed
};

// The discharges of one host a battery is judged by: the newest this many
// that lasted long enough to qualify.
constexpr int BATTERY_DISCHARGES_MAX = 4096;

// Works out and stores the battery of one host, or of every host (at most
// 1024; *hosts: how many), in the transaction open (history_battery.cpp).
int put_battery(history_db *db, long long host_id, long long now);
int put_every_battery(history_db *db, long long now, int *hosts);

// The statement, reset and unbound, ready for binding; null with db's
// error set when it cannot be prepared.
sqlite3_stmt *statement(history_db *db, stmt which);

// Sets db's error to "what: SQLite's message" and returns the HISTORY_*
// code for SQLite's last error (HISTORY_BUSY for a lock not had in time).
int fail(history_db *db, const char *what);
// Sets db's error to the text and returns HISTORY_ERROR.
int fail_text(history_db *db, const char *text);
// Sets db's error to the formatted text (cut to fit) and returns HISTORY_ERROR.
__attribute__((format(printf, 2, 3))) int fail_format(history_db *db, const char *format, ...);
void clear_error(history_db *db);

// Runs a statement that returns no rows to its end: HISTORY_OK or fail().
int run(history_db *db, sqlite3_stmt *s, const char *what);
// Ends a read of s whose last step gave rc: HISTORY_OK when that was a row
// (the reader stopped early) or the end, else fail(); leaves s reset.
int end_steps(history_db *db, sqlite3_stmt *s, int rc, const char *what);
// Runs SQL text once (no parameters).
int exec(history_db *db, const char *sql, const char *what);

// A statement of one host's rows, its id bound to ?1; null with db's
// error set when it cannot be prepared.
sqlite3_stmt *host_statement(history_db *db, stmt which, long long host_id);

// Steps s, a query of one row at the most, and hands that row to
// read_columns: 1 for a row, 0 for none, negative on failure (a null s
// was not prepared and has its error set already).  Leaves s reset.
template <typename Row>
int read_row(history_db *db, sqlite3_stmt *s, const char *what, void (*read_columns)(sqlite3_stmt *, Row *), Row *row)
{
    if (s == nullptr)
        return HISTORY_ERROR;
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        read_columns(s, row);
    int result = end_steps(db, s, rc, what);
    return rc == SQLITE_ROW ? 1 : result;
}

// The first column as an integer: an id, a time.
void column_int64(sqlite3_stmt *s, long long *value);

// Readings as columns: hundredths, NULL for NaN (and for a value no UPS
// could report, which would not fit the column's integer).
void bind_reading(sqlite3_stmt *s, int index, double value);
double column_reading(sqlite3_stmt *s, int column);
void bind_text(sqlite3_stmt *s, int index, std::string_view text);
// The text of a column cut to size (terminated); empty for NULL.
void column_text(sqlite3_stmt *s, int column, char *dst, size_t size);

// The nine readings in column order: load, charge, runtime, battery volts,
// line volts, output volts, temperature, line frequency, time on battery.
constexpr int READING_COUNT = 9;
// A transition keeps the first three of them.
constexpr int TRANSITION_READINGS = 3;
double *reading_at(history_readings *readings, int index);
double reading_at(const history_readings *readings, int index);
void clear_readings(history_readings *readings);
// Binds the first count readings in column order to the parameters from
// first on.
void bind_readings(sqlite3_stmt *s, int first, const history_readings *readings, int count = READING_COUNT);
// Reads the nine readings from the columns from first on.
void column_readings(sqlite3_stmt *s, int first, history_readings *readings);

// Loads the state of a host that has a row: 1, 0 without a row.
int find_host_state(history_db *db, const char *host, history_host_state *state);

// The memory of what could not be written (history_unwritten.cpp).  In
// memory-only mode: a host's state from memory, or from the file the first
// time (*state as a new host's on the way in); the state a cycle stores;
// its outages.  Writing again: the state kept for host, with the outages
// it began or ended written to the file, in place of *state (the file's).
int unwritten_load(history_db *db, const char *host, history_host_state *state);
int unwritten_write(history_db *db, const char *host, history_host_state *state);
void unwritten_put_state(history_db *db, const history_host_state *state);
void unwritten_open_outage(history_db *db, long long host_id, long long start, double charge, double runtime);
void unwritten_lower_outage(history_db *db, long long host_id, double charge, double runtime);
void unwritten_close_outage(history_db *db, long long host_id, long long end, const char *ended);

// The host's id: 1, 0 when it has no row.
int find_host(history_db *db, const char *host, long long *id);

// The schema (history_schema.cpp): the file's version; the HISTORY_NEWER
// refusal with its message; whether the file is this program's (its
// application_id, no tables of another program in a file of version 0,
// and with_tables: the tables and columns of its version), HISTORY_FOREIGN
// when it is not; migrating an older file forward and marking it ours.
int schema_version(history_db *db, int *version);
int refuse_newer(history_db *db, int version);
int check_identity(history_db *db, int version, bool with_tables);
int refuse_application(history_db *db, unsigned id);
int migrate(history_db *db);
