// The recorder's notifications: a program of the administrator's choice,
// run once per transition with the details in its environment.
//
// The runner has a thread of its own, so the polling loop only ever puts a
// notification into a bounded queue and goes on: a notification program
// that hangs, or a burst of transitions across the fleet, never delays a
// poll.  At most NOTIFY_MAX_RUNNING programs run at once; each runs in a
// process group of its own, so the whole group can be ended when it
// overstays (SIGTERM, then SIGKILL after a grace period), and grandchildren
// holding its standard error cannot keep a finished run open.  What a
// program leaves running in its group when it exits is ended the same way
// (SIGTERM at once, SIGKILL after the grace) and holds the run's place
// among the NOTIFY_MAX_RUNNING until it is gone; the recorder is the
// strays' subreaper, so it reaps them.
//
// The program is started directly (posix_spawn, never a shell) with the
// event name as its one argument and an environment of exactly the
// OHMSENTRY_* variables and a fixed PATH: nothing of the recorder's own
// environment reaches it, so a program behaves the same under the service
// manager, started by hand and in a test, and whatever secrets the
// recorder's environment may hold stay there.  Its standard input and
// output are /dev/null; its standard error is read through a pipe, the
// first NOTIFY_STDERR_MAX bytes kept for the log line of the run.
//
// Every line the runner writes goes to the log stream given to
// notify_start, one fprintf per line, so lines of the two threads never
// mix.  One runner per process.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr int NOTIFY_MAX_RUNNING = 4;
inline constexpr int NOTIFY_QUEUE_SIZE = 64;
// How long a program may run before it is sent SIGTERM, and how much longer
// before SIGKILL follows.
inline constexpr int NOTIFY_KILL_AFTER_MS = 30000;
inline constexpr int NOTIFY_KILL_GRACE_MS = 5000;
// Standard error kept per run; the rest is read and discarded, so the
// program never blocks on a full pipe.
inline constexpr size_t NOTIFY_STDERR_MAX = 512;
// The PATH a notification program gets: the usual system directories,
// sbin included, where sendmail lives.
inline constexpr char NOTIFY_PATH[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// One transition as the notification program sees it.
struct notification {
    char event[16];          // "onbatt", "online", ...: the one argument
    char host[256];
    char description[256];   // from hosts.conf, may be empty
    long long time;          // UTC seconds
    char status[128];        // the status words at that moment
    double charge_percent;   // NaN when unknown
    double runtime_minutes;  // NaN when unknown
    char message[320];       // one line for a person
    long long late_seconds;  // above 0: told this late (OHMSENTRY_LATE), after a restart
    long long id;            // the stored transition's, 0 for none; see notify_take_started
};

// The runner's clock limits; the program uses the constants above, tests
// shorter ones.
struct notify_limits {
    int kill_after_ms = NOTIFY_KILL_AFTER_MS;
    int grace_ms = NOTIFY_KILL_GRACE_MS;
};

// 0 when path names a regular file this process may execute, else -1 with
// the reason in why.
int notify_check_program(const char *path, char *why, size_t why_size);

// Starts the runner thread for program.  Returns 0, or -1 (why says why)
// when the thread cannot be started.  The thread takes no signals (every
// signal is blocked in it), so SIGTERM and SIGINT stay with the caller's
// own handling; exits of the programs are watched through process
// descriptors, not SIGCHLD.
int notify_start(const char *program, notify_limits limits, FILE *log, char *why, size_t why_size);

// Queues one notification and returns at once: 0, or -1 when the queue is
// full (the drop is counted and logged) or the runner is not started.
int notify_submit(const notification *n);

// Ends the runner: queued notifications still start, four at a time, until
// deadline_ms on the monotonic clock (status_clock_ms); at the deadline the
// programs still running are killed and what never started is counted as
// dropped.  Returns when every program has been reaped.
void notify_finish(long long deadline_ms);

// A descriptor that is readable while notifications with an id have had
// their program started since notify_take_started last emptied the list;
// -1 when the runner is not started.
int notify_started_fd();

// Takes the ids of up to max of those notifications, oldest first, and
// returns how many it took.
int notify_take_started(long long *ids, int max);

// The environment entries of n ("OHMSENTRY_EVENT=onbatt", ..., "PATH=...")
// written into buf, each terminated, with pointers to them in entries
// followed by a null pointer.  Returns the number of entries, or -1 when
// buf or entries is too small.
int notify_environment(const notification *n, char *buf, size_t buf_size, char **entries,
                       size_t max_entries);
