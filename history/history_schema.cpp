// The schema and its migrations.  A database's version is its PRAGMA
// user_version; migration n takes version n to n + 1, so a database of any
// older version is brought forward one step after another, all in one
// transaction.  Version 0 is an empty file.
#include "history_internal.h"

#include <cstdio>
#include <iterator>

namespace {

// Readings are hundredths (INTEGER); times UTC seconds.  "seconds" of a
// sample is the time it stands for; a roll-up's onbatt_s and reachable_s
// add up those of its samples.
#define ROLL_UP_TABLE(table)                                                                               \
    "CREATE TABLE " table " ("                                                                              \
    " host INTEGER NOT NULL, time INTEGER NOT NULL,"                                                         \
    " load_min INTEGER, load_mean INTEGER, load_max INTEGER,"                                                \
    " charge_min INTEGER, charge_mean INTEGER, charge_max INTEGER,"                                          \
    " runtime_min INTEGER, runtime_mean INTEGER, runtime_max INTEGER,"                                       \
    " linev_min INTEGER, linev_mean INTEGER, linev_max INTEGER,"                                             \
    " onbatt_s INTEGER NOT NULL, reachable_s INTEGER NOT NULL,"                                              \
    " PRIMARY KEY (host, time)) WITHOUT ROWID;"

constexpr const char *migrations[] = {
    // 0 -> 1
    "CREATE TABLE recorder ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " interval_s INTEGER NOT NULL,"
    " last_cycle INTEGER NOT NULL,"
    " minutes_done INTEGER NOT NULL,"  // minute buckets before this are rolled up
    " quarters_done INTEGER NOT NULL);" // 15-minute buckets likewise
    // A host's row holds the recorder's state of it (status bits and
    // readings of the last good poll, failed polls since) and its latest
    // report.  flags is NULL until its first good poll.
    "CREATE TABLE hosts ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE,"
    " flags INTEGER,"
    " failures INTEGER NOT NULL DEFAULT 0,"
    " unreachable INTEGER NOT NULL DEFAULT 0,"
    " last_good INTEGER,"
    " load INTEGER, charge INTEGER, runtime INTEGER, battv INTEGER, linev INTEGER, outputv INTEGER,"
    " temp INTEGER, freq INTEGER, tonbatt INTEGER,"
    " report_time INTEGER,"
    " report TEXT);"
    // error is NULL for a good poll, flags 0 for a failed one.
    "CREATE TABLE samples ("
    " host INTEGER NOT NULL, time INTEGER NOT NULL, seconds INTEGER NOT NULL,"
    " error TEXT, flags INTEGER NOT NULL,"
    " load INTEGER, charge INTEGER, runtime INTEGER, battv INTEGER, linev INTEGER, outputv INTEGER,"
    " temp INTEGER, freq INTEGER, tonbatt INTEGER,"
    " PRIMARY KEY (host, time)) WITHOUT ROWID;"
    ROLL_UP_TABLE("minutes")
    ROLL_UP_TABLE("quarters")
    "CREATE TABLE transitions ("
    " id INTEGER PRIMARY KEY,"
    " host INTEGER NOT NULL, time INTEGER NOT NULL, name TEXT NOT NULL,"
    " flags INTEGER NOT NULL, load INTEGER, charge INTEGER, runtime INTEGER, error TEXT);"
    "CREATE INDEX transitions_by_host ON transitions (host, time);"
    // ended: 'ongoing' until it is 'line' or 'lost'; end_time NULL until then.
    "CREATE TABLE outages ("
    " id INTEGER PRIMARY KEY,"
    " host INTEGER NOT NULL, start_time INTEGER NOT NULL, end_time INTEGER,"
    " ended TEXT NOT NULL, lowest_charge INTEGER, lowest_runtime INTEGER);"
    "CREATE INDEX outages_by_host ON outages (host, start_time);"
    // seq orders a host's lines as the daemon logged them.
    "CREATE TABLE event_lines ("
    " host INTEGER NOT NULL, seq INTEGER NOT NULL, time INTEGER NOT NULL, line TEXT NOT NULL,"
    " PRIMARY KEY (host, seq)) WITHOUT ROWID;"
    "CREATE INDEX event_lines_by_time ON event_lines (host, time);",
    // 1 -> 2
    // started: whether the transition's notify program was started: NULL
    // when there was none to start, 0 not yet, 1 started, 2 never (it was
    // over an hour late when the recorder came back).
    "ALTER TABLE transitions ADD COLUMN started INTEGER;"
    "CREATE INDEX transitions_waiting ON transitions (time) WHERE started = 0;",
};

static_assert(std::size(migrations) == HISTORY_SCHEMA_VERSION, "one migration per version");

} // namespace

int schema_version(history_db *db, int *version)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db->conn, "PRAGMA user_version", -1, &s, nullptr) != SQLITE_OK)
        return fail(db, "cannot read the schema version");
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        *version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return rc == SQLITE_ROW ? HISTORY_OK : fail(db, "cannot read the schema version");
}

int refuse_newer(history_db *db, int version)
{
    fail_format(db, "%s has schema version %d, newer than this program's %d; it is left as it is", db->path,
                version, HISTORY_SCHEMA_VERSION);
    return HISTORY_NEWER;
}

int migrate(history_db *db)
{
    int rc = exec(db, "BEGIN IMMEDIATE", "cannot start the schema's transaction");
    int version = 0;
    // Read again under the write lock: another writer may have migrated
    // the file since it was first looked at.
    if (rc == HISTORY_OK)
        rc = schema_version(db, &version);
    if (rc == HISTORY_OK && version > HISTORY_SCHEMA_VERSION)
        rc = refuse_newer(db, version);
    for (int step = version; rc == HISTORY_OK && step < HISTORY_SCHEMA_VERSION; ++step) {
        char what[64];
        std::snprintf(what, sizeof what, "cannot migrate the schema to version %d", step + 1);
        rc = exec(db, migrations[step], what);
    }
    if (rc == HISTORY_OK && version < HISTORY_SCHEMA_VERSION) {
        char pragma[64];
        std::snprintf(pragma, sizeof pragma, "PRAGMA user_version = %d", HISTORY_SCHEMA_VERSION);
        rc = exec(db, pragma, "cannot set the schema version");
    }
    if (rc == HISTORY_OK)
        rc = exec(db, "COMMIT", "cannot commit the schema");
    if (rc != HISTORY_OK)
        history_rollback(db);
    return rc;
}
