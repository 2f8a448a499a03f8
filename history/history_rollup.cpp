// Roll-ups and pruning, after each cycle.  The recorder row keeps how far
// each roll-up has got (minutes_done, quarters_done: bucket boundaries), so
// each run rolls up only the buckets completed since the last one, and a
// run that failed is made up by the next.  A bucket is complete once a
// cycle's time reaches its end.  Stored time is the wall clock: when that
// is set back, the recorder moves the progress back with it
// (history_clock_stepped), and the buckets lived again are rolled up anew
// from all their samples; a correction too small to count as a step can
// leave a sample or two in a bucket already rolled up, kept in the samples
// only.
#include "history_internal.h"

namespace {

constexpr long long MINUTE = 60;
constexpr long long QUARTER = 900;
constexpr long long DAY = 86400;

struct progress {
    long long minutes_done;
    long long quarters_done;
};

void progress_columns(sqlite3_stmt *s, progress *p)
{
    p->minutes_done = sqlite3_column_int64(s, 2);
    p->quarters_done = sqlite3_column_int64(s, 3);
}

// 1 with the progress, 0 when no cycle was ever recorded.
int read_progress(history_db *db, progress *p)
{
    return read_row(db, statement(db, stmt::recorder_info), "cannot read the roll-ups' progress", progress_columns, p);
}

// Everything of one step in a transaction of its own.
int in_transaction(history_db *db, int (*step)(history_db *, const void *), const void *arg)
{
    int rc = exec(db, "BEGIN IMMEDIATE", "cannot begin the roll-up's transaction");
    if (rc == HISTORY_OK)
        rc = step(db, arg);
    if (rc == HISTORY_OK)
        rc = exec(db, "COMMIT", "cannot commit the roll-up");
    if (rc != HISTORY_OK)
        history_rollback(db);
    return rc;
}

struct roll_up_range {
    stmt roll_up;
    long long from, to;         // the buckets of [from, to)
    long long minutes_done, quarters_done; // the progress once they are rolled up
};

int roll_up_buckets(history_db *db, const void *arg)
{
    const roll_up_range *r = static_cast<const roll_up_range *>(arg);
    sqlite3_stmt *s = statement(db, r->roll_up);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 1, r->from);
    sqlite3_bind_int64(s, 2, r->to);
    int rc = run(db, s, "cannot roll the samples up");
    if (rc != HISTORY_OK)
        return rc;
    s = statement(db, stmt::roll_up_done);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 1, r->minutes_done);
    sqlite3_bind_int64(s, 2, r->quarters_done);
    return run(db, s, "cannot record the roll-ups' progress");
}

struct prune_limits {
    long long samples, minutes, rest; // rows older than these go
};

int prune(history_db *db, const void *arg)
{
    const prune_limits *p = static_cast<const prune_limits *>(arg);
    const struct {
        stmt which;
        long long before;
    } steps[] = {
        {stmt::prune_samples, p->samples},         {stmt::prune_minutes, p->minutes},
        {stmt::prune_quarters, p->rest},           {stmt::prune_transitions, p->rest},
        {stmt::prune_outages, p->rest},            {stmt::prune_event_lines, p->rest},
        {stmt::prune_tests, p->rest},
    };
    for (const auto &step : steps) {
        sqlite3_stmt *s = statement(db, step.which);
        if (s == nullptr)
            return HISTORY_ERROR;
        sqlite3_bind_int64(s, 1, step.before);
        int rc = run(db, s, "cannot prune old rows");
        if (rc != HISTORY_OK)
            return rc;
    }
    return HISTORY_OK;
}

long long earliest(long long a, long long b)
{
    return a < b ? a : b;
}

} // namespace

extern "C" int history_roll_up(struct history_db *db, long long now, int retention_days)
{
    return history_roll_up_pruning(db, now, now, retention_days);
}

extern "C" int history_roll_up_pruning(struct history_db *db, long long now, long long prune_now, int retention_days)
{
    clear_error(db);
    progress done{};
    int rc = read_progress(db, &done);
    if (rc <= 0)
        return rc;
    if (retention_days <= 0)
        retention_days = HISTORY_RETENTION_DAYS;
    long long minute_end = now - now % MINUTE;
    long long quarter_end = now - now % QUARTER;
    if (minute_end > done.minutes_done) {
        roll_up_range r{stmt::roll_up_minutes, done.minutes_done, minute_end, minute_end, done.quarters_done};
        rc = in_transaction(db, roll_up_buckets, &r);
        if (rc != HISTORY_OK)
            return rc;
        done.minutes_done = minute_end;
    }
    if (quarter_end <= done.quarters_done)
        return HISTORY_OK;
    roll_up_range r{stmt::roll_up_quarters, done.quarters_done, quarter_end, done.minutes_done, quarter_end};
    rc = in_transaction(db, roll_up_buckets, &r);
    if (rc != HISTORY_OK)
        return rc;
    done.quarters_done = quarter_end;
    // Pruning touches the oldest page of every host in every table, so it
    // runs once a quarter of an hour rather than every minute: rows are
    // kept up to 15 minutes longer.  Samples go only once both roll-ups
    // have them, however long those were failing.
    long long by = earliest(prune_now, now);
    prune_limits limits{earliest(by - HISTORY_SAMPLE_SECONDS, earliest(done.minutes_done, done.quarters_done)),
                        by - HISTORY_MINUTE_SECONDS, by - retention_days * DAY};
    return in_transaction(db, prune, &limits);
}
