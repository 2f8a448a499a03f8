// The notification runner: a queue the polling loop fills and a thread that
// empties it, running at most NOTIFY_MAX_RUNNING programs at once.
//
// The thread waits in one poll on everything that can happen: a new
// notification (an eventfd), a program's standard error (its pipe) and a
// program's exit (its process descriptor, pidfd_open), with the nearest
// kill time as the timeout.  Process descriptors rather than SIGCHLD: no
// handler, no signal mask shared with the polling thread, and an exit is
// seen by exactly the run it belongs to.
#include "notify.h"

#include "recorder_log.h"

#include "status_core.h"
#include "plain_text.h"
#include "status_report.h"
#include "text_helpers.h"
#include "ups_reading.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Every field of a notification at its size, the variables' names and PATH.
constexpr size_t ENV_BUFFER_SIZE = 2048;
constexpr size_t ENV_ENTRIES = 11; // ten variables at the most and the null pointer
// Ids of started notifications the polling thread has not taken yet; it
// takes them within a cycle, so this is room for every place of the queue
// many times over.
constexpr int STARTED_MAX = 4096;
constexpr size_t PROGRAM_PATH_SIZE = 4096;
// How often a finished program's process group is looked at while what it
// left running is being ended.
constexpr int LINGER_CHECK_MS = 50;

// One program running, owned by the runner thread.
struct run {
    bool active;
    pid_t pid;
    int pidfd;
    int err_fd;               // read end of its standard error, -1 once closed
    char err[NOTIFY_STDERR_MAX + 1];
    size_t err_len;
    bool err_cut;             // it wrote more than err holds
    long long term_at;        // when SIGTERM goes to its group
    long long kill_at;        // when SIGKILL goes; LLONG_MAX until SIGTERM went
    bool overran;             // it was signalled for running too long
    bool stopped;             // it was killed because the recorder stops
    bool lingering;           // it has exited, what it left in its group not yet
    char event[sizeof notification::event];
    char host[sizeof notification::host];
};

// Shared between the polling thread and the runner, under queue_lock.
std::mutex queue_lock;
notification queue[NOTIFY_QUEUE_SIZE];
int queue_head = 0;
int queue_count = 0;
long long dropped = 0;
bool finishing = false;
long long finish_deadline = 0;
bool running = false;
long long started_ids[STARTED_MAX];
int started_count = 0;

// Set before the runner starts, then read only.
char program_path[PROGRAM_PATH_SIZE];
notify_limits clock_limits;
FILE *log_stream = nullptr;
int wake_fd = -1;
int started_fd = -1; // readable while started_ids holds ids
std::thread runner;

// The runner's own.
run runs[NOTIFY_MAX_RUNNING];

[[gnu::format(printf, 2, 3)]] void note(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_write(log_stream, priority, format, args);
    va_end(args);
}

// The system call itself: glibc's wrapper is recent, and its header of
// 2.36 declares it without C linkage for C++.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void wake_runner()
{
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd, &one, sizeof one);
    (void)ignored; // a full counter already wakes the runner
}

// --- The environment -------------------------------------------------------

// Appends "NAME=value" to buf at *used and its pointer to entries.
bool add_entry(char *buf, size_t buf_size, size_t *used, char **entries, size_t *count,
               size_t max_entries, const char *name, const char *value)
{
    if (*count + 1 >= max_entries)
        return false;
    int n = std::snprintf(buf + *used, buf_size - *used, "%s=%s", name, value);
    if (n < 0 || static_cast<size_t>(n) >= buf_size - *used)
        return false;
    entries[(*count)++] = buf + *used;
    *used += static_cast<size_t>(n) + 1;
    return true;
}

// A reading as the variables carry it: as the database has it, in
// hundredths, written as the shortest decimal that reads back as that;
// empty when unknown.
void reading_text(double value, char *text, size_t size)
{
    // Past this no UPS reports, and the database would keep nothing.
    constexpr double LIMIT = 1e12;
    if (std::isfinite(value) && std::fabs(value) < LIMIT)
        std::snprintf(text, size, "%.10g", static_cast<double>(std::llround(value * 100)) / 100);
    else
        text[0] = '\0';
}

