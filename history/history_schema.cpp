// The schema and its migrations.  A database's version is its PRAGMA
// user_version; migration n takes version n to n + 1, so a database of any
// older version is brought forward one step after another, all in one
// transaction.  Version 0 is an empty file.
#include "history_internal.h"

#include <cstdio>
#include <cstring>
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

// What an outage and a test keep of their discharge, filled when it ends
// from the samples it spans: charge (before: those the table lacks),
// runtime estimate and battery volts at its start and end, the lowest volts,
// mean load and temperature, LASTXFER when it began (cause) and whether it
// reached low battery (NULL: not known, as in rows older than these).
#define DISCHARGE_COLUMNS(before)                                                                          \
    before " end_charge INTEGER, end_runtime INTEGER, mean_load INTEGER,"                                    \
    " start_battv INTEGER, end_battv INTEGER, lowest_battv INTEGER, mean_temp INTEGER,"                     \
    " cause TEXT, low_battery INTEGER"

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
    // 1 -> 2: outages rebuilt so that the schema itself refuses what the
    // recorder must never write: an end that disagrees with how the outage
    // ended, and a second ongoing outage of one host.  A file that already
    // holds either fails here and is left at version 1.
    "CREATE TABLE outages_v2 ("
    " id INTEGER PRIMARY KEY,"
    " host INTEGER NOT NULL, start_time INTEGER NOT NULL, end_time INTEGER,"
    " ended TEXT NOT NULL CHECK ((ended = 'ongoing' AND end_time IS NULL)"
    " OR (ended IN ('line', 'lost') AND end_time IS NOT NULL)),"
    " lowest_charge INTEGER, lowest_runtime INTEGER,"
    DISCHARGE_COLUMNS(" start_charge INTEGER, start_runtime INTEGER,") ") STRICT;"
    "INSERT INTO outages_v2 (id, host, start_time, end_time, ended, lowest_charge, lowest_runtime)"
    " SELECT id, host, start_time, end_time, ended, lowest_charge, lowest_runtime FROM outages;"
    "DROP TABLE outages;"
    "ALTER TABLE outages_v2 RENAME TO outages;"
    "CREATE INDEX outages_by_host ON outages (host, start_time);"
    "CREATE UNIQUE INDEX one_ongoing_outage ON outages (host) WHERE ended = 'ongoing';"
    // started: whether the transition's notify program was started: NULL
    // when there was none to start, 0 not yet, 1 started, 2 never (it was
    // over an hour late when the recorder came back).
    "ALTER TABLE transitions ADD COLUMN started INTEGER;"
    "CREATE INDEX transitions_waiting ON transitions (time) WHERE started = 0;"
    // A self-test or calibration: on battery for a test, not an outage.
    // kind: 'selftest' or 'calibration'; ended: 'ongoing' while it runs,
    // then 'done', 'outage' (it ran too long or reached low battery and
    // became an outage from its start) or 'lost' (the host went silent);
    // result: SELFTEST's first word after it, NULL until known.
    "CREATE TABLE tests ("
    " id INTEGER PRIMARY KEY,"
    " host INTEGER NOT NULL, kind TEXT NOT NULL, start_time INTEGER NOT NULL, end_time INTEGER,"
    " ended TEXT NOT NULL, result TEXT,"
    " start_charge INTEGER, lowest_charge INTEGER, start_runtime INTEGER, lowest_runtime INTEGER,"
    DISCHARGE_COLUMNS("") ");"
    "CREATE INDEX tests_by_host ON tests (host, start_time);"
    // The means of a roll-up's internal temperature, which a battery ages by.
    "ALTER TABLE minutes ADD COLUMN temp_mean INTEGER;"
    "ALTER TABLE quarters ADD COLUMN temp_mean INTEGER;"
    // What the recorder works out of each UPS's discharges, recomputed
    // when one ends.  Ratios are REAL, NULL when unknown; times UTC
    // seconds (recorded_from: the first the host was recorded); basis: 'battery date' or 'recording', what the baseline is
    // measured since; reference_load (hundredths of a percent) is the mean
    // load of the first qualifying discharge, kept once known.
    "CREATE TABLE batteries ("
    " host INTEGER PRIMARY KEY, computed INTEGER NOT NULL,"
    " qualifying INTEGER NOT NULL, basis TEXT NOT NULL, since INTEGER, reference_load INTEGER,"
    " baseline_minutes REAL, health_ratio REAL, runtime_accuracy_ratio REAL,"
    " battery_date INTEGER, age_days INTEGER, thermal_age_days INTEGER, replace_by INTEGER,"
    " projected_80_percent INTEGER, latest_discharge INTEGER, recorded_from INTEGER);",
    // 2 -> 3: power and energy.  A sample's watts: LOADPCT x NOMPOWER / 100
    // of its report, in hundredths like every reading, NULL when either is
    // unknown.  A roll-up's energy: the watt-hours (hundredths) of its
    // samples with watts, energy_s the seconds they stand for; NULL when
    // none had watts.  A host's energy_wh: every watt-hour recorded of it,
    // a running total that pruning never lowers (REAL: it adds up small
    // amounts for years), NULL until its first watts.  Rows from before
    // have no watts.
    "ALTER TABLE samples ADD COLUMN watts INTEGER;"
    "ALTER TABLE minutes ADD COLUMN energy INTEGER;"
    "ALTER TABLE minutes ADD COLUMN energy_s INTEGER;"
    "ALTER TABLE quarters ADD COLUMN energy INTEGER;"
    "ALTER TABLE quarters ADD COLUMN energy_s INTEGER;"
    "ALTER TABLE hosts ADD COLUMN energy_wh REAL;"
    // A discharge's readings_end: the time of its last poll on battery,
    // which its end charge and estimate were read at; the rates of a
    // battery are measured to it, not to the poll that found the mains
    // back.  NULL for discharges from before.
    "ALTER TABLE outages ADD COLUMN readings_end INTEGER;"
    "ALTER TABLE tests ADD COLUMN readings_end INTEGER;"
    // The higher runtime accuracy of a battery's latest two qualifying
    // discharges, for the alert that wants both under its mark; a file
    // migrated from before has its batteries worked out again by its first
    // cycle.
    "ALTER TABLE batteries ADD COLUMN latest_two_accuracy_ratio REAL;",
};

