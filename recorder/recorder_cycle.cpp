// One cycle of the recorder: each host's poll judged against its stored
// state, and everything it changes written in one transaction.
#include "recorder_cycle.h"

#include "plain_text.h"

#include "history_store.h"
#include "recorder_schedule.h"
#include "status_report.h"
#include "text_helpers.h"
#include "ups_reading.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

history_db *recorder_db = nullptr;
bool notifying = false;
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
};
cycle_clocks clocks;

// What one poll says: its reading, and the readings the database keeps.
struct poll {
    bool good;
    ups_reading reading;
    history_readings readings;
};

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

// A reading for a person: one decimal at most, none when it is whole.
void format_reading(double value, char *out, size_t size)
{
    std::snprintf(out, size, "%.1f", value);
    size_t len = std::strlen(out);
    if (len >= 2 && std::strcmp(out + len - 2, ".0") == 0)
        out[len - 2] = '\0';
}

// ": 84 % charge, 31.2 min left", or what of it is known; empty when
// neither is.
void charge_and_runtime(double charge, double runtime, char *out, size_t size)
{
    char c[32], r[32];
    format_reading(charge, c, sizeof c);
    format_reading(runtime, r, sizeof r);
    bool known_charge = std::isfinite(charge), known_runtime = std::isfinite(runtime);
    if (known_charge && known_runtime)
        std::snprintf(out, size, ": %s %% charge, %s min left", c, r);
    else if (known_charge)
        std::snprintf(out, size, ": %s %% charge", c);
    else if (known_runtime)
        std::snprintf(out, size, ": %s min left", r);
    else
        copy_cut(out, size, "");
}

// What the cycle is working on for one host.
struct host_cycle {
    const host_entry *entry;
    history_host_state state;
    const poll *p;
    long long time;
    recorder_event *events; // the caller's, may be null
    int max;
    int *count;
    char result[HISTORY_RESULT_SIZE]; // a finished test's result, for its messages
};

// How long a self-test may keep a UPS on battery before it counts as an
// outage (recorder_set_test_limit).
int test_limit_seconds = RECORDER_TEST_LIMIT_DEFAULT;

// A finished test's result is waited for this long: some daemons write
// SELFTEST a poll or two after the UPS is back on line.
constexpr long long RESULT_WAIT_SECONDS = 300;

// Transitions that are stored and logged but not notified: a test that
// starts or passes is no news; one that fails is (selftestfailed).
constexpr const char *quiet_transitions[] = {"selftest", "selftestend", "calibration", "calibrationend"};

bool is_quiet(std::string_view name)
{
    for (std::string_view quiet : quiet_transitions)
        if (name == quiet)
            return true;
    return false;
}

__attribute__((format(printf, 2, 3))) void put_message(recorder_event *e, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(e->message, sizeof e->message, format, args);
    va_end(args);
}

// What a message says after the host's name, by transition; with_readings:
// the charge and runtime follow.
struct message_form {
    const char *name;
    const char *text;
    bool with_readings;
};

constexpr message_form message_forms[] = {
    {"onbatt", " is on battery", true},
    {"online", " is back on line power", true},
    {"lowbatt", " has a low battery", true},
    {"replacebatt", " needs a new battery", false},
    {"replacebattend", " no longer asks for a new battery", false},
    {"commlost", ": the daemon has lost contact with the UPS", false},
    {"commrestored", ": the daemon is in contact with the UPS again", false},
    {"reachable", " is reachable again", false},
    {"selftest", " is on battery for a self-test", true},
    {"calibration", " is calibrating its battery", true},
    {"calibrationend", " has finished calibrating its battery", true},
};

