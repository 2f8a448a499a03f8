// The queries of the pages and metrics: the recorder's progress, a host's
// latest state, chart points, outages and the daemon's event lines.  Each
// call that reads more than one statement reads them in one transaction,
// so it sees one cycle, never half of the next.
#include "history_internal.h"

#include <cmath>
#include <cstring>

namespace {

// Most rows a chart reads from the samples or the minute roll-ups; a range
// that needs more goes to the next coarser source.
constexpr long long CHART_ROWS_MAX = 3000;

// A read transaction around several statements, unless the caller (the
// writer, inside its cycle) already has one.
struct read_transaction {
    history_db *db;
    // True only when begin_read started the transaction itself; end_read commits on this alone, so
    // a transaction that was already open stays open.
    bool own;
};

// Each public call that uses this pairs it with end_read on every path after it succeeds. When it
// fails there is nothing to end, and the callers return its code directly.
int begin_read(history_db *db, read_transaction *t)
{
    clear_error(db);
    t->db = db;
    // SQLite is in autocommit mode exactly when no transaction is open. Inside the writer's cycle,
    // or between history_read_begin and history_read_end, this is false and the call joins the
    // transaction in use.
    t->own = sqlite3_get_autocommit(db->conn) != 0;
    // A plain BEGIN is deferred: SQLite takes its snapshot at the first read that follows, not
    // here.
    return t->own ? exec(db, "BEGIN", "cannot begin a read") : HISTORY_OK;
}

// Ends the transaction; passes rc on.
int end_read(read_transaction *t, int rc)
{
    // Run directly and with its result dropped, so the code and the error text of the reads before
    // it reach the caller unchanged.
    if (t->own)
        sqlite3_exec(t->db->conn, "COMMIT", nullptr, nullptr, nullptr);
    return rc;
}

struct recorder_row {
    int interval;
    // The two done marks go to the roll-up chart queries as parameters; last_cycle is the time
    // plan_chart measures a range's age from.
    long long last_cycle, minutes_done, quarters_done;
};

void recorder_columns(sqlite3_stmt *s, recorder_row *r)
{
    r->interval = sqlite3_column_int(s, 0);
    r->last_cycle = sqlite3_column_int64(s, 1);
    r->minutes_done = sqlite3_column_int64(s, 2);
    r->quarters_done = sqlite3_column_int64(s, 3);
}

// Gives read_row's 1, 0 or negative. The row is zeroed first, so without a recorder row the
// interval is 0, which plan_chart must not divide by.
int read_recorder(history_db *db, recorder_row *r)
{
    *r = recorder_row{};
    return read_row(db, statement(db, stmt::recorder_info), "cannot read the recorder's state", recorder_columns, r);
}

// The columns of a host's latest, from first on: last_good, report_time,
// report; the last sample's (sample_at); the transition's.
void host_columns_at(sqlite3_stmt *s, int first, history_latest *latest)
{
    latest->last_good = sqlite3_column_int64(s, first);
    latest->report_time = sqlite3_column_int64(s, first + 1);
    column_text(s, first + 2, latest->report, sizeof latest->report);
}

// read_row wants a reader of two arguments, so this one fixes the first column at 0; fleet_columns
// reads the same three columns from 1 on. The sample and transition readers are paired in the same
// way.
void host_columns(sqlite3_stmt *s, history_latest *latest)
{
    host_columns_at(s, 0, latest);
}

// time, seconds, error (NULL when reachable), flags, then the readings.
void sample_at(sqlite3_stmt *s, int first, history_sample *sample)
{
    sample->time = sqlite3_column_int64(s, first);
    sample->seconds = sqlite3_column_int(s, first + 1);
    // Only NULL means reachable. An empty but present error text still counts as unreachable, so
    // the type is tested and not the text.
    sample->reachable = sqlite3_column_type(s, first + 2) == SQLITE_NULL;
    column_text(s, first + 2, sample->error, sizeof sample->error);
    sample->flags = static_cast<unsigned>(sqlite3_column_int64(s, first + 3));
    // The nine readings take first + 4 to first + 12, thirteen columns in all with the four above;
    // FLEET_OUTAGE relies on that count.
    column_readings(s, first + 4, &sample->readings);
}

void sample_columns(sqlite3_stmt *s, history_sample *sample)
{
    sample_at(s, 0, sample);
}

void transition_at(sqlite3_stmt *s, int first, history_latest *latest)
{
    column_text(s, first, latest->transition, sizeof latest->transition);
    latest->transition_time = sqlite3_column_int64(s, first + 1);
}

void transition_columns(sqlite3_stmt *s, history_latest *latest)
{
    transition_at(s, 0, latest);
}

// Nothing known of a host yet.
void clear_latest(history_latest *latest)
{
    latest->sample = history_sample{};
    // Has to come after the sample is reset as a whole, which would otherwise overwrite what it
    // sets.
    clear_readings(&latest->sample.readings);
    // A time of 0 means none: a query that finds no row leaves it standing, for example
    // on_battery_since for a host without an ongoing outage.
    latest->report_time = latest->last_good = latest->on_battery_since = latest->transition_time = 0;
    latest->report[0] = '\0';
    latest->transition[0] = '\0';
}

// A row of fleet_latest: name, the host's three, the sample's thirteen
// (NULL when it has none), the ongoing outage's start, the transition's two.
constexpr int FLEET_SAMPLE = 4;
// 4 + 4 + 9 = 17: the name is column 0, the host's are 1 to 3, the sample's 4 to 16, the outage
// start is 17 and the transition's are 18 and 19. A column added to the query moves everything
// after it.
constexpr int FLEET_OUTAGE = FLEET_SAMPLE + 4 + READING_COUNT;
constexpr int FLEET_TRANSITION = FLEET_OUTAGE + 1;

void fleet_columns(sqlite3_stmt *s, history_latest *latest)
{
    clear_latest(latest);
    host_columns_at(s, 1, latest);
    // The column tested is the sample's time. Without this test a host that has no sample would be
    // shown as reachable, because its error column is NULL too.
    if (sqlite3_column_type(s, FLEET_SAMPLE) != SQLITE_NULL)
        sample_at(s, FLEET_SAMPLE, &latest->sample);
    // SQLite reads a NULL integer as 0, so a host without an ongoing outage gets the same 0 that
    // clear_latest gives.
    latest->on_battery_since = sqlite3_column_int64(s, FLEET_OUTAGE);
    transition_at(s, FLEET_TRANSITION, latest);
}

// Aligned steps of width step that [from, to] touches.
long long steps_in(long long from, long long to, long long step)
{
    // Counts both end steps, even when they are only partly covered. From 50 to 130 in steps of 60
    // gives 2 - 0 + 1 = 3: the steps at 0, 60 and 120. The division truncates, so this holds for
    // times from zero up.
    return to / step - from / step + 1;
}

struct chart_plan {
    stmt query;
    int source;
    // Holds the source's own resolution at first, then the final width of a point in seconds, a
    // multiple of that resolution.
    long long step;
};

// The finest source that holds the range at no more than CHART_ROWS_MAX
// rows, and the least step of its resolution that fits max points.
// Samples come two to a step at the least: polls are not exactly an
// interval apart, and a step of one interval would then now and again
// hold none and show a gap that is none.
chart_plan plan_chart(const recorder_row &r, long long from, long long to, int max)
{
    long long span = to - from;
    // The quarters are the fallback and have no row limit or age test: they are used whenever
    // neither finer source qualifies.
    chart_plan plan{stmt::chart_quarters, HISTORY_SOURCE_QUARTERS, 900};
    long long least = 900;
    // The interval is tested first because it is the divisor. The range must also start within the
    // samples' keeping time, counted back from the last cycle and not from the present, so a
    // stopped recorder does not change the choice. At an interval of 30 seconds, 3000 rows reach
    // 90000 seconds, or 25 hours.
    if (r.interval > 0 && span / r.interval <= CHART_ROWS_MAX && from >= r.last_cycle - HISTORY_SAMPLE_SECONDS) {
        plan = {stmt::chart_samples, HISTORY_SOURCE_SAMPLES, r.interval};
        least = 2LL * r.interval;
    } else if (span / 60 <= CHART_ROWS_MAX && from >= r.last_cycle - HISTORY_MINUTE_SECONDS) {
        plan = {stmt::chart_minutes, HISTORY_SOURCE_MINUTES, 60};
        least = 60;
    }
    long long resolution = plan.step;
    // Rounded up, so that max points of this width cover the span; max must be at least 1, which
    // history_chart_points sees to.
    long long wanted = (span + max - 1) / max;
    if (wanted < least)
        wanted = least;
    // Rounds up to a multiple of the resolution. A day of 86400 seconds from samples 30 seconds
    // apart with max 500 wants 173 seconds and gets 180, which is at most 481 aligned steps.
    long long step = (wanted + resolution - 1) / resolution * resolution;
    // Aligned steps can number one more than the span alone suggests. From 0 to 3600 on minutes
    // with max 60, a step of 60 touches 61 steps, so it grows to 120, which touches 31.
    while (steps_in(from, to, step) > max)
        step += resolution;
    plan.step = step;
    return plan;
}

// Takes four columns in the order of the point's own values, load, charge, runtime and line volts;
// read_points calls it once for the lows at 8 and once for the highs at 12.
void point_values(sqlite3_stmt *s, int first, history_point_values *v)
{
    v->load_percent = column_reading(s, first);
    v->charge_percent = column_reading(s, first + 1);
    v->runtime_minutes = column_reading(s, first + 2);
    v->line_volts = column_reading(s, first + 3);
}

int read_points(history_db *db, long long id, const recorder_row &r, long long from, long long to,
                const chart_plan &plan, history_point *points, int max, history_chart *chart)
{
    // The host's id is bound to ?1 here; the range and the step follow as 2 to 4, the same for all
    // three sources.
    sqlite3_stmt *s = host_statement(db, plan.query, id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 2, from);
    sqlite3_bind_int64(s, 3, to);
    sqlite3_bind_int64(s, 4, plan.step);
    // The roll-up queries take one more parameter than the samples query, and the quarters query
    // takes a sixth as well. A change to a query's parameters in statement_sql has to be matched
    // here.
    if (plan.query != stmt::chart_samples)
        sqlite3_bind_int64(s, 5, r.minutes_done);
    if (plan.query == stmt::chart_quarters)
        sqlite3_bind_int64(s, 6, r.quarters_done);
    int rc;
    // The step comes before the test of the count, so a full array ends the loop with a row in
    // hand, which end_steps accepts as an early stop. The test keeps the writes inside points
    // whatever the query returns.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW && chart->count < max) {
        history_point &p = points[chart->count++];
        p.time = sqlite3_column_int64(s, 0);
        p.load_percent = column_reading(s, 1);
        p.charge_percent = column_reading(s, 2);
        p.runtime_minutes = column_reading(s, 3);
        p.line_volts = column_reading(s, 4);
        p.on_battery = sqlite3_column_int(s, 5);
        p.reachable = sqlite3_column_int(s, 6);
        // A sum over all points, which needs the chart zeroed beforehand, as history_chart_points
        // does.
        chart->rows_read += sqlite3_column_int(s, 7);
        point_values(s, 8, &p.low);
        point_values(s, 12, &p.high);
    }
    return end_steps(db, s, rc, "cannot read the chart");
}