static_assert(std::size(migrations) == HISTORY_SCHEMA_VERSION, "one migration per version");

// What the shape check compares: a table's name and its columns in order.
constexpr int SHAPE_TABLES_MAX = 32;
struct table_shape {
    char name[64];
    char columns[1024]; // "id,host,start_time,..."
};
struct schema_shape {
    int count; // tables filled, in name order; more are not read
    int total; // tables in the file
    table_shape tables[SHAPE_TABLES_MAX];
};

int read_int_pragma(history_db *db, const char *sql, int *value)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db->conn, sql, -1, &s, nullptr) != SQLITE_OK)
        return fail(db, "cannot read the schema version");
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        *value = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return rc == SQLITE_ROW ? HISTORY_OK : fail(db, "cannot read the schema version");
}

// The tables of the database on conn, SQLite's own left out.
bool read_shape(sqlite3 *conn, schema_shape *shape)
{
    static const char sql[] =
        "SELECT m.name, (SELECT group_concat(name, ',') FROM"
        " (SELECT name FROM pragma_table_info(m.name) ORDER BY cid))"
        " FROM sqlite_schema m WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite!_%' ESCAPE '!'"
        " ORDER BY m.name";
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &s, nullptr) != SQLITE_OK)
        return false;
    shape->count = shape->total = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (shape->count < SHAPE_TABLES_MAX) {
            table_shape &t = shape->tables[shape->count++];
            column_text(s, 0, t.name, sizeof t.name);
            column_text(s, 1, t.columns, sizeof t.columns);
        }
        ++shape->total;
    }
    sqlite3_finalize(s);
    return rc == SQLITE_DONE;
}

