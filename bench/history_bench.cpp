// The history store driven with a synthetic clock:
//
//   SteadyStateSize  the database of 8 UPSes after 400 days of the recorder
//                    with its defaults, per UPS (target: at most 10 MB);
//   Cycle64          the CPU of one recorder cycle of 64 hosts beyond the
//                    fetch: their samples, reports, transitions and event
//                    lines, the commit, the roll-ups and pruning (at most
//                    5 ms), on a database already holding 400 days of 64
//                    hosts;
//   Chart            one host's chart of 1 h, 24 h, 7 d and 30 d on that
//                    database, on an open handle and with the open a page
//                    pays (30 d: at most 3000 rows read and 20 ms);
//   EventLogMatch    one host's fetched event log of N lines (8,000 at most:
//                    the shortest lines of a 16 KiB reply) matched against
//                    the N stored and its new half stored, in a transaction
//                    rolled back each time; the lines repeat, the worst case
//                    of the matching, and the fitted complexity must be
//                    O(N), the cost per line flat from 1,000 to 8,000;
//   ChartAsWebServer the 30-day chart with its open as the web server's user
//                    pays it: a process that may write neither the
//                    directory nor the -shm file (as root, it runs as
//                    nobody), while the recorder writes cycles.
//
// Run it from a Release build, as root or not (it takes a few minutes,
// most of it the 400 days; --benchmark_filter='Cycle|Chart' leaves them
// out):
//   build/bench/history_bench [--benchmark_filter=...]
// The databases are made under $TMPDIR (or /tmp) and removed afterwards.
#include "history_store.h"
#include "recorder_cycle.h"
#include "status_core.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long long DAY = 86400;
// A midnight: every bucket starts on it.
constexpr long long START = 20000 * DAY;
constexpr int INTERVAL = 10;
constexpr int FLEET = 64;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return std::remove(path);
}

