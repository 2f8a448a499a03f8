// The writes of one cycle: each a prepared statement inside the cycle's
// transaction, which the caller opens and commits.
#include "history_internal.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace {

void host_state_columns(sqlite3_stmt *s, history_host_state *state)
{
    state->id = sqlite3_column_int64(s, 0);
    state->ever_good = sqlite3_column_type(s, 1) != SQLITE_NULL;
    state->flags = static_cast<unsigned>(sqlite3_column_int64(s, 1));
    state->failures = sqlite3_column_int(s, 2);
    state->unreachable = sqlite3_column_int(s, 3);
    state->last_good = sqlite3_column_int64(s, 4);
    column_readings(s, 5, &state->last_readings);
    state->outage_open = sqlite3_column_type(s, 14) != SQLITE_NULL;
    state->outage_start = sqlite3_column_int64(s, 14);
    state->outage_lowest_charge = column_reading(s, 15);
    state->outage_lowest_runtime = column_reading(s, 16);
    state->test_open = sqlite3_column_type(s, 17) != SQLITE_NULL;
    column_text(s, 17, state->test_kind, sizeof state->test_kind);
    state->test_start = sqlite3_column_int64(s, 18);
    state->test_lowest_charge = column_reading(s, 19);
    state->test_lowest_runtime = column_reading(s, 20);
    state->test_result_due = sqlite3_column_int64(s, 21);
}


// One line of a log: its text up to the newline, without a carriage
// return, cut to what is stored.
std::string_view log_line(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line.substr(0, EVENT_LINE_MAX);
}

// Splits log into its non-empty lines, keeping the newest EVENT_LINES_MAX;
// a cut text loses its last, partial line.  Returns how many.
int split_log(std::string_view log, bool truncated, std::string_view *lines)
{
    if (truncated) {
        size_t last_newline = log.rfind('\n');
        log = last_newline == std::string_view::npos ? std::string_view{} : log.substr(0, last_newline + 1);
    }
    int count = 0;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string_view::npos)
            end = log.size();
        std::string_view line = log_line(log.substr(start, end - start));
        start = end + 1;
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        if (count == EVENT_LINES_MAX) {
            // Keep the newest: drop the oldest.
            std::memmove(lines, lines + 1, (EVENT_LINES_MAX - 1) * sizeof *lines);
            --count;
        }
        lines[count++] = line;
    }
    return count;
}

// The newest want lines stored for host, into db->tail oldest first, their
// texts in db->tail_text; the count, and *last_seq the newest line's
// sequence number (0 for none).  Negative on failure.
int read_tail(history_db *db, long long host_id, int want, long long *last_seq)
{
    sqlite3_stmt *s = host_statement(db, stmt::event_tail, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int(s, 2, want);
    *last_seq = 0;
    int count = 0;
    size_t used = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (count == 0)
            *last_seq = sqlite3_column_int64(s, 0);
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(s, 1));
        size_t len = static_cast<size_t>(sqlite3_column_bytes(s, 1));
        // Lines that do not fit the room are never matched: the overlap
        // is searched among the ones that do.
        if (text == nullptr || used + len > sizeof db->tail_text)
            break;
        std::memcpy(db->tail_text + used, text, len);
        db->tail[count++] = std::string_view(db->tail_text + used, len);
        used += len;
    }
    int result = end_steps(db, s, rc, "cannot read the stored event lines");
    if (result != HISTORY_OK)
        return result;
    // Newest first from the query; the matching wants log order.
    for (int i = 0, j = count - 1; i < j; ++i, --j) {
        std::string_view t = db->tail[i];
        db->tail[i] = db->tail[j];
        db->tail[j] = t;
    }
    return count;
}

// border[i]: the longest proper prefix of fetched[0..i] that is also its
// suffix, in lines.
void find_borders(const std::string_view *fetched, int count, int *border)
{
    border[0] = 0;
    int k = 0;
    for (int i = 1; i < count; ++i) {
        while (k > 0 && fetched[i] != fetched[k])
            k = border[k - 1];
        if (fetched[i] == fetched[k])
            ++k;
        border[i] = k;
    }
}