void outage_columns(sqlite3_stmt *s, history_outage *o)
{
    o->start = sqlite3_column_int64(s, 0);
    o->end = sqlite3_column_int64(s, 1);
    o->lowest_charge_percent = column_reading(s, 2);
    o->lowest_runtime_minutes = column_reading(s, 3);
    column_text(s, 4, o->ended, sizeof o->ended);
}

// Shared by every query that yields a single count, for the lists of read_host_list as well as the
// discharges.
void count_column(sqlite3_stmt *s, int *count)
{
    *count = sqlite3_column_int(s, 0);
}

void test_columns(sqlite3_stmt *s, history_test *t)
{
    t->start = sqlite3_column_int64(s, 0);
    t->end = sqlite3_column_int64(s, 1);
    column_text(s, 2, t->kind, sizeof t->kind);
    column_text(s, 3, t->ended, sizeof t->ended);
    column_text(s, 4, t->result, sizeof t->result);
    t->start_charge_percent = column_reading(s, 5);
    t->lowest_charge_percent = column_reading(s, 6);
    t->start_runtime_minutes = column_reading(s, 7);
    t->lowest_runtime_minutes = column_reading(s, 8);
}

// The newest max rows of a host's list (outages, tests) and how many it
// has in all, in one read transaction.
struct row_list {
    // Both statements take the host's id as ?1, and the list takes the row limit as ?2. One error
    // text serves for both.
    stmt count_stmt, list_stmt;
    const char *what;
};

