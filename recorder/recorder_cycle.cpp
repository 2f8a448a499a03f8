// One cycle of the recorder: each host's poll judged against its stored
// state, and everything it changes written in one transaction.
#include "recorder_cycle.h"

#include "plain_text.h"

#include "history_store.h"
#include "status_queries.h"
#include "status_report.h"
#include "status_text.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

history_db *recorder_db = nullptr;

constexpr size_t WORDS_SIZE = sizeof(recorder_event{}.status);

// What one poll says.
struct poll {
    bool good;
    char error[STATUS_ERROR_SIZE]; // why it failed
    char words[WORDS_SIZE];        // the report's status words
    unsigned flags;                // their UPS_* bits
    history_readings readings;
};

struct reading_key {
    const char *key;
    double history_readings::*field;
};

constexpr reading_key reading_keys[] = {
    {"LOADPCT", &history_readings::load_percent},   {"BCHARGE", &history_readings::charge_percent},
    {"TIMELEFT", &history_readings::runtime_minutes}, {"BATTV", &history_readings::battery_volts},
    {"LINEV", &history_readings::line_volts},       {"OUTPUTV", &history_readings::output_volts},
    {"ITEMP", &history_readings::temperature_celsius}, {"LINEFREQ", &history_readings::line_hertz},
    {"TONBATT", &history_readings::on_battery_seconds},
};

void set_why(char *why, size_t why_size, const char *what, const char *reason)
{
    if (why != nullptr && why_size > 0)
        std::snprintf(why, why_size, "%s: %s", what, reason);
}

bool is_blank_text(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string_view first_line(std::string_view text)
{
    size_t end = text.find_first_of("\r\n");
    return text.substr(0, end);
}

// One index of a report's lines serves its status words and every
// reading: each is then a look-up among the lines, not a walk of the whole
// text per key, for every host of every cycle.
report_index poll_lines;

void read_readings(const report_index &lines, history_readings *readings)
{
    for (const reading_key &k : reading_keys) {
        double number = 0;
        if (report_index_number(&lines, k.key, &number))
            readings->*k.field = number;
    }
}

// Reads a fetched report: a good poll with its status and readings, or a
// failed one with its reason.  An empty report or an error reply of the
// daemon is a failed poll.
void read_poll(const status_report &report, poll *p)
{
    *p = poll{};
    for (const reading_key &k : reading_keys)
        p->readings.*k.field = NAN;
    std::string_view text(report.text, static_cast<size_t>(report.len));
    if (report.result != STATUS_FETCH_OK) {
        copy_cut(p->error, sizeof p->error, report.error[0] != '\0' ? report.error : "the fetch failed");
    } else if (is_blank_text(text)) {
        copy_cut(p->error, sizeof p->error, "empty report");
    } else if (reply_error_code(report.text) != 0) {
        // The daemon's words go to the log, the database and --notify: its
        // control bytes are escaped, so none reaches a terminal or journal.
        std::string_view line = first_line(text).substr(0, 200);
        char shown[4 * 200 + 1];
        escape_controls(line.data(), line.size(), shown, sizeof shown);
        copy_cut(p->error, sizeof p->error, "error reply: ");
        size_t used = std::strlen(p->error);
        copy_cut(p->error + used, sizeof p->error - used, shown);
    } else {
        p->good = true;
        report_index_build(&poll_lines, report.text);
        report_index_status_words(&poll_lines, p->words, sizeof p->words);
        p->flags = status_word_flags(p->words);
        read_readings(poll_lines, &p->readings);
    }
}

// The status words of flags, in bit order.
void flag_words(unsigned flags, char *words, size_t size)
{
    size_t used = 0;
    words[0] = '\0';
    for (int bit = 0; bit < UPS_FLAG_COUNT; ++bit) {
        if ((flags & (1u << bit)) == 0)
            continue;
        int n = std::snprintf(words + used, size - used, used > 0 ? " %s" : "%s", status_flag_word(bit));
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            words[used] = '\0';
            return;
        }
        used += static_cast<size_t>(n);
    }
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
};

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
};