// The longest k such that the last k of tail equal the first k of fetched.
// Comparing each candidate overlap afresh costs the product of the two
// lengths on a log of repeated lines; walking tail once against fetched,
// falling back along fetched's borders on a mismatch, costs their sum.
int overlap(const std::string_view *tail, int tail_count, const std::string_view *fetched, int fetched_count,
            int *border)
{
    if (tail_count == 0 || fetched_count == 0)
        return 0;
    find_borders(fetched, fetched_count, border);
    int matched = 0; // fetched[0..matched) ends the tail read so far
    for (int i = 0; i < tail_count; ++i) {
        if (matched == fetched_count)
            matched = border[matched - 1];
        while (matched > 0 && tail[i] != fetched[matched])
            matched = border[matched - 1];
        if (tail[i] == fetched[matched])
            ++matched;
    }
    return matched;
}

// Lowers the lowest charge and runtime of a host's ongoing outage or test.
int lower_lowest(history_db *db, stmt which, long long host_id, double charge, double runtime, const char *what)
{
    sqlite3_stmt *s = host_statement(db, which, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    bind_reading(s, 2, charge);
    bind_reading(s, 3, runtime);
    return run(db, s, what);
}

// Fills the ongoing discharge's figures from its samples as it ends at
// end (ended: how), before it is closed.
int finish_discharge(history_db *db, stmt which, long long host_id, long long end, const char *ended)
{
    sqlite3_stmt *s = host_statement(db, which, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 2, end);
    sqlite3_bind_int(s, 3, std::strcmp(ended, "lost") == 0);
    return run(db, s, "cannot work out the discharge");
}

// A discharge ended: the host's battery is judged again, when the
// discharge was there to end.
int discharge_ended(history_db *db, long long host_id, long long end)
{
    return sqlite3_changes(db->conn) > 0 ? put_battery(db, host_id, end) : HISTORY_OK;
}

// Adds a stored sample's watt-hours to its host's running total, of its
// watts as the column holds them (hundredths), so that the total and the
// roll-ups add up the same numbers.
int add_sample_energy(history_db *db, long long host_id, double watts, int seconds)
{
    sqlite3_stmt *s = host_statement(db, stmt::add_energy, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    double stored = static_cast<double>(std::llround(watts * 100)) / 100;
    sqlite3_bind_double(s, 2, stored * seconds / 3600);
    return run(db, s, "cannot add up the host's energy");
}

} // namespace

int find_host_state(history_db *db, const char *host, history_host_state *state)
{
    sqlite3_stmt *s = statement(db, stmt::host_state);
    if (s != nullptr)
        bind_text(s, 1, host);
    return read_row(db, s, "cannot read the host's state", host_state_columns, state);
}

extern "C" {

int history_begin(struct history_db *db)
{
    clear_error(db);
    // IMMEDIATE: the write lock now, so no statement of the cycle can fail
    // for want of it half way through.
    return exec(db, "BEGIN IMMEDIATE", "cannot begin the cycle's transaction");
}

int history_commit(struct history_db *db)
{
    int rc = exec(db, "COMMIT", "cannot commit the cycle");
    if (rc != HISTORY_OK)
        history_rollback(db);
    return rc;
}

void history_rollback(struct history_db *db)
{
    // After some errors (a full disk, an I/O error) SQLite has already
    // rolled the transaction back itself.
    if (!sqlite3_get_autocommit(db->conn))
        sqlite3_exec(db->conn, "ROLLBACK", nullptr, nullptr, nullptr);
}

int history_last_cycle(struct history_db *db, long long *time)
{
    *time = 0;
    int rc = read_row(db, statement(db, stmt::last_cycle), "cannot read the last cycle", column_int64, time);
    return rc < 0 ? rc : HISTORY_OK;
}

int history_put_cycle(struct history_db *db, long long time, int interval_seconds)
{
    if (db->memory_only)
        return HISTORY_OK;
    sqlite3_stmt *s = statement(db, stmt::put_cycle);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int(s, 1, interval_seconds);
    sqlite3_bind_int64(s, 2, time);
    int rc = run(db, s, "cannot record the cycle");
    int hosts = 0;
    if (rc == HISTORY_OK && db->batteries_stale)
        rc = put_every_battery(db, time, &hosts);
    if (rc == HISTORY_OK)
        db->batteries_stale = false;
    return rc;
}

int history_load_host_state(struct history_db *db, const char *host, struct history_host_state *state)
{
    *state = history_host_state{};
    clear_readings(&state->last_readings);
    state->outage_lowest_charge = NAN;
    state->outage_lowest_runtime = NAN;
    state->test_lowest_charge = NAN;
    state->test_lowest_runtime = NAN;
    if (db->memory_only)
        return unwritten_load(db, host, state);
    int found = find_host_state(db, host, state);
    if (found == 0) {
        sqlite3_stmt *s = statement(db, stmt::add_host);
        if (s == nullptr)
            return HISTORY_ERROR;
        bind_text(s, 1, host);
        found = run(db, s, "cannot add the host");
        if (found == HISTORY_OK)
            state->id = sqlite3_last_insert_rowid(db->conn);
    }
    if (found < 0)
        return found;
    return db->unwritten_count > 0 ? unwritten_write(db, host, state) : HISTORY_OK;
}

int history_put_host_state(struct history_db *db, const struct history_host_state *state, const char *report)
{
    if (db->memory_only) {
        unwritten_put_state(db, state);
        return HISTORY_OK;
    }
    sqlite3_stmt *s = host_statement(db, stmt::put_host_state, state->id);
    if (s == nullptr)
        return HISTORY_ERROR;
    if (state->ever_good)
        sqlite3_bind_int64(s, 2, state->flags);
    sqlite3_bind_int(s, 3, state->failures);
    sqlite3_bind_int(s, 4, state->unreachable);
    if (state->last_good != 0)
        sqlite3_bind_int64(s, 5, state->last_good);
    bind_readings(s, 6, &state->last_readings);
    if (report != nullptr)
        bind_text(s, 15, report);
    return run(db, s, "cannot store the host's state");
}

int history_put_sample(struct history_db *db, long long host_id, const struct history_sample *sample)
{
    if (db->memory_only)
        return HISTORY_OK;
    sqlite3_stmt *s = host_statement(db, stmt::put_sample, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 2, sample->time);
    sqlite3_bind_int(s, 3, sample->seconds > 0 ? sample->seconds : 1);
    if (!sample->reachable)
        bind_text(s, 4, sample->error[0] != '\0' ? sample->error : "failed");
    sqlite3_bind_int64(s, 5, sample->reachable ? sample->flags : 0);
    bind_readings(s, 6, &sample->readings);
    double watts = sample->reachable ? sample->output_watts : NAN;
    bind_reading(s, 15, watts);
    int rc = run(db, s, "cannot store the sample");
    // The running total counts a sample once, as stored: a second already
    // holding one kept that one.
    if (rc != HISTORY_OK || !std::isfinite(watts) || sqlite3_changes(db->conn) == 0)
        return rc;
    return add_sample_energy(db, host_id, watts, sample->seconds > 0 ? sample->seconds : 1);
}

int history_put_transition(struct history_db *db, long long host_id, long long time, const char *name,
                           unsigned flags, const struct history_readings *readings, const char *error)
{
    if (db->memory_only)
        return HISTORY_OK;
    sqlite3_stmt *s = host_statement(db, stmt::put_transition, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 2, time);
    bind_text(s, 3, name);
    sqlite3_bind_int64(s, 4, flags);
    bind_readings(s, 5, readings, TRANSITION_READINGS);
    if (error != nullptr && error[0] != '\0')
        bind_text(s, 8, error);
    if (db->notifying)
        sqlite3_bind_int(s, 9, 0);
    return run(db, s, "cannot store the transition");
}

void history_set_notifying(struct history_db *db, int notifying)
{
    db->notifying = notifying != 0;
}

long long history_last_row_id(struct history_db *db)
{
    if (db->memory_only)
        return 0;
    return sqlite3_last_insert_rowid(db->conn);
}

int history_mark_started(struct history_db *db, const long long *ids, int count)
{
    clear_error(db);
    int rc = exec(db, "BEGIN IMMEDIATE", "cannot begin marking the notifications");
    for (int i = 0; rc == HISTORY_OK && i < count; ++i) {
        sqlite3_stmt *s = statement(db, stmt::mark_started);
        if (s == nullptr)
            return HISTORY_ERROR;
        sqlite3_bind_int64(s, 1, ids[i]);
        rc = run(db, s, "cannot mark a notification as started");
    }
    if (rc == HISTORY_OK)
        rc = exec(db, "COMMIT", "cannot commit the notifications' marks");
    if (rc != HISTORY_OK)
        history_rollback(db);
    return rc;
}

int history_unstarted_transitions(struct history_db *db, struct history_transition *out, int max, int *count)
{
    clear_error(db);
    *count = 0;
    sqlite3_stmt *s = statement(db, stmt::unstarted);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int(s, 1, max);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW && *count < max) {
        history_transition &t = out[(*count)++];
        t = history_transition{};
        t.id = sqlite3_column_int64(s, 0);
        column_text(s, 1, t.host, sizeof t.host);
        t.time = sqlite3_column_int64(s, 2);
        column_text(s, 3, t.name, sizeof t.name);
        t.flags = static_cast<unsigned>(sqlite3_column_int64(s, 4));
        clear_readings(&t.readings);
        for (int r = 0; r < TRANSITION_READINGS; ++r)
            *reading_at(&t.readings, r) = column_reading(s, 5 + r);
        column_text(s, 8, t.error, sizeof t.error);
    }
    return end_steps(db, s, rc, "cannot read the transitions not notified");
}

int history_give_up_transitions(struct history_db *db, long long before)
{
    clear_error(db);
    sqlite3_stmt *s = statement(db, stmt::give_up);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 1, before);
    return run(db, s, "cannot mark the transitions never notified");
}