// Row is deduced from the column reader and from the array, so the compiler refuses a reader that
// does not belong to the rows. The list statement itself is not checked and must yield the columns
// that reader expects.
template <typename Row>
int read_host_list(history_db *db, const char *host, const row_list &which, void (*columns)(sqlite3_stmt *, Row *),
                   Row *rows, int max, int *count, int *total)
{
    *count = 0;
    *total = 0;
    read_transaction t{};
    int rc = begin_read(db, &t);
    if (rc != HISTORY_OK)
        return rc;
    long long id = 0;
    rc = find_host(db, host, &id);
    // An unknown host gives 0, the value of HISTORY_OK, with both counts left at 0; a failure
    // passes through as a negative code.
    if (rc <= 0)
        return end_read(&t, rc);
    rc = read_row(db, host_statement(db, which.count_stmt, id), which.what, count_column, total);
    // read_row reports a row found as 1, which must not leave this function as a result code.
    rc = rc < 0 ? rc : HISTORY_OK;
    // The total is already set here, so a caller can pass a max of 0 to learn only how many rows
    // there are.
    if (rc != HISTORY_OK || max <= 0)
        return end_read(&t, rc);
    sqlite3_stmt *s = host_statement(db, which.list_stmt, id);
    if (s == nullptr)
        return end_read(&t, HISTORY_ERROR);
    sqlite3_bind_int(s, 2, max);
    int step;
    // The limit is bound in the query and tested again here, so rows cannot be overrun even if the
    // statement ignored it.
    while ((step = sqlite3_step(s)) == SQLITE_ROW && *count < max)
        columns(s, &rows[(*count)++]);
    return end_read(&t, end_steps(db, s, step, which.what));
}