void describe(const host_cycle &c, const char *name, recorder_event *e)
{
    // The message goes to the log and --notify: the control bytes of
    // hosts.conf's texts are escaped, as the daemon's are.
    char description[4 * sizeof e->description], host[4 * sizeof e->host];
    escape_controls(c.entry->description, std::strlen(c.entry->description), description, sizeof description);
    escape_controls(c.entry->host, std::strlen(c.entry->host), host, sizeof host);
    char who[sizeof description + sizeof host + 4];
    if (description[0] != '\0')
        std::snprintf(who, sizeof who, "%s (%s)", description, host);
    else
        copy_cut(who, sizeof who, host);
    char details[96];
    charge_and_runtime(e->charge_percent, e->runtime_minutes, details, sizeof details);
    std::string_view n(name);
    if (n == "overload" || n == "overloadend") {
        const char *what = n == "overload" ? "is overloaded" : "is no longer overloaded";
        double load = c.p->readings.load_percent;
        char text[32];
        format_reading(load, text, sizeof text);
        if (std::isfinite(load))
            put_message(e, "%s %s: %s %% load", who, what, text);
        else
            put_message(e, "%s %s", who, what);
        return;
    }
    if (n == "selftestend" || n == "selftestfailed") {
        const char *what = n == "selftestend" ? "has finished its self-test" : "failed its self-test";
        if (c.result[0] != '\0')
            put_message(e, "%s %s (SELFTEST %s)", who, what, c.result);
        else
            put_message(e, "%s %s", who, what);
        return;
    }
    if (n == "unreachable") {
        bool on_battery = (c.state.flags & UPS_ONBATT) != 0;
        put_message(e, "%s is unreachable (%s); last seen %s%s", who, c.p->reading.reason,
                    on_battery ? "on battery" : "on line power", details);
        return;
    }
    for (const message_form &form : message_forms)
        if (n == form.name)
            put_message(e, "%s%s%s", who, form.text, form.with_readings ? details : "");
}

// Records a transition and hands it to the caller.  The readings are the
// poll's, or for "unreachable" (a poll without any) the last good one's.
int transition(history_db *db, host_cycle &c, const char *name)
{
    bool from_poll = c.p->good;
    const history_readings &readings = from_poll ? c.p->readings : c.state.last_readings;
    unsigned flags = from_poll ? c.p->reading.flags : c.state.flags;
    // A quiet transition starts no program, so none waits for it.
    bool quiet = is_quiet(name);
    history_set_notifying(db, notifying && !quiet);
    int rc = history_put_transition(db, c.state.id, c.time, name, flags, &readings, from_poll ? "" : c.p->reading.reason);
    history_set_notifying(db, notifying);
    if (rc != HISTORY_OK || c.events == nullptr || *c.count >= c.max)
        return rc;
    recorder_event &e = c.events[(*c.count)++];
    e = recorder_event{};
    copy_cut(e.name, sizeof e.name, name);
    e.quiet = quiet ? 1 : 0;
    copy_cut(e.host, sizeof e.host, c.entry->host);
    copy_cut(e.description, sizeof e.description, c.entry->description);
    e.time = c.time;
    // Only the words this program knows: whatever else the daemon sent
    // stays in the stored report.
    ups_flag_words(flags, e.status, sizeof e.status);
    e.charge_percent = readings.charge_percent;
    e.runtime_minutes = readings.runtime_minutes;
    describe(c, name, &e);
    e.id = history_last_row_id(db);
    return HISTORY_OK;
}

// The status bits a good poll leaves: the report's, except that while the
// daemon has lost its UPS its other words say nothing, so the bits before
// count on beside COMMLOST.
unsigned judged_flags(unsigned before, unsigned reported)
{
    return (reported & UPS_COMMLOST) ? (before | UPS_COMMLOST) : reported;
}

const char *test_name(int kind)
{
    return kind == UPS_TEST_CALIBRATION ? "calibration" : "selftest";
}

bool is_calibration(const history_host_state &s)
{
    return std::strcmp(s.test_kind, "calibration") == 0;
}

// The poll's SELFTEST as a finished test's result, into c.result (empty
// when the poll has none yet); *failed when it is a failure.
bool test_result_of(host_cycle &c, int *failed)
{
    *failed = 0;
    if (ups_test_result(&c.p->reading, c.result, sizeof c.result, failed) == 1)
        return true;
    c.result[0] = '\0';
    return false;
}

// The end of the ongoing test at this poll: its end transition, and its
// result when the poll has it (else it is waited for at the next polls); a
// failure is notified (selftestfailed).
int end_test(history_db *db, host_cycle &c)
{
    history_host_state &s = c.state;
    int failed = 0;
    bool taken = test_result_of(c, &failed);
    int rc = history_end_test(db, s.id, c.time, "done", c.result);
    if (rc == HISTORY_OK)
        rc = transition(db, c, is_calibration(s) ? "calibrationend" : "selftestend");
    if (rc == HISTORY_OK && failed)
        rc = transition(db, c, "selftestfailed");
    s.test_result_due = taken ? 0 : c.time;
    s.test_open = 0;
    return rc;
}