int history_open_outage(struct history_db *db, long long host_id, long long start, double charge, double runtime)
{
    if (db->memory_only) {
        unwritten_open_outage(db, host_id, start, charge, runtime);
        return HISTORY_OK;
    }
    sqlite3_stmt *s = host_statement(db, stmt::open_outage, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 2, start);
    bind_reading(s, 3, charge);
    bind_reading(s, 4, runtime);
    return run(db, s, "cannot open the outage");
}

int history_lower_outage(struct history_db *db, long long host_id, double charge, double runtime)
{
    if (db->memory_only) {
        unwritten_lower_outage(db, host_id, charge, runtime);
        return HISTORY_OK;
    }
    return lower_lowest(db, stmt::lower_outage, host_id, charge, runtime, "cannot update the outage");
}

int history_close_outage(struct history_db *db, long long host_id, long long end, const char *ended)
{
    if (db->memory_only) {
        unwritten_close_outage(db, host_id, end, ended);
        return HISTORY_OK;
    }
    int rc = finish_discharge(db, stmt::finish_outage, host_id, end, ended);
    sqlite3_stmt *s = rc == HISTORY_OK ? host_statement(db, stmt::close_outage, host_id) : nullptr;
    if (s == nullptr)
        return rc == HISTORY_OK ? HISTORY_ERROR : rc;
    sqlite3_bind_int64(s, 2, end);
    bind_text(s, 3, ended);
    rc = run(db, s, "cannot close the outage");
    return rc == HISTORY_OK ? discharge_ended(db, host_id, end) : rc;
}