// Fills text from its end with the newest lines that fit, then moves them
// to its start: the lines come newest first and go out in log order.
int fill_event_lines(history_db *db, long long id, char *text, size_t text_size, int *lines)
{
    sqlite3_stmt *s = host_statement(db, stmt::event_lines, id);
    if (s == nullptr)
        return HISTORY_ERROR;
    // Keeps the last byte for the terminator. A size of 0 would wrap around here;
    // history_event_lines turns it away first.
    size_t start = text_size - 1;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // The text is asked for before its length, because this call may convert the value and the
        // byte count must be that of the result. The pointer lasts only until the next step, hence
        // the copy below.
        const void *line = sqlite3_column_text(s, 0);
        size_t len = static_cast<size_t>(sqlite3_column_bytes(s, 0));
        // A line needs its length plus one for the newline. With a text_size of 16, start is 15: a
        // line of 9 characters moves it to 5, and one of 5 characters then needs 6 and ends the
        // loop. Stopping there, even if an older and shorter line would fit, leaves no hole in the
        // log.
        if (line == nullptr || len + 1 > start)
            break;
        start -= len + 1;
        std::memcpy(text + start, line, len);
        text[start + len] = '\n';
        ++*lines;
    }
    // Leaving the loop at a line that did not fit counts as success. After a failed step the lines
    // already gathered are still moved and terminated, so text is a valid string either way.
    int result = end_steps(db, s, rc, "cannot read the event lines");
    size_t used = text_size - 1 - start;
    // The source and the destination overlap when more than half of the buffer is used, so memcpy
    // would not do.
    std::memmove(text, text + start, used);
    text[used] = '\0';
    return result;
}


// A REAL column: NaN for NULL.
double column_ratio(sqlite3_stmt *s, int column)
{
    // The value is taken as stored, unlike column_reading, which converts from hundredths.
    return sqlite3_column_type(s, column) == SQLITE_NULL ? NAN : sqlite3_column_double(s, column);
}

// A count of days: -1 for NULL.
long long column_days(sqlite3_stmt *s, int column)
{
    // Zero is a real age, so it cannot stand for an unknown one.
    return sqlite3_column_type(s, column) == SQLITE_NULL ? -1 : sqlite3_column_int64(s, column);
}

