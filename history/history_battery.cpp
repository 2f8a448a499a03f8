// The batteries table: what a host's discharges say of its battery,
// worked out by battery_health and stored when a discharge ends.
#include "history_internal.h"

#include "ups_reading.h"

#include <cmath>
#include <iterator>
#include <new>

namespace {

// What the host's row and the last computation give: its battery date,
// the reference load kept, and when its recording began.
struct battery_state {
    // 0 when the host's report gives no date; put_battery then counts no hours.
    long long battery_date;
    double reference_load;
    long long recorded_from;
};

// Runs while the statement still stands on its row, as the report's text belongs to SQLite and is
// valid only until the next step or reset. Without a report battery_date keeps the value the
// caller set.
void battery_state_columns(sqlite3_stmt *s, battery_state *state)
{
    const char *report = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
    if (report != nullptr) {
        ups_reading reading;
        ups_read_text(report, &reading);
        state->battery_date = reading.battery_day;
    }
    state->reference_load = column_reading(s, 1);
    state->recorded_from = sqlite3_column_int64(s, 2); // 0 for NULL: nothing recorded yet
}

void discharge_columns(sqlite3_stmt *s, battery_discharge *d)
{
    d->kind = sqlite3_column_int(s, 0);
    d->start = sqlite3_column_int64(s, 1);
    d->end = sqlite3_column_int64(s, 2);
    d->start_charge = column_reading(s, 3);
    d->end_charge = column_reading(s, 4);
    d->start_runtime = column_reading(s, 5);
    d->end_runtime = column_reading(s, 6);
    d->mean_load = column_reading(s, 7);
    d->readings_end = sqlite3_column_int64(s, 8);
}

// The host's discharges that may qualify into db->discharges, oldest
// first; the count, or negative on failure.
int read_discharges(history_db *db, long long host_id)
{
    // Allocated on first use, then reused for each host on this handle; history_close frees it.
    if (db->discharges == nullptr)
        db->discharges = new (std::nothrow) battery_discharge[BATTERY_DISCHARGES_MAX];
    if (db->discharges == nullptr)
        return fail_text(db, "no memory for the discharges");
    // host_statement has already bound the host to parameter 1, so the other bindings start at 2.
    sqlite3_stmt *s = host_statement(db, stmt::battery_discharges, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int(s, 2, BATTERY_QUALIFYING_SECONDS);
    sqlite3_bind_int(s, 3, BATTERY_DISCHARGES_MAX);
    int count = 0, rc;
    // Newest first from the query, so that the newest are the ones kept.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW && count < BATTERY_DISCHARGES_MAX)
        discharge_columns(s, &db->discharges[BATTERY_DISCHARGES_MAX - 1 - count++]);
    // end_steps takes a leftover row as success too, so stopping at a full array is no error, and
    // it resets the statement.
    int result = end_steps(db, s, rc, "cannot read the discharges");
    if (result != HISTORY_OK)
        return result;
    // The rows were filled in from the back of the array. With three of them the oldest stands at
    // BATTERY_DISCHARGES_MAX - 3 and moves to 0, the newest moves to 2. Copying upwards is right
    // even where the ranges overlap, since each target lies below its source. A full array already
    // starts at 0.
    if (count < BATTERY_DISCHARGES_MAX)
        for (int i = 0; i < count; ++i)
            db->discharges[i] = db->discharges[BATTERY_DISCHARGES_MAX - count + i];
    return count;
}

// The hours recorded since from, plainly and weighed by their heat.
int read_hours(history_db *db, long long host_id, long long from, battery_facts *facts)
{
    sqlite3_stmt *s = host_statement(db, stmt::battery_hours, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 2, from);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // Column 0 is in seconds. The weight doubles for every 10 °C above 25 and halves for every
        // 10 below: 7200 seconds at 35 °C add 2 recorded hours and 4 weighted ones, at 15 °C 2 and
        // 1.
        double hours = sqlite3_column_double(s, 0) / 3600.0;
        double celsius = column_reading(s, 1);
        facts->recorded_hours += hours;
        // An hour of unknown temperature ages the battery as at 25 °C.
        facts->weighted_hours += std::isnan(celsius) ? hours : hours * std::exp2((celsius - 25.0) / 10.0);
    }
    return end_steps(db, s, rc, "cannot read the recorded hours");
}

// A time of zero or less is left unbound. statement() clears the bindings before each reuse, so
// the column gets NULL and not the previous host's value; bind_ratio and bind_days rely on this
// too.
void bind_time(sqlite3_stmt *s, int index, long long time)
{
    if (time > 0)
        sqlite3_bind_int64(s, index, time);
}

// Stored as a plain double, not in hundredths as bind_reading does, so it must not be read back
// with column_reading.
void bind_ratio(sqlite3_stmt *s, int index, double value)
{
    if (std::isfinite(value))
        sqlite3_bind_double(s, index, value);
}

// Unlike a time, 0 is a real value here, a battery fitted today; only a negative count means
// unknown and becomes NULL.
void bind_days(sqlite3_stmt *s, int index, long long days)
{
    if (days >= 0)
        sqlite3_bind_int64(s, index, days);
}

// The indexes must follow the parameter order of the put_battery statement.
int store_battery(history_db *db, long long host_id, long long now, const battery_facts &facts,
                  const battery_health &h, long long recorded_from)
{
    sqlite3_stmt *s = host_statement(db, stmt::put_battery, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 2, now);
    sqlite3_bind_int(s, 3, h.qualifying);
    bind_text(s, 4, battery_basis_name(h.basis));
    bind_time(s, 5, h.since);
    bind_reading(s, 6, h.reference_load);
    bind_ratio(s, 7, h.baseline_minutes);
    bind_ratio(s, 8, h.health_ratio);
    bind_ratio(s, 9, h.runtime_accuracy_ratio);
    bind_time(s, 10, facts.battery_date);
    bind_days(s, 11, h.age_days);
    bind_days(s, 12, h.thermal_age_days);
    bind_time(s, 13, h.replace_by);
    // A projection before the epoch is still a date long past.
    if (h.projected_80_percent != 0)
        sqlite3_bind_int64(s, 14, h.projected_80_percent);
    bind_time(s, 15, h.latest_discharge);
    bind_time(s, 16, recorded_from);
    bind_ratio(s, 17, h.latest_two_accuracy_ratio);
    return run(db, s, "cannot store the battery");
}

} // namespace

