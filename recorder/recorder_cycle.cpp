// One cycle of the recorder: each host's poll judged against its stored
// state (recorder_judge.h), and everything it changes written in one
// transaction.
#include "recorder_cycle.h"

#include "history_store.h"
#include "recorder_judge.h"
#include "recorder_schedule.h"
#include "status_report.h"
#include "text_helpers.h"
#include "ups_reading.h"

#include <cstdio>
#include <cstring>
#include <iterator>

using recorder_judge::describe;
using recorder_judge::host_cycle;
using recorder_judge::is_quiet;
using recorder_judge::judge_failed_poll;
using recorder_judge::judge_good_poll;
using recorder_judge::notifying;
using recorder_judge::poll;
using recorder_judge::test_limit_seconds;

namespace {

history_db *recorder_db = nullptr;
double battery_life_years = 0; // recorder_set_battery_life_years; 0: the store's default

// What the cycles know of the clocks.  Stored time is the wall clock, since
// the pages and the people reading them go by it; durations, the time a
// sample stands for and the prune horizon's advance go by the monotonic
// clock, which no setting of the wall clock moves.
struct cycle_clocks {
    long long (*monotonic_ms)() = nullptr; // null: none, every cycle as after a restart
    bool seen = false;           // a cycle was tried since the clock was set
    long long seen_wall = 0;     // that cycle's wall and monotonic times
    long long seen_ms = 0;
    bool written = false;        // a cycle was written since
    long long written_ms = 0;    // its monotonic time
    long long unapplied_step = 0; // steps found by cycles not written yet
    long long step = 0;          // the step the last cycle found
    bool pruned = false;         // the prune horizon's reference is set
    long long prune_now = 0;     // the "now" the roll-ups prune by
    long long prune_ms = 0;      // the monotonic time it was last advanced
    long long begun_ms = -1;     // read as the next cycle began; -1: not yet
};
cycle_clocks clocks;

void set_why(char *why, size_t why_size, const char *what, const char *reason)
{
    if (why != nullptr && why_size > 0)
        std::snprintf(why, why_size, "%s: %s", what, reason);
}

// The readings a sample keeps, in the store's terms.
history_readings stored_readings(const ups_reading &r)
{
    history_readings h{};
    h.load_percent = r.values[UPS_LOAD];
    h.charge_percent = r.values[UPS_CHARGE];
    h.runtime_minutes = r.values[UPS_RUNTIME];
    h.battery_volts = r.values[UPS_BATTERY_VOLTS];
    h.line_volts = r.values[UPS_LINE_VOLTS];
    h.output_volts = r.values[UPS_OUTPUT_VOLTS];
    h.temperature_celsius = r.values[UPS_TEMPERATURE];
    h.line_hertz = r.values[UPS_LINE_HERTZ];
    h.on_battery_seconds = r.values[UPS_ON_BATTERY];
    return h;
}

// Reads a fetched report: a good poll with its status and readings, or a
// failed one with its reason (a failed fetch, an empty report, an error
// reply), by the one reading every program of the tree makes of it.
void read_poll(const status_report &report, poll *p)
{
    p->good = ups_read_report(&report, &p->reading) == UPS_ANSWERED;
    p->readings = stored_readings(p->reading);
}

bool named_before(const host_entry *hosts, int index)
{
    for (int i = 0; i < index; ++i)
        if (std::strcmp(hosts[i].host, hosts[index].host) == 0)
            return true;
    return false;
}

bool log_fetched(const status_report *events)
{
    return events != nullptr && report_answered(events);
}

int write_host(history_db *db, host_cycle &c, const status_report &report, const status_report *events,
               int seconds)
{
    int rc = history_load_host_state(db, c.entry->host, &c.state);
    if (rc != HISTORY_OK)
        return rc;
    history_sample sample{};
    sample.time = c.time;
    sample.seconds = seconds;
    sample.reachable = c.p->good;
    copy_cut(sample.error, sizeof sample.error, c.p->reading.reason);
    sample.flags = c.p->reading.flags;
    sample.readings = c.p->readings;
    sample.output_watts = ups_output_watts(&c.p->reading);
    rc = history_put_sample(db, c.state.id, &sample);
    if (rc == HISTORY_OK)
        rc = c.p->good ? judge_good_poll(db, c) : judge_failed_poll(db, c);
    if (rc == HISTORY_OK)
        rc = history_put_host_state(db, &c.state, c.p->good ? report.text : nullptr);
    int added = 0;
    if (rc == HISTORY_OK && log_fetched(events))
        rc = history_put_event_lines(db, c.state.id, c.time, events->text, events->truncated, &added);
    return rc;
}

// Seconds between two monotonic readings, to the nearest.
long long seconds_between(long long from_ms, long long to_ms)
{
    return (to_ms - from_ms + 500) / 1000;
}

// Looks at the clocks for the cycle at wall time now: the step of the wall
// clock since the last cycle tried, if any (clocks.step), added to what the
// next written cycle applies.  Returns the monotonic time, -1 without one.
long long read_clocks(long long now, int interval_seconds)
{
    clocks.step = 0;
    if (clocks.monotonic_ms == nullptr)
        return -1;
    long long ms = clocks.begun_ms >= 0 ? clocks.begun_ms : clocks.monotonic_ms();
    clocks.begun_ms = -1;
    if (clocks.seen) {
        clocks.step =
            recorder_clock_step_between(now - clocks.seen_wall, seconds_between(clocks.seen_ms, ms), interval_seconds);
    }
    clocks.unapplied_step += clocks.step;
    clocks.seen = true;
    clocks.seen_wall = now;
    clocks.seen_ms = ms;
    return ms;
}

// The seconds a sample of the cycle at time, monotonic ms, stands for: the
// time since the last cycle written, up to an interval.  While the recorder
// runs that is the monotonic clock's; after a restart the stored times
// decide, never below 0.  The time the recorder was not running belongs to
// no sample.
int sample_seconds(long long time, long long ms, long long last, int interval_seconds)
{
    long long since = interval_seconds;
    if (ms >= 0 && clocks.written)
        since = seconds_between(clocks.written_ms, ms);
    else if (last > 0)
        since = time - last;
    if (since < 0)
        since = 0;
    return since < interval_seconds ? static_cast<int>(since) : interval_seconds;
}

// The "now" the roll-ups prune by: the cycle's time, except that it
// advances at most as far as the monotonic clock did since the last cycle
// and never passes the cycle's time.  So a wall clock stepped two years
// ahead deletes what two real seconds would, and one stepped back prunes
// by its own time from then.  After a restart the first cycle's time sets it.
long long prune_now(long long time, long long ms)
{
    if (ms < 0 || !clocks.pruned) {
        clocks.pruned = ms >= 0;
        clocks.prune_now = time;
    } else {
        long long advanced = clocks.prune_now + seconds_between(clocks.prune_ms, ms);
        clocks.prune_now = advanced < time ? advanced : time;
    }
    clocks.prune_ms = ms;
    return clocks.prune_now;
}

int write_event_logs(const host_entry *hosts, int count, const status_report *const *events, long long time)
{
    for (int i = 0; i < count; ++i) {
        if (named_before(hosts, i) || !log_fetched(events[i]))
            continue;
        history_host_state state{};
        int added = 0;
        int rc = history_load_host_state(recorder_db, hosts[i].host, &state);
        if (rc == HISTORY_OK)
            rc = history_put_event_lines(recorder_db, state.id, time, events[i]->text, events[i]->truncated, &added);
        if (rc != HISTORY_OK)
            return rc;
    }
    return HISTORY_OK;
}

int write_hosts(const host_entry *hosts, int count, const status_report *reports,
                const status_report *const *events, long long time, int seconds, recorder_event *events_out,
                int max, int *event_count)
{
    for (int i = 0; i < count; ++i) {
        if (named_before(hosts, i))
            continue;
        poll p;
        read_poll(reports[i], &p);
        host_cycle c{&hosts[i], {}, &p, time, events_out, max, event_count, ""};
        int rc = write_host(recorder_db, c, reports[i], events != nullptr ? events[i] : nullptr, seconds);
        if (rc != HISTORY_OK)
            return rc;
    }
    return HISTORY_OK;
}

// Ends a transaction whose writes gave rc: commits it when they all
// worked, else rolls it back with the reason in why.  True when committed.
bool commit_or_say_why(int rc, char *why, size_t why_size)
{
    if (rc == HISTORY_OK)
        rc = history_commit(recorder_db);
    if (rc == HISTORY_OK)
        return true;
    set_why(why, why_size, "history", history_error(recorder_db));
    history_rollback(recorder_db);
    return false;
}

// A stored transition as the cycle that found it told it: its message made
// again from what was stored, the host's description from the list.
void stored_event(const history_transition &t, const host_entry *hosts, int count, recorder_event *e)
{
    host_entry entry{};
    copy_cut(entry.host, sizeof entry.host, t.host);
    if (const host_entry *listed = host_list_find(hosts, count, t.host))
        copy_cut(entry.description, sizeof entry.description, listed->description);
    static poll p; // too large for the stack
    p = poll{};
    p.good = std::strcmp(t.name, "unreachable") != 0;
    copy_cut(p.reading.reason, sizeof p.reading.reason, t.error);
    p.reading.flags = t.flags;
    p.readings = t.readings;
    ups_flag_words(t.flags, p.reading.words, sizeof p.reading.words);
    host_cycle c{&entry, {}, &p, t.time, nullptr, 0, nullptr, ""};
    c.state.flags = t.flags;
    *e = recorder_event{};
    copy_cut(e->name, sizeof e->name, t.name);
    e->quiet = is_quiet(t.name) ? 1 : 0;
    copy_cut(e->host, sizeof e->host, t.host);
    copy_cut(e->description, sizeof e->description, entry.description);
    e->time = t.time;
    copy_cut(e->status, sizeof e->status, p.reading.words);
    e->charge_percent = t.readings.charge_percent;
    e->runtime_minutes = t.readings.runtime_minutes;
    describe(c, t.name, e);
    e->id = t.id;
}

// A cycle that could not be written is judged again with the file left
// alone: its transitions are told all the same, and the host states it
// leaves are kept in memory for the next cycle to judge against, so a
// transition is found once however long writing fails.
void judge_in_memory(const host_entry *hosts, int count, const status_report *reports, long long time,
                     int seconds, recorder_event *events_out, int max, int *event_count)
{
    *event_count = 0;
    history_memory_only(recorder_db, 1);
    write_hosts(hosts, count, reports, nullptr, time, seconds, events_out, max, event_count);
    history_memory_only(recorder_db, 0);
}

} // namespace