int history_clock_stepped(struct history_db *db, long long step, long long now)
{
    if (db->memory_only)
        return HISTORY_OK;
    // What a step of the wall clock moves, each statement bound to one
    // number: the starts of ongoing outages and tests (a test's length is
    // judged against its start: a step must not make one look long, an
    // outage paged for nothing, or short, a real one hidden), the last good
    // polls, and after a step back the roll-ups' progress, so the hour
    // lived again is rolled up again.
    const struct {
        stmt which;
        long long bound;
        const char *what;
    } moves[] = {
        {stmt::shift_outages, step, "cannot move the ongoing outages with the clock"},
        {stmt::shift_tests, step, "cannot move the ongoing tests with the clock"},
        {stmt::shift_last_good, step, "cannot move the last good polls with the clock"},
        {stmt::pull_back_roll_ups, now, "cannot move the roll-ups back with the clock"},
    };
    for (const auto &move : moves) {
        if (move.which == stmt::pull_back_roll_ups && step > 0)
            break;
        sqlite3_stmt *s = statement(db, move.which);
        if (s == nullptr)
            return HISTORY_ERROR;
        sqlite3_bind_int64(s, 1, move.bound);
        int rc = run(db, s, move.what);
        if (rc != HISTORY_OK)
            return rc;
    }
    return HISTORY_OK;
}

int history_reopen_outage(struct history_db *db, long long host_id, long long end)
{
    // While the cycles cannot be written, an outage lost is not taken up:
    // the host's outage goes on as a new one.
    if (db->memory_only)
        return 0;
    sqlite3_stmt *s = host_statement(db, stmt::reopen_outage, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 2, end);
    int rc = run(db, s, "cannot take up the outage again");
    return rc == HISTORY_OK ? (sqlite3_changes(db->conn) > 0 ? 1 : 0) : rc;
}