// A self-test that outlasts the limit or reaches low battery was an
// outage all along: it becomes one from the test's start, notified now.
int test_becomes_outage(history_db *db, host_cycle &c)
{
    history_host_state &s = c.state;
    const history_readings &r = c.p->readings;
    int rc = history_end_test(db, s.id, c.time, "outage", nullptr);
    if (rc == HISTORY_OK)
        rc = transition(db, c, "onbatt");
    if (rc == HISTORY_OK)
        rc = history_open_outage(db, s.id, s.test_start, s.test_lowest_charge, s.test_lowest_runtime);
    if (rc == HISTORY_OK)
        rc = history_set_discharge_cause(db, s.id, c.p->reading.last_transfer);
    if (rc == HISTORY_OK)
        rc = history_lower_outage(db, s.id, r.charge_percent, r.runtime_minutes);
    s.test_open = 0;
    s.outage_open = 1;
    return rc;
}

// While a test runs.  *handled: the poll's power state is the test's, and
// nothing of an outage follows from it.
int judge_ongoing_test(history_db *db, host_cycle &c, unsigned after, bool *handled)
{
    history_host_state &s = c.state;
    const history_readings &r = c.p->readings;
    bool calibration = is_calibration(s);
    bool goes_on = calibration ? (after & UPS_CAL) != 0 : (after & UPS_ONBATT) != 0;
    *handled = true;
    if (!goes_on) {
        int rc = end_test(db, c);
        // A calibration that stops with the UPS still on battery leaves it
        // on battery for another reason: that is judged as any poll.
        *handled = !calibration || !(after & UPS_ONBATT);
        return rc;
    }
    if (!calibration && (c.time - s.test_start > test_limit_seconds || (after & UPS_LOWBATT)))
        return test_becomes_outage(db, c);
    return history_lower_test(db, s.id, r.charge_percent, r.runtime_minutes);
}

// A test that starts at this poll: on battery (or calibrating) for a test,
// with no outage open.  A self-test that is at low battery already is not
// taken for one.  *handled as above.
int judge_test_start(history_db *db, host_cycle &c, unsigned after, bool *handled)
{
    history_host_state &s = c.state;
    const history_readings &r = c.p->readings;
    int kind = ups_test_kind(&c.p->reading);
    *handled = false;
    if (kind == UPS_TEST_NONE || s.outage_open || (kind == UPS_TEST_SELF && (after & UPS_LOWBATT)))
        return HISTORY_OK;
    *handled = true;
    int rc = transition(db, c, test_name(kind));
    if (rc == HISTORY_OK)
        rc = history_open_test(db, s.id, test_name(kind), c.time, r.charge_percent, r.runtime_minutes);
    if (rc == HISTORY_OK)
        rc = history_set_discharge_cause(db, s.id, c.p->reading.last_transfer);
    s.test_open = 1;
    copy_cut(s.test_kind, sizeof s.test_kind, test_name(kind));
    s.test_start = c.time;
    return rc;
}

// Whether the host's outage that ended "lost" at its last good poll goes
// on: it was silent and answers again still on battery, and its own count
// of time on battery (when it gives one) reaches back to before it went
// silent.
bool outage_goes_on(const host_cycle &c)
{
    const history_host_state &s = c.state;
    double on_battery = c.p->readings.on_battery_seconds;
    // A minute's slack for the polls' own timing.
    return s.unreachable && s.last_good > 0 &&
           (std::isnan(on_battery) || c.time - static_cast<long long>(on_battery) <= s.last_good + 60);
}

// On battery with no outage open: it rose, or this is the host's first
// poll, or its last outage ended "lost" (silent, or gone from the list).
// Back from silence still on battery, it is the same outage; else one of
// its own from here.
int judge_on_battery(history_db *db, host_cycle &c)
{
    history_host_state &s = c.state;
    const history_readings &r = c.p->readings;
    int rc = HISTORY_OK;
    if (outage_goes_on(c)) {
        rc = history_reopen_outage(db, s.id, s.last_good);
        if (rc == 1)
            return history_lower_outage(db, s.id, r.charge_percent, r.runtime_minutes);
        if (rc < 0)
            return rc;
    }
    rc = transition(db, c, "onbatt");
    if (rc == HISTORY_OK)
        rc = history_open_outage(db, s.id, c.time, r.charge_percent, r.runtime_minutes);
    if (rc == HISTORY_OK)
        rc = history_set_discharge_cause(db, s.id, c.p->reading.last_transfer);
    return rc;
}