// Reads the same sixteen columns whether the row comes from the query for one host or for the
// fleet, and for either file version; all four statements must keep this order. Dates that are
// NULL come out as 0, ratios as NaN and ages as -1.
void battery_columns(sqlite3_stmt *s, history_battery *b)
{
    column_text(s, 0, b->host, sizeof b->host);
    b->computed = sqlite3_column_int64(s, 1);
    b->qualifying = sqlite3_column_int(s, 2);
    column_text(s, 3, b->basis, sizeof b->basis);
    b->since = sqlite3_column_int64(s, 4);
    b->reference_load_percent = column_reading(s, 5);
    b->baseline_minutes = column_ratio(s, 6);
    b->health_ratio = column_ratio(s, 7);
    b->runtime_accuracy_ratio = column_ratio(s, 8);
    b->battery_date = sqlite3_column_int64(s, 9);
    b->age_days = column_days(s, 10);
    b->thermal_age_days = column_days(s, 11);
    b->replace_by = sqlite3_column_int64(s, 12);
    b->projected_80_percent = sqlite3_column_int64(s, 13);
    b->latest_discharge = sqlite3_column_int64(s, 14);
    b->latest_two_accuracy_ratio = column_ratio(s, 15);
}

// The statement of a battery's row that the file's version has.
sqlite3_stmt *battery_statement(history_db *db, bool fleet, long long host_id)
{
    // A file of version 2 gets its own statement. Callers turn away files below version 2 before
    // they come here. For the fleet host_id is not used.
    if (fleet)
        return statement(db, db->version < 3 ? stmt::fleet_batteries_v2 : stmt::fleet_batteries);
    return host_statement(db, db->version < 3 ? stmt::host_battery_v2 : stmt::host_battery, host_id);
}

// Any kind other than the two named texts counts as an outage.
int battery_kind(const char *kind)
{
    if (std::strcmp(kind, "selftest") == 0)
        return BATTERY_SELFTEST;
    return std::strcmp(kind, "calibration") == 0 ? BATTERY_CALIBRATION : BATTERY_OUTAGE;
}

// A row of discharge_list, and what the battery rules make of it.
void discharge_columns(sqlite3_stmt *s, const history_battery &basis, history_discharge *d)
{
    column_text(s, 0, d->kind, sizeof d->kind);
    d->start = sqlite3_column_int64(s, 1);
    d->end = sqlite3_column_int64(s, 2);
    column_text(s, 3, d->ended, sizeof d->ended);
    d->start_charge_percent = column_reading(s, 4);
    d->end_charge_percent = column_reading(s, 5);
    d->start_runtime_minutes = column_reading(s, 6);
    d->end_runtime_minutes = column_reading(s, 7);
    d->mean_load_percent = column_reading(s, 8);
    d->start_battery_volts = column_reading(s, 9);
    d->end_battery_volts = column_reading(s, 10);
    d->lowest_battery_volts = column_reading(s, 11);
    d->mean_temperature_celsius = column_reading(s, 12);
    column_text(s, 13, d->cause, sizeof d->cause);
    // Three values: -1 when the column is NULL, otherwise 0 or 1.
    d->low_battery = sqlite3_column_type(s, 14) == SQLITE_NULL ? -1 : sqlite3_column_int(s, 14) != 0;

    // Filled by position, so the order must match the fields of battery_discharge. Column 15 goes
    // only to the battery rules and is not kept in d.
    battery_discharge b{battery_kind(d->kind), d->start, d->end, d->start_charge_percent,
                        d->end_charge_percent, d->start_runtime_minutes, d->end_runtime_minutes,
                        d->mean_load_percent, sqlite3_column_int64(s, 15)};
    d->qualifies = battery_qualifies(&b);
    // NaN marks a discharge that does not qualify, so its accuracy cannot be mistaken for a
    // measured one.
    d->runtime_accuracy_ratio = d->qualifies ? battery_runtime_accuracy(&b) : NAN;
    d->health_ratio = NAN;
    // Discharges that began before basis.since are not compared with this baseline. The last test
    // is false for NaN as well as for 0, so an absent baseline leaves health at NaN and never
    // divides. An implied runtime of 24 against a baseline of 30 gives 0.8.
    if (d->qualifies && d->start >= basis.since && basis.baseline_minutes > 0)
        d->health_ratio = battery_implied_runtime(&b, basis.reference_load_percent) / basis.baseline_minutes;
}