int history_close_departed(struct history_db *db, const char *const *listed, int count, int *closed)
{
    *closed = 0;
    if (db->memory_only)
        return HISTORY_OK;
    // Few hosts have anything open at once; the list is at most the host
    // list's capacity.
    struct open_host {
        long long id, last_good;
    } open[512];
    int open_count = 0;
    sqlite3_stmt *s = statement(db, stmt::departed_hosts);
    if (s == nullptr)
        return HISTORY_ERROR;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW && open_count < static_cast<int>(std::size(open))) {
        const char *name = reinterpret_cast<const char *>(sqlite3_column_text(s, 1));
        bool still_listed = false;
        for (int i = 0; i < count && !still_listed && name != nullptr; ++i)
            still_listed = std::strcmp(listed[i], name) == 0;
        if (!still_listed)
            open[open_count++] = {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 2)};
    }
    rc = end_steps(db, s, rc, "cannot read the hosts with an open outage");
    for (int i = 0; i < open_count && rc == HISTORY_OK; ++i) {
        rc = history_close_outage(db, open[i].id, open[i].last_good, "lost");
        if (rc == HISTORY_OK)
            rc = history_end_test(db, open[i].id, open[i].last_good, "lost", nullptr);
        if (rc == HISTORY_OK)
            ++*closed;
    }
    return rc;
}

int history_open_test(struct history_db *db, long long host_id, const char *kind, long long start, double charge,
                      double runtime)
{
    // The tests of cycles that cannot be written are not kept; their state
    // is, with the host's.
    if (db->memory_only)
        return HISTORY_OK;
    sqlite3_stmt *s = host_statement(db, stmt::open_test, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    bind_text(s, 2, kind);
    sqlite3_bind_int64(s, 3, start);
    bind_reading(s, 4, charge);
    bind_reading(s, 5, runtime);
    return run(db, s, "cannot open the test");
}

int history_lower_test(struct history_db *db, long long host_id, double charge, double runtime)
{
    if (db->memory_only)
        return HISTORY_OK;
    return lower_lowest(db, stmt::lower_test, host_id, charge, runtime, "cannot update the test");
}

int history_end_test(struct history_db *db, long long host_id, long long end, const char *ended, const char *result)
{
    if (db->memory_only)
        return HISTORY_OK;
    int rc = finish_discharge(db, stmt::finish_test, host_id, end, ended);
    sqlite3_stmt *s = rc == HISTORY_OK ? host_statement(db, stmt::end_test, host_id) : nullptr;
    if (s == nullptr)
        return rc == HISTORY_OK ? HISTORY_ERROR : rc;
    sqlite3_bind_int64(s, 2, end);
    bind_text(s, 3, ended);
    if (result != nullptr && result[0] != '\0')
        bind_text(s, 4, result);
    rc = run(db, s, "cannot end the test");
    return rc == HISTORY_OK ? discharge_ended(db, host_id, end) : rc;
}

int history_set_discharge_cause(struct history_db *db, long long host_id, const char *cause)
{
    if (db->memory_only || cause == nullptr || cause[0] == '\0')
        return HISTORY_OK;
    int rc = HISTORY_OK;
    for (stmt which : {stmt::outage_cause, stmt::test_cause}) {
        sqlite3_stmt *s = host_statement(db, which, host_id);
        if (s == nullptr)
            return HISTORY_ERROR;
        bind_text(s, 2, cause);
        rc = run(db, s, "cannot store the discharge's cause");
        if (rc != HISTORY_OK)
            break;
    }
    return rc;
}

int history_set_test_result(struct history_db *db, long long host_id, const char *result)
{
    if (db->memory_only)
        return HISTORY_OK;
    sqlite3_stmt *s = host_statement(db, stmt::set_test_result, host_id);
    if (s == nullptr)
        return HISTORY_ERROR;
    bind_text(s, 2, result);
    return run(db, s, "cannot store the test's result");
}

int history_put_event_lines(struct history_db *db, long long host_id, long long time, const char *log,
                            int truncated, int *added)
{
    if (db->memory_only) {
        *added = 0;
        return HISTORY_OK;
    }
    *added = 0;
    int fetched = split_log(log, truncated != 0, db->fetched);
    if (fetched == 0)
        return HISTORY_OK;
    long long seq = 0;
    int tail = read_tail(db, host_id, fetched, &seq);
    if (tail < 0)
        return tail;
    int first_new = overlap(db->tail, tail, db->fetched, fetched, db->border);
    for (int i = first_new; i < fetched; ++i) {
        sqlite3_stmt *s = host_statement(db, stmt::add_event_line, host_id);
        if (s == nullptr)
            return HISTORY_ERROR;
        sqlite3_bind_int64(s, 2, ++seq);
        sqlite3_bind_int64(s, 3, time);
        bind_text(s, 4, db->fetched[i]);
        int rc = run(db, s, "cannot store an event line");
        if (rc != HISTORY_OK)
            return rc;
        ++*added;
    }
    return HISTORY_OK;
}

} // extern "C"