int judge_power(history_db *db, host_cycle &c, unsigned before, unsigned after)
{
    history_host_state &s = c.state;
    const history_readings &r = c.p->readings;
    unsigned fell = before & ~after;
    bool handled = false;
    int rc = HISTORY_OK;
    if (s.test_open)
        rc = judge_ongoing_test(db, c, after, &handled);
    else
        rc = judge_test_start(db, c, after, &handled);
    if (rc != HISTORY_OK || handled)
        return rc;
    if (fell & UPS_ONBATT) {
        rc = transition(db, c, "online");
        if (rc == HISTORY_OK && s.outage_open)
            rc = history_close_outage(db, s.id, c.time, "line");
    } else if ((after & UPS_ONBATT) && !s.outage_open) {
        rc = judge_on_battery(db, c);
    } else if (s.outage_open) {
        rc = history_lower_outage(db, s.id, r.charge_percent, r.runtime_minutes);
    }
    return rc;
}

// A finished test whose result was not in its last poll takes it from a
// later one, for a while.
int settle_test_result(history_db *db, host_cycle &c)
{
    history_host_state &s = c.state;
    if (s.test_result_due == 0 || s.test_open)
        return HISTORY_OK;
    if (c.time - s.test_result_due > RESULT_WAIT_SECONDS) {
        s.test_result_due = 0;
        return HISTORY_OK;
    }
    int failed = 0;
    if (!test_result_of(c, &failed))
        return HISTORY_OK;
    int rc = history_set_test_result(db, s.id, c.result);
    if (rc == HISTORY_OK && failed)
        rc = transition(db, c, "selftestfailed");
    s.test_result_due = 0;
    return rc;
}

int judge_good_poll(history_db *db, host_cycle &c)
{
    history_host_state &s = c.state;
    // The first poll ever: every word it reports counts as risen.
    unsigned before = s.ever_good ? s.flags : 0;
    unsigned after = judged_flags(before, c.p->reading.flags);
    unsigned rose = after & ~before, fell = before & ~after;
    int rc = HISTORY_OK;
    if (s.unreachable)
        rc = transition(db, c, "reachable");
    if (rc == HISTORY_OK && (fell & UPS_COMMLOST))
        rc = transition(db, c, "commrestored");
    // A test that ends at this poll has its result taken there.
    bool test_was_open = s.test_open != 0;
    if (rc == HISTORY_OK)
        rc = judge_power(db, c, before, after);
    if (rc == HISTORY_OK && !test_was_open)
        rc = settle_test_result(db, c);
    const struct {
        unsigned flag;
        const char *name;
    } rising[] = {{UPS_LOWBATT, "lowbatt"}, {UPS_OVERLOAD, "overload"}, {UPS_REPLACEBATT, "replacebatt"},
                  {UPS_COMMLOST, "commlost"}};
    for (const auto &word : rising)
        if (rc == HISTORY_OK && (rose & word.flag))
            rc = transition(db, c, word.name);
    // OVERLOAD and REPLACEBATT asked a person to act, so their end is news
    // as well; the ends of ONBATT and COMMLOST are told above.
    const struct {
        unsigned flag;
        const char *name;
    } falling[] = {{UPS_OVERLOAD, "overloadend"}, {UPS_REPLACEBATT, "replacebattend"}};
    for (const auto &word : falling)
        if (rc == HISTORY_OK && (fell & word.flag))
            rc = transition(db, c, word.name);
    s.ever_good = 1;
    s.flags = after;
    s.failures = 0;
    s.unreachable = 0;
    s.last_good = c.time;
    s.last_readings = c.p->readings;
    return rc;
}

int judge_failed_poll(history_db *db, host_cycle &c)
{
    history_host_state &s = c.state;
    ++s.failures;
    if (!s.ever_good || s.unreachable || s.failures < 2)
        return HISTORY_OK;
    s.unreachable = 1;
    int rc = transition(db, c, "unreachable");
    // An outage or a test of a host gone dark ends where it was last seen.
    if (rc == HISTORY_OK && s.outage_open)
        rc = history_close_outage(db, s.id, s.last_good, "lost");
    if (rc == HISTORY_OK && s.test_open)
        rc = history_end_test(db, s.id, s.last_good, "lost", nullptr);
    return rc;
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
    long long ms = clocks.monotonic_ms();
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