int read_discharge_list(history_db *db, long long id, int max, history_discharge *out, int *count)
{
    // What each discharge's health is measured against: the battery's
    // reference load and baseline, and since when its discharges count.
    history_battery basis{};
    // These stay when the host has no battery row, which is not a failure here: its discharges are
    // still listed, with a health of NaN.
    basis.reference_load_percent = basis.baseline_minutes = NAN;
    int rc = read_row(db, battery_statement(db, false, id), "cannot read the battery", battery_columns, &basis);
    if (rc < 0)
        return rc;
    sqlite3_stmt *s = host_statement(db, db->version < 3 ? stmt::discharge_list_v2 : stmt::discharge_list, id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int(s, 2, max);
    int step;
    while ((step = sqlite3_step(s)) == SQLITE_ROW && *count < max)
        discharge_columns(s, basis, &out[(*count)++]);
    return end_steps(db, s, step, "cannot read the discharges");
}

} // namespace

extern "C" {

// Returns 1 when the recorder has a row, 0 when it has none and a negative code on failure. Both
// outputs are written in every case, as 0 when nothing was read.
int history_recorder_info(struct history_db *db, int *interval_seconds, long long *last_cycle)
{
    clear_error(db);
    recorder_row r{};
    int rc = read_recorder(db, &r);
    *interval_seconds = r.interval;
    *last_cycle = r.last_cycle;
    return rc;
}

// Opens one snapshot for several calls: until history_read_end each of them finds a transaction
// open and leaves it so, and all see the same cycle.
int history_read_begin(struct history_db *db)
{
    read_transaction t{};
    int rc = begin_read(db, &t);
    // Stays false when the transaction was already there, so that history_read_end will not commit
    // one it does not own.
    db->snapshot = rc == HISTORY_OK && t.own;
    return rc;
}

void history_read_end(struct history_db *db)
{
    // Rebuilds what begin_read had recorded. With the flag cleared below, a second end, or one
    // after a failed begin, commits nothing.
    read_transaction t{db, db->snapshot};
    db->snapshot = false;
    end_read(&t, HISTORY_OK);
}

int history_host_latest(struct history_db *db, const char *host, struct history_latest *latest)
{
    // Done before anything can fail, so latest is readable whatever the return code.
    clear_latest(latest);
    read_transaction t{};
    int rc = begin_read(db, &t);
    if (rc != HISTORY_OK)
        return rc;
    long long id = 0;
    int found = find_host(db, host, &id);
    if (found <= 0)
        return end_read(&t, found);
    // The elements of a braced list are evaluated in order, and all four queries run even if an
    // earlier one failed; the first negative code is then returned. A 0 only means that part has
    // no row and keeps its cleared value.
    const int steps[] = {
        read_row(db, host_statement(db, stmt::host_latest, id), "cannot read the host", host_columns, latest),
        read_row(db, host_statement(db, stmt::last_sample, id), "cannot read the last sample", sample_columns,
                 &latest->sample),
        read_row(db, host_statement(db, stmt::ongoing_outage, id), "cannot read the ongoing outage", column_int64,
                 &latest->on_battery_since),
        read_row(db, host_statement(db, stmt::last_transition, id), "cannot read the last transition",
                 transition_columns, latest),
    };
    for (int step : steps)
        if (step < 0)
            return end_read(&t, step);
    // 1 says the host exists, even when it has no sample, outage or transition yet.
    return end_read(&t, 1);
}

// One statement reads every host, so no transaction is needed to see a single state. The caller's
// place gives the storage for a host, or null to pass over it, and filled, which may be null, is
// told once that storage is complete. Neither callback may start this query again on the same
// handle, since statement() would reset it in mid-read.
int history_fleet_latest(struct history_db *db, struct history_latest *(*place)(void *context, const char *host),
                         void (*filled)(void *context, const char *host, struct history_latest *latest),
                         void *context)
{
    clear_error(db);
    sqlite3_stmt *s = statement(db, stmt::fleet_latest);
    if (s == nullptr)
        return HISTORY_ERROR;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // Points into SQLite's current row and is gone at the next step; a callback that wants to
        // keep the name has to copy it.
        const char *host = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        history_latest *latest = host ? place(context, host) : nullptr;
        if (latest == nullptr)
            continue;
        fleet_columns(s, latest);
        if (filled)
            filled(context, host, latest);
    }
    return end_steps(db, s, rc, "cannot read the hosts");
}