// The tables the migrations up to version make, in a scratch database.
bool expected_shape(int version, schema_shape *shape)
{
    sqlite3 *conn = nullptr;
    bool ok = sqlite3_open_v2(":memory:", &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    for (int step = 0; ok && step < version; ++step)
        ok = sqlite3_exec(conn, migrations[step], nullptr, nullptr, nullptr) == SQLITE_OK;
    ok = ok && read_shape(conn, shape);
    sqlite3_close(conn);
    return ok;
}

const table_shape *find_table(const schema_shape &shape, const char *name)
{
    for (int i = 0; i < shape.count; ++i)
        if (std::strcmp(shape.tables[i].name, name) == 0)
            return &shape.tables[i];
    return nullptr;
}

// The first way found shape differs from expected, or empty when it does not.
void shape_difference(const schema_shape &shape, const schema_shape &expected, char *out, size_t size)
{
    out[0] = '\0';
    for (int i = 0; i < expected.count; ++i) {
        const table_shape *t = find_table(shape, expected.tables[i].name);
        if (t == nullptr) {
            std::snprintf(out, size, "no table %s", expected.tables[i].name);
            return;
        }
        if (std::strcmp(t->columns, expected.tables[i].columns) != 0) {
            std::snprintf(out, size, "other columns in table %s", t->name);
            return;
        }
    }
    for (int i = 0; i < shape.count; ++i)
        if (find_table(expected, shape.tables[i].name) == nullptr) {
            std::snprintf(out, size, "a table %s of another program", shape.tables[i].name);
            return;
        }
    if (shape.total > shape.count)
        std::snprintf(out, size, "%d tables", shape.total);
}

int refuse_foreign(history_db *db, const char *why)
{
    fail_format(db, "%s is not this program's database (%s); it is left as it is", db->path, why);
    return HISTORY_FOREIGN;
}

// A file of version 0 is new to this program: empty, or holding no table.
int check_unversioned(history_db *db)
{
    schema_shape shape;
    if (!read_shape(db->conn, &shape))
        return fail(db, "cannot read the tables");
    if (shape.total == 0)
        return HISTORY_OK;
    char why[256];
    int used = std::snprintf(why, sizeof why, "it has no schema version but holds tables:");
    for (int i = 0; i < shape.count && used > 0 && static_cast<size_t>(used) < sizeof why; ++i)
        used += std::snprintf(why + used, sizeof why - static_cast<size_t>(used), "%s %s", i > 0 ? "," : "",
                              shape.tables[i].name);
    return refuse_foreign(db, why);
}

int check_tables(history_db *db, int version)
{
    static schema_shape shape, expected;
    if (!read_shape(db->conn, &shape))
        return fail(db, "cannot read the tables");
    if (!expected_shape(version, &expected))
        return fail_text(db, "cannot build the schema to compare the tables with");
    char difference[160];
    shape_difference(shape, expected, difference, sizeof difference);
    if (difference[0] == '\0')
        return HISTORY_OK;
    char why[256];
    std::snprintf(why, sizeof why, "schema version %d, but %s", version, difference);
    return refuse_foreign(db, why);
}

} // namespace

int schema_version(history_db *db, int *version)
{
    return read_int_pragma(db, "PRAGMA user_version", version);
}

int refuse_newer(history_db *db, int version)
{
    fail_format(db, "%s has schema version %d, newer than this program's %d; it is left as it is", db->path,
                version, HISTORY_SCHEMA_VERSION);
    return HISTORY_NEWER;
}

int refuse_application(history_db *db, unsigned id)
{
    char why[64];
    std::snprintf(why, sizeof why, "its application_id is 0x%08X", id);
    return refuse_foreign(db, why);
}

int check_identity(history_db *db, int version, bool with_tables)
{
    int id = 0;
    int rc = read_int_pragma(db, "PRAGMA application_id", &id);
    if (rc != HISTORY_OK)
        return rc;
    // 0: no program marked it, as a file of version 1 was left unmarked.
    if (id != 0 && static_cast<unsigned>(id) != HISTORY_APPLICATION_ID)
        return refuse_application(db, static_cast<unsigned>(id));
    if (version == 0)
        return check_unversioned(db);
    return with_tables ? check_tables(db, version) : HISTORY_OK;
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
        char pragma[96];
        std::snprintf(pragma, sizeof pragma, "PRAGMA user_version = %d; PRAGMA application_id = %d",
                      HISTORY_SCHEMA_VERSION, HISTORY_APPLICATION_ID);
        rc = exec(db, pragma, "cannot set the schema version");
    }
    if (rc == HISTORY_OK)
        rc = exec(db, "COMMIT", "cannot commit the schema");
    if (rc != HISTORY_OK)
        history_rollback(db);
    // The batteries rows came with version 2 and their latest two with 3;
    // the store cannot work them out here, before the recorder has said
    // its battery life.
    db->batteries_stale = rc == HISTORY_OK && version >= 2 && version < 3;
    return rc;
}