// Stops at the first host that fails, and *hosts then stays 0. It opens no transaction of its own;
// history_recompute_batteries puts one around it so that the batteries change together or not at
// all.
int put_every_battery(history_db *db, long long now, int *hosts)
{
    *hosts = 0;
    sqlite3_stmt *s = statement(db, stmt::battery_hosts);
    if (s == nullptr)
        return HISTORY_ERROR;
    // The ids first: the statement is done before the writes begin.
    long long ids[1024];
    int count = 0, step;
    while ((step = sqlite3_step(s)) == SQLITE_ROW && count < static_cast<int>(std::size(ids)))
        ids[count++] = sqlite3_column_int64(s, 0);
    int rc = end_steps(db, s, step, "cannot read the hosts");
    for (int i = 0; rc == HISTORY_OK && i < count; ++i)
        rc = put_battery(db, ids[i], now);
    if (rc == HISTORY_OK)
        *hosts = count;
    return rc;
}

// Gathers the host's state, discharges and hours into battery_facts, has battery_work_out judge
// them and stores the result. The first step that fails ends it before anything is written.
int put_battery(history_db *db, long long host_id, long long now)
{
    // The date stays 0 when the row has no report to read it from.
    battery_state state{0, NAN, 0};
    int rc = read_row(db, host_statement(db, stmt::battery_state, host_id), "cannot read the battery's state",
                      battery_state_columns, &state);
    // Only a positive result means a row was read; anything else is returned as it is, with
    // nothing stored.
    if (rc <= 0)
        return rc;
    int count = read_discharges(db, host_id);
    if (count < 0)
        return count;
    // Starts from zero because read_hours adds to its two sums. The discharges are borrowed from
    // the handle and overwritten by the next host's, so facts must not be kept beyond this call.
    battery_facts facts{};
    facts.discharges = db->discharges;
    facts.count = count;
    facts.now = now;
    facts.battery_date = state.battery_date;
    facts.recording_start = state.recorded_from;
    facts.reference_load = state.reference_load;
    facts.life_years = db->battery_life_years;
    if (state.battery_date != 0) {
        rc = read_hours(db, host_id, state.battery_date, &facts);
        if (rc != HISTORY_OK)
            return rc;
    }
    battery_health health;
    battery_work_out(&facts, &health);
    return store_battery(db, host_id, now, facts, health, state.recorded_from);
}

extern "C" {

// Kept on the handle and used by later computations; stored rows do not change until then. Zero,
// negative and NaN all become 0, as NaN fails the comparison.
void history_set_battery_life_years(struct history_db *db, double years)
{
    db->battery_life_years = years > 0 ? years : 0;
}

int history_recompute_batteries(struct history_db *db, long long now, int *hosts)
{
    clear_error(db);
    *hosts = 0;
    // IMMEDIATE takes the write lock at once, so a competing writer is met here and not halfway
    // through the hosts.
    int rc = exec(db, "BEGIN IMMEDIATE", "cannot begin recomputing the batteries");
    if (rc == HISTORY_OK)
        rc = put_every_battery(db, now, hosts);
    if (rc == HISTORY_OK)
        rc = exec(db, "COMMIT", "cannot commit the batteries");
    // A failed COMMIT also lands here, after put_every_battery has already set the count, so the
    // count is cleared again along with the rollback.
    if (rc != HISTORY_OK) {
        history_rollback(db);
        *hosts = 0;
    }
    return rc;
}

} // extern "C"