int history_chart_points(struct history_db *db, const char *host, long long from, long long to,
                         struct history_point *points, int max, struct history_chart *chart)
{
    *chart = history_chart{};
    if (max > HISTORY_CHART_MAX)
        max = HISTORY_CHART_MAX;
    // Nothing to draw is not an error: the chart stays zeroed. From here on max is at least 1 and
    // the span is not negative, as plan_chart needs.
    if (max <= 0 || to < from)
        return HISTORY_OK;
    read_transaction t{};
    int rc = begin_read(db, &t);
    if (rc != HISTORY_OK)
        return rc;
    recorder_row r{};
    long long id = 0;
    rc = read_recorder(db, &r);
    if (rc > 0)
        rc = find_host(db, host, &id);
    // A file without a recorder row and an unknown host both give HISTORY_OK with an empty chart.
    if (rc <= 0)
        return end_read(&t, rc < 0 ? rc : HISTORY_OK);
    // The recorder's marks were read in the same transaction as the points will be, so the plan
    // and the data belong to one cycle.
    chart_plan plan = plan_chart(r, from, to, max);
    chart->source = plan.source;
    chart->step_seconds = static_cast<int>(plan.step);
    return end_read(&t, read_points(db, id, r, from, to, plan, points, max, chart));
}

int history_outages(struct history_db *db, const char *host, struct history_outage *outages, int max, int *count,
                    int *total)
{
    static const row_list which{stmt::outage_count, stmt::outage_list, "cannot read the outages"};
    return read_host_list(db, host, which, outage_columns, outages, max, count, total);
}

int history_tests(struct history_db *db, const char *host, struct history_test *tests, int max, int *count,
                  int *total)
{
    static const row_list which{stmt::test_count, stmt::test_list, "cannot read the tests"};
    // The tests record came with version 2; a file of version 1 has none.
    if (db->version < 2) {
        *count = *total = 0;
        // This early return skips begin_read, which would have cleared the error.
        clear_error(db);
        return HISTORY_OK;
    }
    return read_host_list(db, host, which, test_columns, tests, max, count, total);
}

int history_event_lines(struct history_db *db, const char *host, char *text, size_t text_size, int *lines)
{
    *lines = 0;
    if (text_size == 0)
        return HISTORY_OK;
    // Leaves an empty string for an unknown host or a failed lookup.
    text[0] = '\0';
    clear_error(db);
    long long id = 0;
    int rc = find_host(db, host, &id);
    if (rc <= 0)
        return rc;
    return fill_event_lines(db, id, text, text_size, lines);
}

int history_host_battery(struct history_db *db, const char *host, struct history_battery *battery)
{
    *battery = history_battery{};
    clear_error(db);
    // The batteries came with version 2; a file of version 1 has none.
    if (db->version < 2)
        return 0;
    read_transaction t{};
    int rc = begin_read(db, &t);
    if (rc != HISTORY_OK)
        return rc;
    long long id = 0;
    rc = find_host(db, host, &id);
    // The result is 1 with a battery, 0 when either the host or its battery row is absent, and
    // negative on failure.
    if (rc > 0)
        rc = read_row(db, battery_statement(db, false, id), "cannot read the battery", battery_columns,
                      battery);
    return end_read(&t, rc);
}

int history_batteries(struct history_db *db, struct history_battery *out, int max, int *count)
{
    *count = 0;
    clear_error(db);
    if (db->version < 2 || max <= 0)
        return HISTORY_OK;
    sqlite3_stmt *s = battery_statement(db, true, 0);
    if (s == nullptr)
        return HISTORY_ERROR;
    int rc;
    // Batteries beyond max are left unread and are not reported; count is only the number stored.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW && *count < max)
        battery_columns(s, &out[(*count)++]);
    return end_steps(db, s, rc, "cannot read the batteries");
}

int history_discharges(struct history_db *db, const char *host, struct history_discharge *out, int max,
                       int *count, int *total)
{
    *count = *total = 0;
    clear_error(db);
    if (db->version < 2)
        return HISTORY_OK;
    read_transaction t{};
    int rc = begin_read(db, &t);
    if (rc != HISTORY_OK)
        return rc;
    long long id = 0;
    rc = find_host(db, host, &id);
    // The total is read whatever max is, in the same transaction as the list, so the two agree.
    if (rc > 0)
        rc = read_row(db, host_statement(db, stmt::discharge_count, id), "cannot read the discharges",
                      count_column, total);
    if (rc > 0 && max > 0)
        rc = read_discharge_list(db, id, max, out, count);
    // Folds a found row's 1 into HISTORY_OK; an unknown host gives HISTORY_OK with both counts at
    // 0.
    return end_read(&t, rc < 0 ? rc : HISTORY_OK);
}

} // extern "C"
