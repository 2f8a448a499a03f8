// ohmsentry-recorder: polls every UPS of the host list on a fixed cadence
// and keeps what it sees in the history database; runs a program of the
// administrator's choice for every transition.
//
// One thread polls and writes; the notification runner (notify.h) has its
// own.  A cycle: read the host list, fetch every host's report at once
// under the timeout (and, every so often, its event log), hand it all to
// recorder_write_cycle, which writes it in one transaction, then log and
// notify the transitions it found.  Cycles start on a fixed grid of the
// monotonic clock, so the wall clock's jumps do not change the cadence and
// a cycle that overran its slot is followed by the next slot of the grid,
// never by a burst of catching up.
#include "history_store.h"
#include "host_list.h"
#include "notify.h"
#include "recorder_log.h"
#include "recorder_cycle.h"
#include "recorder_schedule.h"
#include "status_core.h"
#include "status_report.h"
#include "text_helpers.h"
#include "tool_options.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <iterator>
#include <poll.h>
#include <string_view>

namespace {

constexpr const char *PROGRAM = "ohmsentry-recorder";

// Exit statuses, also listed in the usage text (last, after the examples,
// for the manual page: docs/man/CMakeLists.txt says why).
constexpr int EXIT_OK = 0;
constexpr int EXIT_START_FAILED = 1;
constexpr int EXIT_NOT_WRITTEN = 2;

constexpr int DEFAULT_INTERVAL_S = 10;
constexpr int MAX_INTERVAL_S = 3600;
constexpr double DEFAULT_TIMEOUT_S = 5.0;
constexpr int DEFAULT_RETENTION_DAYS = 400;
constexpr int MAX_RETENTION_DAYS = 36500;
constexpr int MAX_TEST_LIMIT_S = 3600;
constexpr int MAX_BATTERY_LIFE_YEARS = 50;
// The daemon's event log is asked for about this often (recorder_schedule.h).
constexpr int EVENTS_EVERY_S = 30;
// Transitions of one cycle that are logged and notified; a fleet rarely
// has more than one or two at once, and more are stored all the same.
constexpr int CYCLE_TRANSITIONS_MAX = 4 * HOST_LIST_MAX;
constexpr size_t WHY_SIZE = 512;

const char usage_text[] =
    "Usage: ohmsentry-recorder [OPTION]...\n"
    "Poll the status service of every UPS on the host list on a fixed cadence\n"
    "and keep what it reports in a history database: samples, roll-ups, the\n"
    "latest report, transitions (on battery, back on line, low battery, ...),\n"
    "outages and the daemon's own event lines.  One line per transition and\n"
    "per error goes to standard error.  Runs until SIGTERM or SIGINT; SIGHUP\n"
    "reads hosts.conf again at once.\n"
    "\n"
    "Options:\n"
    "  -d, --confdir DIR      read hosts.conf from DIR, afresh every cycle\n"
    "                         (default " OHMSENTRY_CONFIG_DIR ")\n"
    "  -D, --database PATH    the history database (default\n"
    "                         " OHMSENTRY_DATABASE_PATH ")\n"
    "  -i, --interval SECONDS\n"
    "                         poll every SECONDS, whole seconds from 1 to 3600\n"
    "                         (default 10)\n"
    "  -t, --timeout SECONDS\n"
    "                         give up on a host's status service after SECONDS,\n"
    "                         a decimal number above 0 and below the interval\n"
    "                         (default 5, or half the interval when shorter)\n"
    "      --retention-days N\n"
    "                         keep the 15-minute roll-ups, transitions, outages\n"
    "                         and event lines N days, 1 to 36500 (default 400)\n"
    "      --notify PROGRAM   run PROGRAM for every transition, with the event\n"
    "                         name as its argument and the details in OHMSENTRY_*\n"
    "                         variables (see the manual page)\n"
    "      --once             run one cycle and exit\n"
    "      --battery-life-years YEARS\n"
    "                         a battery's service life at 25 C, a decimal\n"
    "                         number above 0, at most 50 (default 4): its\n"
    "                         \"replace by\" date is its battery date plus\n"
    "                         YEARS of thermal age\n"
    "      --recompute-batteries\n"
    "                         work every UPS's battery health out again from\n"
    "                         the stored discharges, then exit\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Examples:\n"
    "  ohmsentry-recorder --once -D /tmp/history.db\n"
    "  ohmsentry-recorder -i 30 --notify /usr/local/bin/ohmsentry-notify-mail\n"
    "\n"
    "Exit status:\n"
    "  0   stopped by SIGTERM or SIGINT, --once wrote its cycle, or\n"
    "      --recompute-batteries its results\n"
    "  1   the database cannot be opened or written, or PROGRAM cannot be run\n"
    "  2   --once could not write its cycle, or --recompute-batteries its\n"
    "      results\n"
    "  64  usage error\n";

struct options {
    const char *confdir = OHMSENTRY_CONFIG_DIR;
    const char *database = OHMSENTRY_DATABASE_PATH;
    int interval = DEFAULT_INTERVAL_S;
    double timeout = 0; // 0 until given: then the default for the interval
    int retention_days = DEFAULT_RETENTION_DAYS;
    const char *notify = nullptr;
    int test_limit = RECORDER_TEST_LIMIT_DEFAULT;
    double battery_life_years = 0; // 0: the default
    bool once = false;
    bool recompute_batteries = false;
};

// What one cycle works on; module storage, since a fleet's reports are
// about 16 KiB each.
host_entry hosts[HOST_LIST_MAX];
int host_count = 0;
bool have_host_list = false;
status_report reports[HOST_LIST_MAX];
status_report event_logs[HOST_LIST_MAX];
const status_report *event_log_of[HOST_LIST_MAX];
recorder_event transitions[CYCLE_TRANSITIONS_MAX];

// What was last said about each host's polls, so a failure is logged when
// it begins or its reason changes, not at every cycle.
struct host_note {
    char host[STATUS_HOST_SIZE];
    char error[STATUS_ERROR_SIZE];
};
host_note notes[HOST_LIST_MAX];
host_note earlier_notes[HOST_LIST_MAX];
int note_count = 0;

// The last failure said about the host list and the database, for the same
// reason; and how many cycles went unwritten since writing last worked.
char host_list_error[WHY_SIZE];
char write_error[WHY_SIZE];
char events_error[WHY_SIZE];
char departed_error[WHY_SIZE];
long long unwritten_cycles = 0;

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

// SIGHUP: read hosts.conf now, not at the next cycle.
volatile sig_atomic_t reload_requested = 0;

void request_reload(int)
{
    reload_requested = 1;
}

// SIGHUP is blocked but where the recorder sleeps (wait_mask, from
// install_stop_handlers, lets it through), like the stop signals.
bool install_reload_handler()
{
    struct sigaction action {};
    action.sa_handler = request_reload;
    sigemptyset(&action.sa_mask);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    return sigaction(SIGHUP, &action, nullptr) == 0 && sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0;
}

// --- Notifications marked as started ---------------------------------------

// Ids of stored transitions whose program started, not yet marked so in
// the database (the write failed); tried again with the next ones.
long long unmarked[4096];
int unmarked_count = 0;
char mark_error[WHY_SIZE];

// Marks the transitions whose program started since the last call, so
// that a restart does not tell them again.  Soon after each start: a crash
// before the mark is written is the only way a program runs twice.
void mark_started()
{
    int room = static_cast<int>(std::size(unmarked)) - unmarked_count;
    unmarked_count += notify_take_started(unmarked + unmarked_count, room);
    if (unmarked_count == 0)
        return;
    char why[WHY_SIZE];
    if (recorder_mark_started(unmarked, unmarked_count, why, sizeof why) == 0) {
        unmarked_count = 0;
        mark_error[0] = '\0';
        return;
    }
    if (std::strcmp(why, mark_error) != 0)
        log_error("cannot mark %d notification%s as started (%s); tried again later", unmarked_count,
                  unmarked_count == 1 ? "" : "s", why);
    copy_cut(mark_error, sizeof mark_error, why);
}

// --- Signals and the cadence -----------------------------------------------

// Sleeps until at_ms on the monotonic clock, or until a stop or a reload
// is asked for; notifications that start meanwhile are marked as they start.
void sleep_until(long long at_ms, const sigset_t &wait_mask)
{
    while (!stop_requested && !reload_requested) {
        long long left = at_ms - status_clock_ms();
        if (left <= 0)
            return;
        timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        pollfd started{notify_started_fd(), POLLIN, 0};
        if (ppoll(&started, started.fd >= 0 ? 1 : 0, &ts, &wait_mask) > 0)
            mark_started();
    }
}

// --- One cycle -------------------------------------------------------------

bool lists_host(const host_entry *list, int count, const char *host)
{
    for (int i = 0; i < count; ++i)
        if (std::strcmp(list[i].host, host) == 0)
            return true;
    return false;
}

// Appends to out (used so far) the hosts of from that to lacks, after
// label; cut with "..." when they do not fit.  Returns how many there were.
int append_missing(const host_entry *from, int from_count, const host_entry *to, int to_count, const char *label,
                   char *out, size_t size, size_t &used)
{
    int missing = 0;
    for (int i = 0; i < from_count; ++i) {
        if (lists_host(to, to_count, from[i].host) || lists_host(from, i, from[i].host))
            continue;
        const char *lead = missing++ == 0 ? label : ", ";
        int n = used < size ? std::snprintf(out + used, size - used, "%s%s", lead, from[i].host) : 0;
        if (n < 0 || used + static_cast<size_t>(n) >= size) {
            if (size > 4)
                copy_cut(out + size - 4, 4, "...");
            used = size;
        } else {
            used += static_cast<size_t>(n);
        }
    }
    return missing;
}

// Logs how the fresh list differs from the one polled so far: when it
// changed, and on request (SIGHUP) also when it did not, so the request
// is seen to be done.
void log_list_change(const host_entry *fresh, int count, bool requested)
{
    char change[900] = "";
    size_t used = 0;
    int added = append_missing(fresh, count, hosts, host_count, "added ", change, sizeof change, used);
    int removed = append_missing(hosts, host_count, fresh, count, added > 0 ? "; removed " : "removed ", change,
                                 sizeof change, used);
    if (added + removed > 0)
        log_info("the host list has changed, %d host%s now: %s", count, count == 1 ? "" : "s", change);
    else if (requested)
        log_info("the host list is read again, %d host%s, unchanged", count, count == 1 ? "" : "s");
}

// Reads hosts.conf afresh.  A list that cannot be read leaves the last good
// one in place; with none ever read the recorder polls 127.0.0.1, as the
// web programs serve it then.  requested: a SIGHUP asked for it.
void refresh_host_list(const options &opt, bool requested = false)
{
    static host_entry fresh[HOST_LIST_MAX];
    char why[WHY_SIZE];
    int count = read_host_list(opt.confdir, fresh, HOST_LIST_MAX, why, sizeof why);
    if (count < 0) {
        if (std::strcmp(why, host_list_error) != 0 || requested)
            log_warning("cannot read the host list (%s); polling %s", why,
                        have_host_list ? "the hosts of the last list read" : "127.0.0.1");
        copy_cut(host_list_error, sizeof host_list_error, why);
        if (!have_host_list) {
            hosts[0] = host_entry{};
            copy_cut(hosts[0].host, sizeof hosts[0].host, "127.0.0.1");
            host_count = 1;
        }
        return;
    }
    if (host_list_error[0] != '\0')
        log_info("the host list is readable again: %d host%s", count, count == 1 ? "" : "s");
    else if (have_host_list)
        log_list_change(fresh, count, requested);
    host_list_error[0] = '\0';
    std::memcpy(hosts, fresh, sizeof hosts[0] * static_cast<size_t>(count));
    host_count = count;
    have_host_list = true;
}

void fetch_reports(double timeout)
{
    for (int i = 0; i < host_count; ++i)
        status_report_init(&reports[i], hosts[i].host);
    status_fetch_fleet(reports, host_count, "status", status_deadline_in(timeout));
}

bool is_error_reply(const status_report &r)
{
    return reply_error_code(r.text) != 0;
}

// The event logs of the hosts whose report came, under a deadline of their
// own: a host that was silent for its report is not waited for twice.
void fetch_event_logs(double timeout)
{
    int slots[HOST_LIST_MAX];
    int count = 0;
    for (int i = 0; i < host_count; ++i) {
        event_log_of[i] = nullptr;
        if (!report_answered(&reports[i]))
            continue;
        status_report_init(&event_logs[count], hosts[i].host);
        slots[count++] = i;
    }
    status_fetch_fleet(event_logs, count, "events", status_deadline_in(timeout));
    for (int k = 0; k < count; ++k)
        if (event_logs[k].result == STATUS_FETCH_OK && !is_error_reply(event_logs[k]))
            event_log_of[slots[k]] = &event_logs[k];
}

// Sleeps until at_ms, or until a stop is asked for, reading the host list
// whenever SIGHUP asks.
void sleep_reloading(const options &opt, long long at_ms, const sigset_t &wait_mask)
{
    for (;;) {
        sleep_until(at_ms, wait_mask);
        if (!reload_requested)
            return;
        reload_requested = 0;
        refresh_host_list(opt, true);
    }
}

// The event logs fetched between two cycles (recorder_schedule.h says
// when), their new lines written on their own.
void write_event_logs(const options &opt)
{
    fetch_event_logs(opt.timeout);
    char why[WHY_SIZE];
    if (recorder_write_events(hosts, host_count, event_log_of, static_cast<long long>(std::time(nullptr)), why,
                              sizeof why) == 0) {
        events_error[0] = '\0';
        return;
    }
    if (std::strcmp(why, events_error) != 0)
        log_warning("cannot write the event logs (%s); polling goes on", why);
    copy_cut(events_error, sizeof events_error, why);
}

// The note of the last cycle about host; it is almost always at the same
// place, the list being the same.
const host_note *earlier_note(const char *host, int index, int earlier_count)
{
    if (index < earlier_count && std::strcmp(earlier_notes[index].host, host) == 0)
        return &earlier_notes[index];
    for (int i = 0; i < earlier_count; ++i)
        if (std::strcmp(earlier_notes[i].host, host) == 0)
            return &earlier_notes[i];
    return nullptr;
}

// Logs each host's failure when it begins or changes, and its end.
void log_poll_failures()
{
    std::memcpy(earlier_notes, notes, sizeof notes[0] * static_cast<size_t>(note_count));
    int earlier_count = note_count;
    for (int i = 0; i < host_count; ++i) {
        host_note &note = notes[i];
        copy_cut(note.host, sizeof note.host, hosts[i].host);
        recorder_poll_failure(&reports[i], note.error, sizeof note.error);
        const host_note *before = earlier_note(note.host, i, earlier_count);
        int change = recorder_note_change(before != nullptr ? before->error : "", note.error);
        if (change == RECORDER_NOTE_FAILS)
            log_warning("%s: %s", note.host, note.error);
        else if (change == RECORDER_NOTE_ANSWERS_AGAIN)
            log_info("%s: answers again", note.host);
    }
    note_count = host_count;
}

// Logs a write that failed when its reason is new, and the first cycle
// written after failures.
void log_write_result(int result, const char *why)
{
    if (result == RECORDER_CYCLE_FAILED) {
        ++unwritten_cycles;
        if (std::strcmp(why, write_error) != 0)
            log_error("cannot write the cycle (%s); polling goes on", why);
        copy_cut(write_error, sizeof write_error, why);
        return;
    }
    if (unwritten_cycles > 0) {
        log_info("the database is written again; %lld cycle%s could not be written", unwritten_cycles,
                 unwritten_cycles == 1 ? "" : "s");
        unwritten_cycles = 0;
        write_error[0] = '\0';
    }
    if (result == RECORDER_ROLLUP_FAILED) {
        if (std::strcmp(why, write_error) != 0)
            log_warning("the cycle is written, its roll-up is not (%s)", why);
        copy_cut(write_error, sizeof write_error, why);
    } else {
        write_error[0] = '\0';
    }
}

// The outages of hosts that left the list end where they were last seen;
// only against a list that was read, never the 127.0.0.1 stand-in.
void close_departed()
{
    if (!have_host_list)
        return;
    char why[WHY_SIZE];
    if (recorder_close_departed(hosts, host_count, why, sizeof why) >= 0) {
        departed_error[0] = '\0';
        return;
    }
    if (std::strcmp(why, departed_error) != 0)
        log_warning("cannot close the outages of hosts no longer listed (%s)", why);
    copy_cut(departed_error, sizeof departed_error, why);
}

notification to_notification(const recorder_event &e)
{
    notification n{};
    copy_cut(n.event, sizeof n.event, e.name);
    copy_cut(n.host, sizeof n.host, e.host);
    copy_cut(n.description, sizeof n.description, e.description);
    n.time = e.time;
    copy_cut(n.status, sizeof n.status, e.status);
    n.charge_percent = e.charge_percent;
    n.runtime_minutes = e.runtime_minutes;
    copy_cut(n.message, sizeof n.message, e.message);
    n.id = e.id;
    return n;
}

// A transition back to normal is information; every other one is trouble
// a person should see.
bool is_recovery(const char *name)
{
    for (const char *good : {"online", "commrestored", "reachable"})
        if (std::strcmp(name, good) == 0)
            return true;
    return false;
}

// Logs and notifies a cycle's transitions; those of a cycle that could not
// be written are told all the same, marked as not stored.
void report_transitions(const options &opt, int count, bool stored)
{
    for (int i = 0; i < count; ++i) {
        const recorder_event &e = transitions[i];
        const char *mark = stored ? "" : "not stored: ";
        // A test that starts or passes is no trouble either.
        if (is_recovery(e.name) || e.quiet)
            log_info("%s%s: %s", mark, e.name, e.message);
        else
            log_warning("%s%s: %s", mark, e.name, e.message);
        if (opt.notify != nullptr && !e.quiet) {
            notification n = to_notification(e);
            notify_submit(&n);
        }
    }
}

// A stored transition is notified within the hour after it happened: later
// than that it is news no longer.
constexpr long long LATE_NOTIFY_MAX_S = 3600;
constexpr int NOT_NOTIFIED_LOGGED = 10;

// After a restart: the transitions stored while the recorder last ran whose
// program never started (it stopped between their cycle and the start) are
// notified now, with how late in OHMSENTRY_LATE; older ones are logged as
// not notified, once.
void notify_the_unnotified(const options &opt)
{
    refresh_host_list(opt); // for the hosts' descriptions
    long long now = static_cast<long long>(std::time(nullptr));
    char why[WHY_SIZE];
    int count = 0;
    if (recorder_unnotified(hosts, host_count, now - LATE_NOTIFY_MAX_S, transitions,
                            static_cast<int>(std::size(transitions)), &count, why, sizeof why) != 0) {
        log_error("cannot read the transitions not notified (%s)", why);
        return;
    }
    int too_late = 0;
    for (int i = 0; i < count; ++i) {
        const recorder_event &e = transitions[i];
        long long late = now - e.time;
        if (late > LATE_NOTIFY_MAX_S) {
            // A long list of old ones says no more than its first few.
            if (++too_late <= NOT_NOTIFIED_LOGGED)
                log_warning("not notified, over an hour late: %s: %s", e.name, e.message);
            continue;
        }
        notification n = to_notification(e);
        n.late_seconds = late > 0 ? late : 1;
        log_info("notified %lld s late: %s: %s", n.late_seconds, e.name, e.message);
        notify_submit(&n);
    }
    if (too_late > NOT_NOTIFIED_LOGGED)
        log_warning("not notified, over an hour late: %d more transitions", too_late - NOT_NOTIFIED_LOGGED);
}

// The last failure to open the database again, said once.
char reopen_error[WHY_SIZE];

// A database deleted or moved away under the recorder would take every
// write with it, and readers would pair a new file with the old -wal; so
// before each cycle the path is checked, and the file at it opened when
// it is not the one open (a new database when there is none).  After a
// failed open the recorder tries again at every cycle.
void keep_database_open(const options &opt)
{
    int status = recorder_database_status();
    if (status == HISTORY_FILE_SAME)
        return;
    if (status == HISTORY_FILE_GONE)
        log_warning("the database %s is gone; a new one is made there", opt.database);
    else if (status == HISTORY_FILE_REPLACED)
        log_warning("the database %s was replaced by another file; that one is opened", opt.database);
    char why[WHY_SIZE];
    if (recorder_open(opt.database, why, sizeof why) == 0) {
        if (reopen_error[0] != '\0')
            log_info("the database %s is open again", opt.database);
        reopen_error[0] = '\0';
        return;
    }
    if (std::strcmp(why, reopen_error) != 0)
        log_error("%s; nothing is written until it can be opened", why);
    copy_cut(reopen_error, sizeof reopen_error, why);
}

// One cycle, with the event logs when with_events; returns
// recorder_write_cycle's result.
int run_cycle(const options &opt, bool with_events)
{
    mark_started();
    long long now_utc = static_cast<long long>(std::time(nullptr));
    recorder_cycle_begins();
    keep_database_open(opt);
    refresh_host_list(opt);
    fetch_reports(opt.timeout);
    if (with_events)
        fetch_event_logs(opt.timeout);
    char why[WHY_SIZE] = "";
    int count = 0;
    int result = recorder_write_cycle(hosts, host_count, reports, with_events ? event_log_of : nullptr, now_utc,
                                      opt.interval, opt.retention_days, transitions,
                                      static_cast<int>(std::size(transitions)), &count, why, sizeof why);
    if (long long step = recorder_clock_step(); step != 0)
        log_warning("the wall clock stepped by %lld s", step);
    log_write_result(result, why);
    close_departed();
    log_poll_failures();
    report_transitions(opt, count, result != RECORDER_CYCLE_FAILED);
    return result;
}

// --recompute-batteries: the batteries of the database just opened, then out.
int recompute_batteries()
{
    char why[WHY_SIZE];
    int worked_out = recorder_recompute_batteries(static_cast<long long>(std::time(nullptr)), why, sizeof why);
    recorder_close();
    if (worked_out < 0) {
        log_error("%s", why);
        return EXIT_NOT_WRITTEN;
    }
    log_info("worked out the batteries of %d host%s", worked_out, worked_out == 1 ? "" : "s");
    return EXIT_OK;
}

int run(const options &opt)
{
    char why[WHY_SIZE];
    log_choose_format(stderr);
    if (opt.notify != nullptr && notify_check_program(opt.notify, why, sizeof why) != 0) {
        log_error("--notify: %s", why);
        return EXIT_START_FAILED;
    }
    recorder_set_notifying(opt.notify != nullptr);
    recorder_set_test_limit(opt.test_limit);
    recorder_set_battery_life_years(opt.battery_life_years);
    if (recorder_open(opt.database, why, sizeof why) != 0) {
        log_error("%s", why);
        return EXIT_START_FAILED;
    }
    if (opt.recompute_batteries)
        return recompute_batteries();
    recorder_use_monotonic_clock(status_clock_ms);
    // The stop signals get through only while the recorder sleeps between
    // cycles, so a cycle always runs to the end of its write.
    sigset_t wait_mask;
    why[0] = '\0';
    if (!install_stop_handlers(request_stop, wait_mask) || !install_reload_handler() ||
        (opt.notify != nullptr && notify_start(opt.notify, notify_limits{}, stderr, why, sizeof why) != 0)) {
        log_error("cannot start: %s", why[0] ? why : std::strerror(errno));
        recorder_close();
        return EXIT_START_FAILED;
    }
    if (opt.notify != nullptr)
        notify_the_unnotified(opt);
    int status = EXIT_OK;
    recorder_schedule plan;
    recorder_schedule_start(&plan, opt.interval, opt.timeout, EVENTS_EVERY_S, status_clock_ms());
    for (;;) {
        recorder_task task = recorder_schedule_next(&plan);
        sleep_reloading(opt, task.at_ms, wait_mask);
        if (stop_requested)
            break;
        if (task.kind == RECORDER_TASK_EVENTS) {
            write_event_logs(opt);
            recorder_schedule_events_done(&plan);
            continue;
        }
        int result = run_cycle(opt, task.with_events != 0);
        if (opt.once) {
            status = result == RECORDER_CYCLE_FAILED ? EXIT_NOT_WRITTEN : EXIT_OK;
            break;
        }
        long long now = status_clock_ms();
        if (long long missed = recorder_schedule_cycle_done(&plan, now); missed > 0)
            log_warning("a cycle took %.1f s, longer than the interval of %d s; %lld poll%s skipped",
                        static_cast<double>(now - task.at_ms) / 1000.0, opt.interval, missed,
                        missed == 1 ? "" : "s");
    }
    // Notifications already queued still run, within their own time limit.
    notify_finish(status_clock_ms() + NOTIFY_KILL_AFTER_MS);
    mark_started();
    recorder_close();
    return status;
}

// --- Command line ----------------------------------------------------------

enum long_only {
    opt_retention = 256,
    opt_notify,
    opt_once,
    opt_test_limit,
    opt_battery_life,
    opt_recompute_batteries
};

parse_result parse_option(int c, options &opt, int argc, char **argv)
{
    switch (c) {
    case 'd': opt.confdir = optarg; return parse_result::run;
    case 'D': opt.database = optarg; return parse_result::run;
    case 'i':
        if ((opt.interval = parse_number(optarg, 1, MAX_INTERVAL_S)) < 0)
            return usage_error(PROGRAM, "invalid interval '%s': give whole seconds, 1 to %d", optarg,
                               MAX_INTERVAL_S);
        return parse_result::run;
    case 't':
        if (!parse_plain_seconds(optarg, opt.timeout))
            return usage_error(PROGRAM, "invalid timeout '%s': give seconds, a decimal number above 0", optarg);
        return parse_result::run;
    case opt_retention:
        if ((opt.retention_days = parse_number(optarg, 1, MAX_RETENTION_DAYS)) < 0)
            return usage_error(PROGRAM, "invalid retention '%s': give whole days, 1 to %d", optarg,
                               MAX_RETENTION_DAYS);
        return parse_result::run;
    case opt_notify: opt.notify = optarg; return parse_result::run;
    case opt_test_limit:
        if ((opt.test_limit = parse_number(optarg, 1, MAX_TEST_LIMIT_S)) < 0)
            return usage_error(PROGRAM, "invalid test limit '%s': give whole seconds, 1 to %d", optarg,
                               MAX_TEST_LIMIT_S);
        return parse_result::run;
    case opt_battery_life:
        // A decimal number by the seconds' rule: "4", "3.5".
        if (!parse_plain_seconds(optarg, opt.battery_life_years) || opt.battery_life_years > MAX_BATTERY_LIFE_YEARS)
            return usage_error(PROGRAM, "invalid battery life '%s': give years, a decimal number above 0, at most %d",
                               optarg, MAX_BATTERY_LIFE_YEARS);
        return parse_result::run;
    case opt_recompute_batteries: opt.recompute_batteries = true; return parse_result::run;
    case opt_once: opt.once = true; return parse_result::run;
    case 'h': return parse_result::help;
    case 'V': return parse_result::version;
    case ':': return option_error(PROGRAM, argc, argv, true);
    default: return option_error(PROGRAM, argc, argv, false);
    }
}

parse_result parse_options(int argc, char **argv, options &opt)
{
    static const option long_options[] = {
        {"confdir", required_argument, nullptr, 'd'},
        {"database", required_argument, nullptr, 'D'},
        {"interval", required_argument, nullptr, 'i'},
        {"timeout", required_argument, nullptr, 't'},
        {"retention-days", required_argument, nullptr, opt_retention},
        {"notify", required_argument, nullptr, opt_notify},
        {"test-limit", required_argument, nullptr, opt_test_limit},
        {"once", no_argument, nullptr, opt_once},
        {"battery-life-years", required_argument, nullptr, opt_battery_life},
        {"recompute-batteries", no_argument, nullptr, opt_recompute_batteries},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    const char *timeout_text = nullptr;
    int c;
    // The leading ':' tells a missing argument (':') from an unknown option.
    while ((c = getopt_long(argc, argv, ":d:D:i:t:hV", long_options, nullptr)) != -1) {
        parse_result r = parse_option(c, opt, argc, argv);
        if (r != parse_result::run)
            return r;
        if (c == 't')
            timeout_text = optarg;
    }
    if (optind < argc)
        return usage_error(PROGRAM, "unexpected argument '%s'", argv[optind]);
    // A poll must end before the next one is due.
    if (timeout_text != nullptr && opt.timeout >= opt.interval)
        return usage_error(PROGRAM, "timeout %s s is not below the interval of %d s", timeout_text, opt.interval);
    if (timeout_text == nullptr)
        opt.timeout = std::fmin(DEFAULT_TIMEOUT_S, opt.interval / 2.0);
    return parse_result::run;
}

} // namespace

int main(int argc, char **argv)
{
    options opt;
    if (int status = options_exit_status(parse_options(argc, argv, opt), PROGRAM, usage_text); status >= 0)
        return status;
    return run(opt);
}