void describe(const host_cycle &c, const char *name, recorder_event *e)
{
    char who[sizeof e->description + sizeof e->host + 4];
    if (c.entry->description[0] != '\0')
        std::snprintf(who, sizeof who, "%s (%s)", c.entry->description, c.entry->host);
    else
        copy_cut(who, sizeof who, c.entry->host);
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
    if (n == "unreachable") {
        bool on_battery = (c.state.flags & UPS_ONBATT) != 0;
        put_message(e, "%s is unreachable (%s); last seen %s%s", who, c.p->error,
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
    unsigned flags = from_poll ? c.p->flags : c.state.flags;
    int rc = history_put_transition(db, c.state.id, c.time, name, flags, &readings, from_poll ? "" : c.p->error);
    if (rc != HISTORY_OK || c.events == nullptr || *c.count >= c.max)
        return rc;
    recorder_event &e = c.events[(*c.count)++];
    e = recorder_event{};
    copy_cut(e.name, sizeof e.name, name);
    copy_cut(e.host, sizeof e.host, c.entry->host);
    copy_cut(e.description, sizeof e.description, c.entry->description);
    e.time = c.time;
    if (from_poll)
        copy_cut(e.status, sizeof e.status, c.p->words);
    else
        flag_words(flags, e.status, sizeof e.status);
    e.charge_percent = readings.charge_percent;
    e.runtime_minutes = readings.runtime_minutes;
    describe(c, name, &e);
    return HISTORY_OK;
}

// The status bits a good poll leaves: the report's, except that while the
// daemon has lost its UPS its other words say nothing, so the bits before
// count on beside COMMLOST.
unsigned judged_flags(unsigned before, unsigned reported)
{
    return (reported & UPS_COMMLOST) ? (before | UPS_COMMLOST) : reported;
}

int judge_good_poll(history_db *db, host_cycle &c)
{
    history_host_state &s = c.state;
    // The first poll ever: every word it reports counts as risen.
    unsigned before = s.ever_good ? s.flags : 0;
    unsigned after = judged_flags(before, c.p->flags);
    unsigned rose = after & ~before, fell = before & ~after;
    const history_readings &r = c.p->readings;
    int rc = HISTORY_OK;
    if (s.unreachable)
        rc = transition(db, c, "reachable");
    if (rc == HISTORY_OK && (fell & UPS_COMMLOST))
        rc = transition(db, c, "commrestored");
    if (rc == HISTORY_OK && (fell & UPS_ONBATT)) {
        rc = transition(db, c, "online");
        if (rc == HISTORY_OK && s.outage_open)
            rc = history_close_outage(db, s.id, c.time, "line");
    } else if (rc == HISTORY_OK && (after & UPS_ONBATT) && !s.outage_open) {
        // On battery with no outage open: it rose, or this is the host's
        // first poll, or its last outage ended "lost" and it is back, still
        // on battery: that is an outage of its own from here.
        rc = transition(db, c, "onbatt");
        if (rc == HISTORY_OK)
            rc = history_open_outage(db, s.id, c.time, r.charge_percent, r.runtime_minutes);
    } else if (rc == HISTORY_OK && s.outage_open) {
        rc = history_lower_outage(db, s.id, r.charge_percent, r.runtime_minutes);
    }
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
    s.last_readings = r;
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
    // An outage of a host gone dark ends where it was last seen.
    if (rc == HISTORY_OK && s.outage_open)
        rc = history_close_outage(db, s.id, s.last_good, "lost");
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
    copy_cut(sample.error, sizeof sample.error, c.p->error);
    sample.flags = c.p->flags;
    sample.readings = c.p->readings;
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

// The cycle's time.  The wall clock may be stepped back (a correction of
// the clock, a machine that booted with a wrong one); a cycle stored before
// ones already there would end outages before they began and put samples
// into buckets already rolled up.  So stored time only goes forward: a
// second after the last cycle while the clock is behind it, running
// slightly fast until the clock catches up.
long long cycle_time(long long now_utc, long long last_cycle)
{
    return now_utc > last_cycle ? now_utc : last_cycle + 1;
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
        host_cycle c{&hosts[i], {}, &p, time, events_out, max, event_count};
        int rc = write_host(recorder_db, c, reports[i], events != nullptr ? events[i] : nullptr, seconds);
        if (rc != HISTORY_OK)
            return rc;
    }
    return HISTORY_OK;
}

} // namespace

extern "C" {

int recorder_open(const char *db_path, char *why, size_t why_size)
{
    recorder_close();
    return history_open(db_path, HISTORY_WRITE, &recorder_db, why, why_size) == HISTORY_OK ? 0 : -1;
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
    long long last = 0;
    int rc = history_begin(recorder_db);
    if (rc == HISTORY_OK)
        rc = history_last_cycle(recorder_db, &last);
    long long time = cycle_time(now_utc, last);
    // A sample stands for the time since the last cycle, up to an interval:
    // the time the recorder was not running belongs to no sample.
    long long since = last > 0 ? time - last : interval_seconds;
    int seconds = since < interval_seconds ? static_cast<int>(since) : interval_seconds;
    if (rc == HISTORY_OK)
        rc = write_hosts(hosts, count, reports, events, time, seconds, events_out, max, event_count);
    if (rc == HISTORY_OK)
        rc = history_put_cycle(recorder_db, time, interval_seconds);
    if (rc == HISTORY_OK)
        rc = history_commit(recorder_db);
    if (rc != HISTORY_OK) {
        set_why(why, why_size, "history", history_error(recorder_db));
        history_rollback(recorder_db);
        *event_count = 0;
        return RECORDER_CYCLE_FAILED;
    }
    if (history_roll_up(recorder_db, time, retention_days) != HISTORY_OK) {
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
    long long last = 0;
    int rc = history_begin(recorder_db);
    if (rc == HISTORY_OK)
        rc = history_last_cycle(recorder_db, &last);
    if (rc == HISTORY_OK)
        rc = write_event_logs(hosts, count, events, cycle_time(now_utc, last));
    if (rc == HISTORY_OK)
        rc = history_commit(recorder_db);
    if (rc != HISTORY_OK) {
        set_why(why, why_size, "history", history_error(recorder_db));
        history_rollback(recorder_db);
        return -1;
    }
    return 0;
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
