// What one poll means against the host's stored state; see recorder_judge.h.
#include "recorder_judge.h"

#include "plain_text.h"
#include "status_report.h"
#include "text_helpers.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace recorder_judge {

bool notifying = false;
int test_limit_seconds = RECORDER_TEST_LIMIT_DEFAULT;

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

} // namespace recorder_judge