extern "C" {

int recorder_open(const char *db_path, char *why, size_t why_size)
{
    recorder_close();
    if (history_open(db_path, HISTORY_WRITE, &recorder_db, why, why_size) != HISTORY_OK)
        return -1;
    history_set_notifying(recorder_db, notifying);
    history_set_battery_life_years(recorder_db, battery_life_years);
    return 0;
}

void recorder_set_notifying(int on)
{
    notifying = on != 0;
    if (recorder_db != nullptr)
        history_set_notifying(recorder_db, notifying);
}

int recorder_mark_started(const long long *ids, int count, char *why, size_t why_size)
{
    if (recorder_db == nullptr) {
        set_why(why, why_size, "history", "no database is open");
        return -1;
    }
    if (history_mark_started(recorder_db, ids, count) == HISTORY_OK)
        return 0;
    set_why(why, why_size, "history", history_error(recorder_db));
    return -1;
}

int recorder_unnotified(const struct host_entry *hosts, int count_hosts, long long give_up_before,
                        struct recorder_event *events, int max, int *count, char *why, size_t why_size)
{
    *count = 0;
    if (recorder_db == nullptr) {
        set_why(why, why_size, "history", "no database is open");
        return -1;
    }
    static history_transition stored[4 * HOST_LIST_MAX];
    int found = 0;
    int limit = max < static_cast<int>(std::size(stored)) ? max : static_cast<int>(std::size(stored));
    if (history_unstarted_transitions(recorder_db, stored, limit, &found) != HISTORY_OK ||
        history_give_up_transitions(recorder_db, give_up_before) != HISTORY_OK) {
        set_why(why, why_size, "history", history_error(recorder_db));
        return -1;
    }
    for (int i = 0; i < found; ++i)
        stored_event(stored[i], hosts, count_hosts, &events[(*count)++]);
    return 0;
}

int recorder_write_cycle(const struct host_entry *hosts, int count, const struct status_report *reports,
                         const struct status_report *const *events, long long now_utc, int interval_seconds,
                         int retention_days, struct recorder_event *events_out, int max, int *event_count,
                         char *why, size_t why_size)
{
    *event_count = 0;
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    if (recorder_db == nullptr) {
        set_why(why, why_size, "history", "no database is open");
        return RECORDER_CYCLE_FAILED;
    }
    if (interval_seconds < 1)
        interval_seconds = 1;
    long long ms = read_clocks(now_utc, interval_seconds);
    long long time = now_utc;
    long long last = 0;
    int rc = history_begin(recorder_db);
    if (rc == HISTORY_OK)
        rc = history_last_cycle(recorder_db, &last);
    // What the wall clock's steps moved is moved along with them, in the
    // cycle's transaction: the ongoing outages' starts (so their durations
    // are the time that really passed) and, for a step back, the roll-ups'
    // progress (so the time lived again is rolled up).
    if (rc == HISTORY_OK && clocks.unapplied_step != 0)
        rc = history_clock_stepped(recorder_db, clocks.unapplied_step, time);
    int seconds = sample_seconds(time, ms, last, interval_seconds);
    if (rc == HISTORY_OK)
        rc = write_hosts(hosts, count, reports, events, time, seconds, events_out, max, event_count);
    if (rc == HISTORY_OK)
        rc = history_put_cycle(recorder_db, time, interval_seconds);
    if (rc == HISTORY_OK)
        rc = history_commit(recorder_db);
    if (rc != HISTORY_OK) {
        set_why(why, why_size, "history", history_error(recorder_db));
        history_rollback(recorder_db);
        judge_in_memory(hosts, count, reports, time, seconds, events_out, max, event_count);
        return RECORDER_CYCLE_FAILED;
    }
    history_forget_unwritten(recorder_db);
    clocks.unapplied_step = 0;
    clocks.written = ms >= 0;
    clocks.written_ms = ms;
    if (history_roll_up_pruning(recorder_db, time, prune_now(time, ms), retention_days) != HISTORY_OK) {
        set_why(why, why_size, "history", history_error(recorder_db));
        return RECORDER_ROLLUP_FAILED;
    }
    return RECORDER_CYCLE_WRITTEN;
}

int recorder_write_events(const struct host_entry *hosts, int count, const struct status_report *const *events,
                          long long now_utc, char *why, size_t why_size)
{
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    if (recorder_db == nullptr) {
        set_why(why, why_size, "history", "no database is open");
        return -1;
    }
    // While cycles are not written, neither are their event lines: the
    // cycle that is written next fetches them again.
    if (history_has_unwritten(recorder_db))
        return 0;
    int rc = history_begin(recorder_db);
    if (rc == HISTORY_OK)
        rc = write_event_logs(hosts, count, events, now_utc);
    if (rc == HISTORY_OK)
        rc = history_commit(recorder_db);
    if (rc != HISTORY_OK) {
        set_why(why, why_size, "history", history_error(recorder_db));
        history_rollback(recorder_db);
        return -1;
    }
    return 0;
}

void recorder_set_test_limit(int seconds)
{
    test_limit_seconds = seconds > 0 ? seconds : RECORDER_TEST_LIMIT_DEFAULT;
}

void recorder_set_battery_life_years(double years)
{
    battery_life_years = years > 0 ? years : 0;
    if (recorder_db != nullptr)
        history_set_battery_life_years(recorder_db, battery_life_years);
}

int recorder_recompute_batteries(long long now, char *why, size_t why_size)
{
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    if (recorder_db == nullptr) {
        set_why(why, why_size, "history", "no database is open");
        return -1;
    }
    int hosts = 0;
    if (history_recompute_batteries(recorder_db, now, &hosts) == HISTORY_OK)
        return hosts;
    set_why(why, why_size, "history", history_error(recorder_db));
    return -1;
}

int recorder_close_departed(const struct host_entry *hosts, int count, char *why, size_t why_size)
{
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    if (recorder_db == nullptr) {
        set_why(why, why_size, "history", "no database is open");
        return -1;
    }
    static const char *listed[HOST_LIST_MAX];
    if (count > HOST_LIST_MAX)
        count = HOST_LIST_MAX;
    for (int i = 0; i < count; ++i)
        listed[i] = hosts[i].host;
    int closed = 0;
    int rc = history_begin(recorder_db);
    if (rc == HISTORY_OK)
        rc = history_close_departed(recorder_db, listed, count, &closed);
    return commit_or_say_why(rc, why, why_size) ? closed : -1;
}

void recorder_use_monotonic_clock(long long (*clock_ms)(void))
{
    clocks = cycle_clocks{};
    clocks.monotonic_ms = clock_ms;
}

void recorder_cycle_begins(void)
{
    if (clocks.monotonic_ms != nullptr)
        clocks.begun_ms = clocks.monotonic_ms();
}

long long recorder_clock_step(void)
{
    return clocks.step;
}

int recorder_database_status(void)
{
    return recorder_db != nullptr ? history_file_status(recorder_db) : -1;
}

void recorder_close(void)
{
    history_close(recorder_db);
    recorder_db = nullptr;
}

} // extern "C"