bool has_controls(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// A text of the daemon or of hosts.conf as a variable carries it: control
// bytes escaped (\xNN), so none reaches a terminal, a mail header or a log,
// and valid UTF-8, so a program can post it as JSON.  The recorder's
// messages come escaped already and are not escaped twice.
void safe_text(const char *text, char *out, size_t size)
{
    char escaped[4 * sizeof(notification{}.message) + 1];
    if (has_controls(text))
        escape_controls(text, std::strlen(text), escaped, sizeof escaped);
    else
        copy_cut(escaped, sizeof escaped, text);
    copy_valid_utf8(out, size, escaped);
}

void iso_time(long long seconds, char *text, size_t size)
{
    time_t t = static_cast<time_t>(seconds);
    tm utc{};
    if (gmtime_r(&t, &utc) == nullptr || std::strftime(text, size, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        text[0] = '\0';
}

// --- Runs ------------------------------------------------------------------

// What the program said, as one line: line breaks become " / ", other
// control characters blanks, trailing blank lines go.
void err_line(const run &r, char *line, size_t size)
{
    size_t len = r.err_len;
    while (len > 0 && (r.err[len - 1] == '\n' || r.err[len - 1] == '\r' || r.err[len - 1] == ' '))
        --len;
    size_t out = 0;
    for (size_t i = 0; i < len && out + 4 < size; ++i) {
        unsigned char c = static_cast<unsigned char>(r.err[i]);
        if (c == '\n') {
            std::memcpy(line + out, " / ", 3);
            out += 3;
        } else {
            line[out++] = c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
        }
    }
    line[out] = '\0';
    if (r.err_cut && out + 4 < size)
        copy_cut(line + out, size - out, "...");
}

// Reads what the pipe holds now; keeps the first bytes, drops the rest.
// Closes the pipe at its end.
void drain_err(run &r)
{
    char chunk[4096];
    while (r.err_fd >= 0) {
        ssize_t got = read(r.err_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            close(r.err_fd);
            r.err_fd = -1;
            return;
        }
        size_t room = NOTIFY_STDERR_MAX - r.err_len;
        size_t keep = static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
        std::memcpy(r.err + r.err_len, chunk, keep);
        r.err_len += keep;
        r.err[r.err_len] = '\0';
        if (keep < static_cast<size_t>(got))
            r.err_cut = true;
    }
}

void log_end(const run &r, int status)
{
    char how[96];
    if (WIFEXITED(status))
        std::snprintf(how, sizeof how, "exit status %d", WEXITSTATUS(status));
    else if (r.stopped)
        std::snprintf(how, sizeof how, "still running as the recorder stops, killed by signal %d",
                      WTERMSIG(status));
    else if (r.overran)
        std::snprintf(how, sizeof how, "still running after %g s, ended by signal %d",
                      clock_limits.kill_after_ms / 1000.0, WTERMSIG(status));
    else
        std::snprintf(how, sizeof how, "killed by signal %d", WTERMSIG(status));
    char said[NOTIFY_STDERR_MAX * 3 + 8];
    err_line(r, said, sizeof said);
    // A program that did not end well is worth a look; one that did is news.
    int priority = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? LOG_INFO : LOG_WARNING;
    if (said[0] != '\0')
        note(priority, "notify %s for %s: %s; standard error: %s", r.event, r.host, how, said);
    else
        note(priority, "notify %s for %s: %s", r.event, r.host, how);
}

void signal_group(run &r, int sig)
{
    kill(-r.pid, sig);
}

// Whether anything of the run's process group still lives.  The runner is
// the strays' subreaper (notify_start), so it reaps the ones that ended
// first: a zombie still counts as a member of its group.
bool group_alive(const run &r)
{
    while (waitpid(-r.pid, nullptr, WNOHANG) > 0) {
    }
    return kill(-r.pid, 0) == 0;
}

// The program has exited (its descriptor said so): collect what is left of
// its standard error without waiting for the pipe's end, which a child of
// its own may hold open, and log the run.  What it left running in its
// process group is sent SIGTERM (SIGKILL after the grace) and keeps the
// run's place among the NOTIFY_MAX_RUNNING until it is gone.
void reap(run &r)
{
    int status = 0;
    pid_t got;
    do
        got = waitpid(r.pid, &status, 0);
    while (got < 0 && errno == EINTR);
    if (r.err_fd >= 0) {
        drain_err(r);
        if (r.err_fd >= 0)
            close(r.err_fd);
        r.err_fd = -1;
    }
    close(r.pidfd);
    r.pidfd = -1;
    log_end(r, status);
    r.active = group_alive(r);
    if (!r.active)
        return;
    r.lingering = true;
    if (r.overran)
        return; // its group is being ended already
    signal_group(r, SIGTERM);
    r.kill_at = status_clock_ms() + clock_limits.grace_ms;
}

// Once what a finished program left running is gone, its place is free.
void check_lingering(run &r)
{
    if (group_alive(r))
        return;
    r.active = false;
    if (r.overran)
        return; // its log line said how the group was ended
    note(LOG_WARNING, "notify %s for %s: ended what it left running in its process group", r.event, r.host);
}

bool spawn_actions(posix_spawn_file_actions_t *actions, posix_spawnattr_t *attr, int err_write)
{
    if (posix_spawn_file_actions_init(actions) != 0)
        return false;
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions, err_write, 2);
    if (posix_spawnattr_init(attr) != 0) {
        posix_spawn_file_actions_destroy(actions);
        return false;
    }
    // Its own process group, no signal blocked, and the signals the
    // recorder ignores or handles back at their defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setpgroup(attr, 0);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &defaults);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return true;
}

// Tells the polling thread that the program of the stored transition id
// started, so it marks it: after a restart it is not told again.  A list
// full of ids not taken yet loses the oldest.
void note_started(long long id)
{
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        if (started_count == STARTED_MAX) {
            std::memmove(started_ids, started_ids + 1, (STARTED_MAX - 1) * sizeof started_ids[0]);
            --started_count;
        }
        started_ids[started_count++] = id;
    }
    uint64_t one = 1;
    ssize_t ignored = write(started_fd, &one, sizeof one);
    (void)ignored;
}

// Starts the program for n in slot r; a start that fails is logged.
void start_run(run &r, const notification &n)
{
    char env_buf[ENV_BUFFER_SIZE];
    char *envp[ENV_ENTRIES];
    int pipe_fds[2];
    if (notify_environment(&n, env_buf, sizeof env_buf, envp, std::size(envp)) < 0) {
        note(LOG_ERR, "notify %s for %s: cannot prepare the run: the details do not fit the environment", n.event,
             n.host);
        return;
    }
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        note(LOG_ERR, "notify %s for %s: cannot prepare the run: %s", n.event, n.host, std::strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    char event[sizeof n.event];
    copy_cut(event, sizeof event, n.event);
    char *argv[] = {program_path, event, nullptr};
    pid_t pid = -1;
    bool prepared = spawn_actions(&actions, &attr, pipe_fds[1]);
    int rc = prepared ? posix_spawn(&pid, program_path, &actions, &attr, argv, envp) : ENOMEM;
    if (prepared) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    close(pipe_fds[1]);
    int pidfd = rc == 0 ? open_pidfd(pid) : -1;
    if (rc == 0 && pidfd < 0) {
        rc = errno;
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (rc != 0) {
        close(pipe_fds[0]);
        note(LOG_ERR, "notify %s for %s: cannot run %s: %s", n.event, n.host, program_path, std::strerror(rc));
        return;
    }
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    r = run{};
    r.active = true;
    r.pid = pid;
    r.pidfd = pidfd;
    r.err_fd = pipe_fds[0];
    r.term_at = status_clock_ms() + clock_limits.kill_after_ms;
    r.kill_at = LLONG_MAX;
    copy_cut(r.event, sizeof r.event, n.event);
    copy_cut(r.host, sizeof r.host, n.host);
    if (n.id != 0)
        note_started(n.id);
}

// --- The runner thread -----------------------------------------------------

int active_count()
{
    int count = 0;
    for (const run &r : runs)
        count += r.active ? 1 : 0;
    return count;
}

bool past_deadline(long long now)
{
    std::lock_guard<std::mutex> guard(queue_lock);
    return finishing && now >= finish_deadline;
}

// Takes the oldest queued notification, unless the queue is empty or the
// runner is past its finishing deadline.
bool take_queued(notification *n, long long now)
{
    std::lock_guard<std::mutex> guard(queue_lock);
    if (queue_count == 0 || (finishing && now >= finish_deadline))
        return false;
    *n = queue[queue_head];
    queue_head = (queue_head + 1) % NOTIFY_QUEUE_SIZE;
    --queue_count;
    return true;
}

// Every free slot takes queued notifications until one starts: a program
// that fails to start leaves its slot free for the next, so the queue never
// waits on a slot that is idle.
void start_queued()
{
    for (run &r : runs) {
        notification n;
        while (!r.active) {
            if (!take_queued(&n, status_clock_ms()))
                return;
            start_run(r, n);
        }
    }
}

// Sends what is due: SIGTERM to a program past its time, SIGKILL once its
// grace is over, SIGKILL to every program at the finishing deadline.
void send_due_signals(long long now)
{
    bool deadline = past_deadline(now);
    for (run &r : runs) {
        if (!r.active)
            continue;
        if (r.lingering) {
            if ((deadline && !r.stopped) || (r.kill_at != 0 && now >= r.kill_at)) {
                signal_group(r, SIGKILL);
                r.stopped = r.stopped || deadline;
                r.kill_at = 0;
            }
            check_lingering(r);
            continue;
        }
        if (deadline && !r.stopped) {
            signal_group(r, SIGKILL);
            r.stopped = true;
            r.overran = true;
            r.kill_at = 0; // sent
        } else if (!r.overran && now >= r.term_at) {
            signal_group(r, SIGTERM);
            r.overran = true;
            r.kill_at = now + clock_limits.grace_ms;
        } else if (r.overran && r.kill_at != 0 && now >= r.kill_at) {
            signal_group(r, SIGKILL);
            r.kill_at = 0;
        }
    }
}

// Milliseconds until the next signal is due, -1 when none is.
int next_timeout(long long now)
{
    long long soonest = LLONG_MAX;
    for (const run &r : runs) {
        if (!r.active)
            continue;
        long long at = r.overran || r.lingering ? r.kill_at : r.term_at;
        if (at != 0 && at < soonest)
            soonest = at;
        // Nothing tells when strays end: they are looked for every so often.
        if (r.lingering && now + LINGER_CHECK_MS < soonest)
            soonest = now + LINGER_CHECK_MS;
    }
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        if (finishing && finish_deadline > now && finish_deadline < soonest)
            soonest = finish_deadline;
    }
    if (soonest == LLONG_MAX)
        return -1;
    long long wait = soonest - now;
    return wait <= 0 ? 0 : (wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
}

void wait_and_serve()
{
    pollfd fds[1 + 2 * NOTIFY_MAX_RUNNING];
    run *owner[std::size(fds)] = {};
    nfds_t count = 0;
    fds[count++] = {wake_fd, POLLIN, 0};
    for (run &r : runs) {
        if (!r.active || r.lingering)
            continue;
        owner[count] = &r;
        fds[count++] = {r.pidfd, POLLIN, 0};
        if (r.err_fd >= 0) {
            owner[count] = &r;
            fds[count++] = {r.err_fd, POLLIN, 0};
        }
    }
    int ready = poll(fds, count, next_timeout(status_clock_ms()));
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        uint64_t counter;
        ssize_t ignored = read(wake_fd, &counter, sizeof counter);
        (void)ignored;
    }
    for (nfds_t i = 1; ready > 0 && i < count; ++i) {
        run &r = *owner[i];
        if (!r.active || fds[i].revents == 0)
            continue;
        if (fds[i].fd == r.pidfd)
            reap(r);
        else
            drain_err(r);
    }
    send_due_signals(status_clock_ms());
}

// True once the runner may stop: finishing, nothing running, and nothing
// queued that may still start.  What is left queued past the deadline is
// counted as dropped.
bool finished()
{
    if (active_count() > 0)
        return false;
    long long never_started = 0;
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        if (!finishing)
            return false;
        if (queue_count > 0 && status_clock_ms() < finish_deadline)
            return false;
        never_started = queue_count;
        dropped += queue_count;
        queue_count = 0;
    }
    if (never_started > 0)
        note(LOG_WARNING, "notify: stopping: %lld queued notifications were not run", never_started);
    return true;
}

void runner_loop()
{
    for (;;) {
        start_queued();
        if (finished())
            return;
        wait_and_serve();
    }
}

} // namespace