// A scratch directory for the run's databases.
class scratch {
public:
    scratch()
    {
        const char *tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/history-bench-XXXXXX";
        if (mkdtemp(path_.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        // Readers of another user come in.
        chmod(path_.c_str(), 0755);
    }
    ~scratch() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A small deterministic generator, so every run sees the same readings.
struct lcg {
    unsigned long long state;
    double next() // in [0, 1)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

// A fleet of hosts whose reports the cycles hand to the recorder.  Each
// host goes on battery for 10 minutes once a week (at its own hour) and its
// daemon logs a line every 6 hours; its log is fetched once a minute, a
// window of its newest 20 lines.
class fleet {
public:
    explicit fleet(int count) : hosts_(static_cast<size_t>(count)), reports_(static_cast<size_t>(count)),
                                logs_(static_cast<size_t>(count)), log_pointers_(static_cast<size_t>(count))
    {
        for (int i = 0; i < count; ++i) {
            std::snprintf(hosts_[static_cast<size_t>(i)].host, sizeof hosts_[0].host, "127.0.3.%d", i + 1);
            std::snprintf(hosts_[static_cast<size_t>(i)].description, sizeof hosts_[0].description, "Rack %d", i + 1);
        }
    }

    // The reports of the cycle at time t.
    void poll(long long t)
    {
        for (size_t i = 0; i < hosts_.size(); ++i) {
            status_report &r = reports_[i];
            status_report_init(&r, hosts_[i].host);
            long long into = (t - START) % (7 * DAY) - static_cast<long long>(i) * 3600;
            bool on_battery = into >= 0 && into < 600;
            double load = 20 + 15 * random_.next(), charge = on_battery ? 100 - static_cast<double>(into) / 10 : 100;
            r.len = std::snprintf(
                r.text, sizeof r.text,
                "DATE     : 2026-11-03 14:22:07 +0100\nHOSTNAME : fileserver\nRELEASE  : 1.4.2\n"
                "UPSNAME  : rack-ups\nCABLE    : USB Cable\nMODEL    : SentryPower 1500\n"
                "UPSMODEL : SentryPower 1500 RM 2U\nSTATUS   : %s\nLINEV    : %.1f Volts\n"
                "LOADPCT  : %.1f Percent\nBCHARGE  : %.1f Percent\nTIMELEFT : %.1f Minutes\n"
                "MBATTCHG : 10 Percent\nMINTIMEL : 5 Minutes\nMINLINEV : 224.6 Volts\nMAXLINEV : 232.1 Volts\n"
                "OUTPUTV  : %.1f Volts\nSENSE    : High\nDLOWBATT : 2 Minutes\nLOTRANS  : 196.0 Volts\n"
                "HITRANS  : 253.0 Volts\nRETPCT   : 15.0 Percent\nITEMP    : %.1f C\nLINEFREQ : %.1f Hz\n"
                "BATTV    : %.1f Volts\nNOMBATTV : 24.0 Volts\nTONBATT  : %lld Seconds\nSELFTEST : NO\n"
                "SERIALNO : SP1523047731\nBATTDATE : 2024-03-18\nFIRMWARE : 3.14.2 (ID18)\n",
                on_battery ? "ONBATT" : "ONLINE", on_battery ? 0.0 : 225 + 10 * random_.next(), load, charge,
                charge * 0.4 * (40 - load) / 20, 229 + 2 * random_.next(), 28 + 3 * random_.next(),
                on_battery ? 0.0 : 49.9 + 0.2 * random_.next(), 27 + random_.next(), on_battery ? into : 0);
            if ((t / INTERVAL) % 6 == 0)
                fill_log(i, t);
            log_pointers_[i] = (t / INTERVAL) % 6 == 0 ? &logs_[i] : nullptr;
        }
    }

    const host_entry *hosts() const { return hosts_.data(); }
    const status_report *reports() const { return reports_.data(); }
    const status_report *const *logs() const { return log_pointers_.data(); }
    int count() const { return static_cast<int>(hosts_.size()); }

private:
    void fill_log(size_t i, long long t)
    {
        status_report &log = logs_[i];
        status_report_init(&log, hosts_[i].host);
        long long newest = (t - START) / (6 * 3600);
        int used = 0;
        for (long long n = newest - 19; n <= newest; ++n)
            used += std::snprintf(log.text + used, sizeof log.text - static_cast<size_t>(used),
                                  "2026-11-01 17:42:55 +0100  Event %lld of rack %zu: power failure, running on "
                                  "battery\n",
                                  n, i + 1);
        log.len = used;
    }

    std::vector<host_entry> hosts_;
    std::vector<status_report> reports_;
    std::vector<status_report> logs_;
    std::vector<const status_report *> log_pointers_;
    lcg random_{42};
};

void write_cycle(fleet &f, long long t, int interval)
{
    f.poll(t);
    recorder_event events[16];
    int count = 0;
    char why[512];
    if (recorder_write_cycle(f.hosts(), f.count(), f.reports(), f.logs(), t, interval, 0, events,
                             static_cast<int>(std::size(events)), &count, why, sizeof why) != RECORDER_CYCLE_WRITTEN) {
        std::fprintf(stderr, "history_bench: %s\n", why);
        std::exit(1);
    }
}

void open_recorder(const std::string &path)
{
    char why[512];
    if (recorder_open(path.c_str(), why, sizeof why) != 0) {
        std::fprintf(stderr, "history_bench: %s\n", why);
        std::exit(1);
    }
}

long long file_size(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Bytes of each table and its indexes, from SQLite's dbstat.
void print_tables(const std::string &path, int hosts)
{
    sqlite3 *conn = nullptr;
    sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(conn,
                           "SELECT coalesce(m.tbl_name, d.name), sum(d.pgsize), count(*) FROM dbstat d"
                           " LEFT JOIN sqlite_schema m ON m.name = d.name GROUP BY 1 ORDER BY 2 DESC",
                           -1, &s, nullptr) == SQLITE_OK) {
        std::printf("%-14s %12s %8s %14s\n", "table", "bytes", "pages", "bytes per UPS");
        while (sqlite3_step(s) == SQLITE_ROW)
            std::printf("%-14s %12lld %8d %14.0f\n", reinterpret_cast<const char *>(sqlite3_column_text(s, 0)),
                        sqlite3_column_int64(s, 1), sqlite3_column_int(s, 2),
                        static_cast<double>(sqlite3_column_int64(s, 1)) / hosts);
    }
    sqlite3_finalize(s);
    sqlite3_close(conn);
}

// 400 days of 8 hosts.  The 386 days before the last 14 run at one cycle
// every 15 minutes: of those days only the 15-minute roll-ups are kept, and
// a roll-up row is the same whatever number of samples it was made of.
// The last 14 days run at the default 10 s, so that the samples (48 h) and
// the minute roll-ups (14 days) are what 10 s polls leave.
void SteadyStateSize(benchmark::State &state)
{
    constexpr int HOSTS = 8;
    for (auto _ : state) {
        scratch dir;
        const std::string path = dir.file("history.db");
        open_recorder(path);
        fleet f(HOSTS);
        const long long dense = START + (HISTORY_RETENTION_DAYS - 14) * DAY;
        const long long end = START + HISTORY_RETENTION_DAYS * DAY;
        for (long long t = START; t < dense; t += 900)
            write_cycle(f, t, 900);
        for (long long t = dense; t < end; t += INTERVAL)
            write_cycle(f, t, INTERVAL);
        recorder_close();
        long long db = file_size(path), wal = file_size(path + "-wal");
        print_tables(path, HOSTS);
        std::printf("database %lld bytes (%.2f MB per UPS), -wal %lld bytes (shared by all)\n", db,
                    static_cast<double>(db) / HOSTS / 1e6, wal);
        state.counters["MB_per_UPS"] = static_cast<double>(db) / HOSTS / 1e6;
        state.counters["wal_MB"] = static_cast<double>(wal) / 1e6;
    }
}
BENCHMARK(SteadyStateSize)->Iterations(1)->Unit(benchmark::kSecond);

// Runs sql with ?1 .. ?3 bound to the given numbers.
void exec_bound(sqlite3 *conn, const char *sql, long long a, long long b, long long c)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &s, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "history_bench: %s\n", sqlite3_errmsg(conn));
        std::exit(1);
    }
    sqlite3_bind_int64(s, 1, a);
    sqlite3_bind_int64(s, 2, b);
    sqlite3_bind_int64(s, 3, c);
    if (sqlite3_step(s) != SQLITE_DONE) {
        std::fprintf(stderr, "history_bench: %s\n", sqlite3_errmsg(conn));
        std::exit(1);
    }
    sqlite3_finalize(s);
}

// Rows from ?2 to before ?3, one each ?1 seconds, of host ?4 (bound by
// the caller's loop through the text).
#define TIMES "WITH RECURSIVE t(x) AS (SELECT ?2 UNION ALL SELECT x + ?1 FROM t WHERE x + ?1 < ?3) "
#define ROLL_UP_VALUES                                                                                       \
    " SELECT %d, x, 2000, 2700, 3500, 10000, 10000, 10000, 3500, 4000, 4500, 22800, 23000, 23200, 0, ?1"   \
    " FROM t"

// A database as 400 days of the recorder leave it for the whole fleet,
// made in bulk: the cycles run on it are then as deep into their tables as
// they will ever be.
void fill_fleet_database(const std::string &path, long long end)
{
    open_recorder(path);
    recorder_close();
    sqlite3 *conn = nullptr;
    sqlite3_open(path.c_str(), &conn);
    sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
    for (int h = 1; h <= FLEET; ++h) {
        char sql[1024];
        std::snprintf(sql, sizeof sql, "INSERT INTO hosts (id, name, flags, last_good) VALUES (%d, '127.0.3.%d', 8, ?1)",
                      h, h);
        exec_bound(conn, sql, end - INTERVAL, 0, 0);
        std::snprintf(sql, sizeof sql,
                      TIMES "INSERT INTO samples SELECT %d, x, ?1, NULL, 8, 2000 + abs(random() %% 1500), 10000,"
                            " 4000, 2730, 22500 + abs(random() %% 1000), 23000, 2920, 5000, 0 FROM t",
                      h);
        exec_bound(conn, sql, INTERVAL, end - HISTORY_SAMPLE_SECONDS, end);
        std::snprintf(sql, sizeof sql, TIMES "INSERT INTO minutes" ROLL_UP_VALUES, h);
        exec_bound(conn, sql, 60, end - HISTORY_MINUTE_SECONDS, end);
        std::snprintf(sql, sizeof sql, TIMES "INSERT INTO quarters" ROLL_UP_VALUES, h);
        exec_bound(conn, sql, 900, end - HISTORY_RETENTION_DAYS * DAY, end);
    }
    exec_bound(conn, "INSERT INTO recorder VALUES (1, ?1, ?2, ?3, ?3)", INTERVAL, end - INTERVAL, end);
    sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(conn);
}

struct fleet_database {
    scratch dir;
    std::string path = dir.file("fleet.db");
    long long end = START + HISTORY_RETENTION_DAYS * DAY;
    fleet_database() { fill_fleet_database(path, end); }
};

fleet_database &shared_fleet_database()
{
    static fleet_database db;
    return db;
}

void Cycle64(benchmark::State &state)
{
    fleet_database &db = shared_fleet_database();
    open_recorder(db.path);
    fleet f(FLEET);
    long long t = db.end;
    for (auto _ : state) {
        state.PauseTiming();
        f.poll(t);
        state.ResumeTiming();
        recorder_event events[128];
        int count = 0;
        char why[512];
        if (recorder_write_cycle(f.hosts(), f.count(), f.reports(), f.logs(), t, INTERVAL, 0, events,
                                 static_cast<int>(std::size(events)), &count, why, sizeof why) !=
            RECORDER_CYCLE_WRITTEN)
            state.SkipWithError(why);
        t += INTERVAL;
    }
    recorder_close();
    db.end = t;
}
// A minute's worth of cycles at a time, so each run has its roll-ups and
// pruning in the same share as the recorder's.
BENCHMARK(Cycle64)->Iterations(600)->Repetitions(3)->Unit(benchmark::kMillisecond);

void chart_query(benchmark::State &state, bool open_each_time)
{
    fleet_database &db = shared_fleet_database();
    const long long range = state.range(0);
    history_db *reader = nullptr;
    char why[512];
    if (!open_each_time && history_open(db.path.c_str(), HISTORY_READ, &reader, why, sizeof why) != HISTORY_OK) {
        state.SkipWithError(why);
        return;
    }
    static history_point points[HISTORY_CHART_MAX];
    history_chart chart{};
    for (auto _ : state) {
        if (open_each_time && history_open(db.path.c_str(), HISTORY_READ, &reader, why, sizeof why) != HISTORY_OK) {
            state.SkipWithError(why);
            return;
        }
        if (history_chart_points(reader, "127.0.3.7", db.end - range, db.end, points, HISTORY_CHART_MAX, &chart) !=
            HISTORY_OK)
            state.SkipWithError(history_error(reader));
        if (open_each_time) {
            history_close(reader);
            reader = nullptr;
        }
    }
    history_close(reader);
    state.counters["rows_read"] = chart.rows_read;
    state.counters["points"] = chart.count;
    state.counters["step_s"] = chart.step_seconds;
}

void Chart(benchmark::State &state)
{
    chart_query(state, false);
}
void ChartWithOpen(benchmark::State &state)
{
    chart_query(state, true);
}
// n lines: the first `same` of them "a", the rest "b".
std::string repeated_lines(long long n, long long same)
{
    std::string log;
    for (long long i = 0; i < n; ++i)
        log += i < same ? "a\n" : "b\n";
    return log;
}

void EventLogMatch(benchmark::State &state)
{
    const long long n = state.range(0);
    scratch dir;
    history_db *db = nullptr;
    char why[512];
    if (history_open(dir.file("events.db").c_str(), HISTORY_WRITE, &db, why, sizeof why) != HISTORY_OK) {
        state.SkipWithError(why);
        return;
    }
    // Stored: n lines "a".  Fetched: the daemon's window moved on by half,
    // so its first half is the stored tail and its second half is new.
    const std::string stored = repeated_lines(n, n), fetched = repeated_lines(n, n / 2);
    history_host_state host{};
    int added = 0;
    if (history_begin(db) != HISTORY_OK || history_load_host_state(db, "127.0.3.1", &host) != HISTORY_OK ||
        history_put_event_lines(db, host.id, START, stored.c_str(), 0, &added) != HISTORY_OK ||
        history_commit(db) != HISTORY_OK) {
        state.SkipWithError(history_error(db));
        history_close(db);
        return;
    }
    for (auto _ : state) {
        if (history_begin(db) != HISTORY_OK ||
            history_put_event_lines(db, host.id, START + 60, fetched.c_str(), 0, &added) != HISTORY_OK) {
            state.SkipWithError(history_error(db));
            break;
        }
        history_rollback(db);
    }
    history_close(db);
    state.counters["added"] = added;
    state.SetComplexityN(n);
}
BENCHMARK(EventLogMatch)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Complexity()->Unit(benchmark::kMillisecond);

BENCHMARK(Chart)->Arg(3600)->Arg(DAY)->Arg(7 * DAY)->Arg(30 * DAY)->Unit(benchmark::kMillisecond);
BENCHMARK(ChartWithOpen)->Arg(30 * DAY)->Unit(benchmark::kMillisecond);

// Becomes a user that may write none of the files (nobody), or, not being
// root, makes the -shm file one this user may not write.
bool become_web_server(const std::string &path)
{
    if (geteuid() != 0)
        return chmod((path + "-shm").c_str(), 0444) == 0;
    const passwd *nobody = getpwnam("nobody");
    return nobody != nullptr && setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 &&
           setuid(nobody->pw_uid) == 0;
}

// The median of runs opens, 30-day charts and closes in a child process
// of the web server's user, in seconds; negative when they failed.
double median_as_web_server(const std::string &path, long long end, int runs)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        double median = -1;
        if (become_web_server(path)) {
            std::vector<double> seconds;
            static history_point points[HISTORY_CHART_MAX];
            for (int i = 0; i < runs; ++i) {
                long long start = status_clock_us();
                history_db *reader = nullptr;
                history_chart chart{};
                char why[512];
                if (history_open(path.c_str(), HISTORY_READ, &reader, why, sizeof why) != HISTORY_OK ||
                    history_chart_points(reader, "127.0.3.7", end - 30 * DAY, end, points, HISTORY_CHART_MAX,
                                         &chart) != HISTORY_OK)
                    std::fprintf(stderr, "history_bench: %s\n", reader != nullptr ? history_error(reader) : why);
                history_close(reader);
                seconds.push_back(static_cast<double>(status_clock_us() - start) / 1e6);
            }
            std::sort(seconds.begin(), seconds.end());
            median = seconds[seconds.size() / 2];
        }
        ssize_t written = write(fds[1], &median, sizeof median);
        _exit(written == sizeof median ? 0 : 1);
    }
    close(fds[1]);
    double median = -1;
    if (read(fds[0], &median, sizeof median) != sizeof median)
        median = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    chmod((path + "-shm").c_str(), 0644);
    return median;
}

// After each of 10 cycles (about one checkpoint's worth: the -wal file a
// reader must read grows from none to its largest), the median of 20
// charts; the benchmark's time is the median of those, the largest is
// given beside it.
void ChartAsWebServer(benchmark::State &state)
{
    fleet_database &db = shared_fleet_database();
    open_recorder(db.path);
    fleet f(FLEET);
    for (auto _ : state) {
        std::vector<double> medians;
        long long wal_largest = 0;
        for (int i = 0; i < 10; ++i) {
            write_cycle(f, db.end, INTERVAL);
            db.end += INTERVAL;
            wal_largest = std::max(wal_largest, file_size(db.path + "-wal"));
            double median = median_as_web_server(db.path, db.end, 20);
            if (median < 0) {
                state.SkipWithError("the reader of another user failed");
                break;
            }
            medians.push_back(median);
        }
        if (medians.empty())
            break;
        std::sort(medians.begin(), medians.end());
        state.SetIterationTime(medians[medians.size() / 2]);
        state.counters["largest_ms"] = medians.back() * 1000;
        state.counters["wal_MB"] = static_cast<double>(wal_largest) / 1e6;
    }
    recorder_close();
}
BENCHMARK(ChartAsWebServer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