int notify_check_program(const char *path, char *why, size_t why_size)
{
    struct stat st {};
    if (stat(path, &st) != 0) {
        std::snprintf(why, why_size, "cannot run %s: %s", path, std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::snprintf(why, why_size, "cannot run %s: not a regular file", path);
        return -1;
    }
    if (access(path, X_OK) != 0) {
        std::snprintf(why, why_size, "cannot run %s: %s", path, std::strerror(errno));
        return -1;
    }
    return 0;
}

int notify_environment(const notification *n, char *buf, size_t buf_size, char **entries, size_t max_entries)
{
    char time_text[32], charge[32], runtime[32];
    iso_time(n->time, time_text, sizeof time_text);
    reading_text(n->charge_percent, charge, sizeof charge);
    reading_text(n->runtime_minutes, runtime, sizeof runtime);
    // Only the status words the recorder knows, in their order.
    char status[sizeof n->status];
    ups_flag_words(status_word_flags(n->status), status, sizeof status);
    char host[4 * sizeof n->host], description[4 * sizeof n->description], message[4 * sizeof n->message];
    safe_text(n->host, host, sizeof host);
    safe_text(n->description, description, sizeof description);
    safe_text(n->message, message, sizeof message);
    char late[32] = "";
    if (n->late_seconds > 0)
        std::snprintf(late, sizeof late, "%lld", n->late_seconds);
    const char *pairs[][2] = {
        {"OHMSENTRY_EVENT", n->event},
        {"OHMSENTRY_HOST", host},
        {"OHMSENTRY_DESCRIPTION", description},
        {"OHMSENTRY_TIME", time_text},
        {"OHMSENTRY_STATUS", status},
        {"OHMSENTRY_CHARGE_PERCENT", charge},
        {"OHMSENTRY_RUNTIME_MINUTES", runtime},
        {"OHMSENTRY_MESSAGE", message},
        {"OHMSENTRY_LATE", late}, // only for a notification told late
        {"PATH", NOTIFY_PATH},
    };
    size_t used = 0, count = 0;
    for (const auto &pair : pairs)
        if ((pair[1] != late || late[0] != '\0') &&
            !add_entry(buf, buf_size, &used, entries, &count, max_entries, pair[0], pair[1]))
            return -1;
    entries[count] = nullptr;
    return static_cast<int>(count);
}

int notify_start(const char *program, notify_limits limits, FILE *log, char *why, size_t why_size)
{
    if (running) {
        std::snprintf(why, why_size, "notifications are running already");
        return -1;
    }
    if (std::strlen(program) >= sizeof program_path) {
        std::snprintf(why, why_size, "notify program path too long");
        return -1;
    }
    copy_cut(program_path, sizeof program_path, program);
    clock_limits = limits;
    log_stream = log;
    queue_head = queue_count = 0;
    dropped = 0;
    finishing = false;
    // What a program leaves running comes back to the recorder when the
    // program exits, so the runner can reap it and tell when it is gone.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    started_count = 0;
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    started_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0 || started_fd < 0) {
        std::snprintf(why, why_size, "eventfd: %s", std::strerror(errno));
        for (int *fd : {&wake_fd, &started_fd})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        return -1;
    }
    // The thread inherits this mask: it takes no signal meant for the
    // polling thread.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    runner = std::thread(runner_loop);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    running = true;
    return 0;
}

int notify_submit(const notification *n)
{
    long long drops = 0;
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        if (!running || finishing)
            return -1;
        if (queue_count == NOTIFY_QUEUE_SIZE) {
            drops = ++dropped;
        } else {
            queue[(queue_head + queue_count) % NOTIFY_QUEUE_SIZE] = *n;
            ++queue_count;
        }
    }
    if (drops > 0) {
        note(LOG_WARNING, "notify %s for %s: queue full (%d waiting), not run; %lld dropped so far", n->event,
             n->host, NOTIFY_QUEUE_SIZE, drops);
        return -1;
    }
    wake_runner();
    return 0;
}

void notify_finish(long long deadline_ms)
{
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        if (!running)
            return;
        finishing = true;
        finish_deadline = deadline_ms;
    }
    wake_runner();
    runner.join();
    close(wake_fd);
    wake_fd = -1;
    close(started_fd);
    started_fd = -1;
    std::lock_guard<std::mutex> guard(queue_lock);
    running = false;
}

int notify_started_fd()
{
    return started_fd;
}

int notify_take_started(long long *ids, int max)
{
    std::lock_guard<std::mutex> guard(queue_lock);
    int taken = started_count < max ? started_count : max;
    std::memcpy(ids, started_ids, sizeof ids[0] * static_cast<size_t>(taken));
    std::memmove(started_ids, started_ids + taken, sizeof ids[0] * static_cast<size_t>(started_count - taken));
    started_count -= taken;
    if (started_count == 0 && started_fd >= 0) {
        uint64_t counter;
        ssize_t ignored = read(started_fd, &counter, sizeof counter);
        (void)ignored;
    }
    return taken;
}
