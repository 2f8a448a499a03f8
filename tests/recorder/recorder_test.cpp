// ohmsentry-recorder end to end: the built program against scripted status
// services and the simulator, its database read back with the store's
// read side (and SQLite itself where the read side has no query).  Every
// wait is bounded; none of the checks is of how long something took.
#include "cgi_run.h"
#include "db_query.h"
#include "file_text.h"
#include "history_store.h"
#include "status_core.h"
#include "temp_dir.h"
#include "test_peer.h"
#include "test_process.h"
#include "test_simulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <random>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace {

const std::string RECORDER = OHMSENTRY_RECORDER;
const std::string SAMPLE_DIR = OHMSENTRY_SAMPLE_DIR;

std::string sample(const std::string &name)
{
    return file_text(SAMPLE_DIR + "/" + name);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A new database file made by SQLite itself from sql: another program's.
void make_database(const std::string &db_path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

long long count_of(const std::string &db_path, const std::string &table)
{
    std::vector<std::string> rows = query(db_path, "SELECT count(*) FROM " + table);
    return rows.size() == 1 && rows[0][0] != '<' ? std::stoll(rows[0]) : -1;
}

std::string iso_time(long long seconds)
{
    time_t t = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A test's own folder with hosts.conf and the database's place.
class Recorder : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path(); // mode 0755: the reader of another user must reach the database
        db_ = dir_ + "/history.db";
        log_ = dir_ + "/recorder.log";
    }
    void TearDown() override
    {
        end_simulator();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!mounted_.empty())
            umount2(mounted_.c_str(), MNT_DETACH);
    }
    void hosts(const std::vector<std::string> &lines)
    {
        std::ofstream out(dir_ + "/hosts.conf");
        for (const std::string &line : lines)
            out << "MONITOR " << line << "\n";
    }
    std::vector<std::string> args(std::vector<std::string> extra) const
    {
        std::vector<std::string> all = {RECORDER, "--confdir", dir_, "--database", db_};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    // Runs the recorder to its end; its exit status.
    int run(std::vector<std::string> extra)
    {
        return wait_exit(spawn_logging(args(std::move(extra)), log_));
    }
    void start(std::vector<std::string> extra)
    {
        pid_ = spawn_logging(args(std::move(extra)), log_);
        ASSERT_GT(pid_, 0);
    }
    int stop(int sig = SIGTERM)
    {
        kill(pid_, sig);
        int status = wait_exit(pid_);
        pid_ = -1;
        return status;
    }
    std::string log() const { return file_text(log_); }
    bool logged(const std::string &line) const
    {
        std::vector<std::string> lines = lines_of(log());
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string script(const std::string &name, const std::string &body)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }
    // The simulator with these --address arguments, running until the test ends.
    void simulate(const std::vector<std::string> &addresses)
    {
        simulator_ = std::make_unique<test_simulator>(addresses);
    }
    void end_simulator() { simulator_.reset(); }

    temp_dir scratch_; // removed after TearDown, with what the test left there
    std::string dir_, db_, log_;
    std::string mounted_; // a file system the test mounted, unmounted at its end
    pid_t pid_ = -1;
    std::unique_ptr<test_simulator> simulator_;
};

// The store's read side on the test's database.
struct reader {
    history_db *db = nullptr;
    explicit reader(const std::string &path)
    {
        char why[HISTORY_ERROR_SIZE];
        EXPECT_EQ(history_open(path.c_str(), HISTORY_READ, &db, why, sizeof why), HISTORY_OK) << why;
    }
    ~reader() { history_close(db); }
    std::vector<history_outage> outages(const char *host)
    {
        history_outage list[16];
        int count = 0, total = 0;
        EXPECT_EQ(history_outages(db, host, list, 16, &count, &total), HISTORY_OK);
        return {list, list + count};
    }
    std::string event_lines(const char *host)
    {
        static char text[65536];
        int lines = 0;
        EXPECT_EQ(history_event_lines(db, host, text, sizeof text, &lines), HISTORY_OK);
        return text;
    }
};

// Each host's transitions in order, "name@time".
// in_stored_order: as they were found, whatever the wall clock said then.
std::map<std::string, std::vector<std::string>> transitions(const std::string &db_path, bool with_time = false,
                                                            bool in_stored_order = false)
{
    std::map<std::string, std::vector<std::string>> by_host;
    std::string sql = "SELECT h.name, t.name, t.time FROM transitions t JOIN hosts h ON h.id = t.host ORDER BY ";
    sql += in_stored_order ? "t.id" : "t.time, t.id";
    for (const std::string &row : query(db_path, sql)) {
        std::vector<std::string> cols;
        std::istringstream in(row);
        for (std::string col; std::getline(in, col, '|');)
            cols.push_back(col);
        if (cols.size() == 3)
            by_host[cols[0]].push_back(with_time ? cols[1] + "@" + cols[2] : cols[1]);
        else
            by_host["<bad row>"].push_back(row);
    }
    return by_host;
}

long long time_of(const std::string &name_at_time)
{
    return std::stoll(name_at_time.substr(name_at_time.find('@') + 1));
}

// Five scripted daemons, one cycle a second: a UPS that goes on battery,
// low and back on line; one already on battery whose daemon then goes
// silent; one that stays on battery; one whose daemon loses its UPS; one
// that answers with an error twice, then comes back.  The transitions and
// outages are exactly those, each logged on one line and run through
// --notify once; the daemon's event log is stored once.
TEST_F(Recorder, TransitionsOutagesAndNotificationsOfAScriptedFleet)
{
    const std::string online = sample("status.txt"), onbatt = sample("onbatt.txt"), lowbatt = sample("lowbatt.txt"),
                      commlost = sample("commlost.txt"), events = sample("events.txt");
    const std::string refused = "ERR ACCESS-DENIED\n";
    // Connection i plays script i, the last one repeating: the first cycle
    // asks for the report and then the event log, later cycles (fewer than
    // 30 at one a second) only for the report.
    test_peer line(std::vector<peer_script>{serve_text(online), serve_text(events), serve_text(onbatt),
                                            serve_text(lowbatt), serve_text(online)});
    test_peer lost(std::vector<peer_script>{serve_text(onbatt), serve_text(events), {read_request(), stall()}});
    test_peer ongoing(std::vector<peer_script>{serve_text(online), serve_text(events), serve_text(onbatt)});
    test_peer comm(std::vector<peer_script>{serve_text(online), serve_text(events), serve_text(commlost)});
    test_peer refuses(std::vector<peer_script>{serve_text(online), serve_text(events), serve_text(refused),
                                               serve_text(refused), serve_text(online)});
    const std::string line_host = line.address(), lost_host = lost.address(), ongoing_host = ongoing.address(),
                      comm_host = comm.address(), refuses_host = refuses.address();
    hosts({line_host + " \"Server room\"", lost_host + " \"Lab\"", ongoing_host + " \"Office\"",
           comm_host + " \"Attic\"", refuses_host + " \"Cellar\""});
    std::string notified = dir_ + "/notified";
    std::string program = script("record", "printf '%s|%s|%s|%s|%s|%s\\n' \"$1\" \"$OHMSENTRY_HOST\" "
                                           "\"$OHMSENTRY_TIME\" \"$OHMSENTRY_STATUS\" \"$OHMSENTRY_CHARGE_PERCENT\" "
                                           "\"$OHMSENTRY_RUNTIME_MINUTES\" >>'" + notified + "'\n");
    start({"--interval", "1", "--notify", program});
    // Every script played, and its last one twice more.
    ASSERT_TRUE(wait_for([&] {
        return line.connections() >= 7 && lost.connections() >= 5 && ongoing.connections() >= 5 &&
               comm.connections() >= 5 && refuses.connections() >= 7;
    })) << log();
    EXPECT_EQ(stop(), 0);

    std::map<std::string, std::vector<std::string>> expected = {
        {line_host, {"onbatt", "lowbatt", "online"}},
        {lost_host, {"onbatt", "unreachable"}},
        {ongoing_host, {"onbatt"}},
        {comm_host, {"commlost"}},
        {refuses_host, {"unreachable", "reachable"}},
    };
    ASSERT_EQ(transitions(db_), expected) << log();

    std::map<std::string, std::vector<std::string>> timed = transitions(db_, true);
    reader r(db_);
    struct {
        std::string host;
        long long start, end;
        const char *ended;
        double charge, runtime;
    } outages[] = {
        // From on battery to back on line, the lowest readings of low battery.
        {line_host, time_of(timed[line_host][0]), time_of(timed[line_host][2]), "line", 9.0, 3.4},
        // On battery at its first poll; lost, ending at that last good poll.
        {lost_host, time_of(timed[lost_host][0]), time_of(timed[lost_host][0]), "lost", 84.0, 31.2},
        {ongoing_host, time_of(timed[ongoing_host][0]), 0, "ongoing", 84.0, 31.2},
    };
    for (const auto &o : outages) {
        SCOPED_TRACE(o.host);
        std::vector<history_outage> got = r.outages(o.host.c_str());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].start, o.start);
        EXPECT_EQ(got[0].end, o.end);
        EXPECT_STREQ(got[0].ended, o.ended);
        EXPECT_DOUBLE_EQ(got[0].lowest_charge_percent, o.charge);
        EXPECT_DOUBLE_EQ(got[0].lowest_runtime_minutes, o.runtime);
    }
    for (const std::string &host : {comm_host, refuses_host})
        EXPECT_TRUE(r.outages(host.c_str()).empty()) << host;
    for (const std::string &host : {line_host, lost_host, ongoing_host, comm_host, refuses_host})
        EXPECT_EQ(r.event_lines(host.c_str()), events) << host;

    // One notification per transition, with its time and readings.
    std::vector<std::string> runs = lines_of(file_text(notified));
    std::sort(runs.begin(), runs.end());
    std::vector<std::string> want;
    for (const std::string &row :
         query(db_, "SELECT t.name, h.name, t.time FROM transitions t JOIN hosts h ON h.id = t.host")) {
        std::string name = row.substr(0, row.find('|'));
        std::string rest = row.substr(row.find('|') + 1);
        std::string host = rest.substr(0, rest.find('|'));
        std::string prefix = name + "|" + host + "|" + iso_time(std::stoll(rest.substr(rest.find('|') + 1))) + "|";
        want.push_back(prefix);
    }
    std::sort(want.begin(), want.end());
    ASSERT_EQ(runs.size(), want.size()) << file_text(notified);
    for (size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(runs[i].substr(0, want[i].size()), want[i]);
    EXPECT_NE(std::find(runs.begin(), runs.end(),
                        "lowbatt|" + line_host + "|" + iso_time(time_of(timed[line_host][1])) + "|ONBATT LOWBATT|9|3.4"),
              runs.end())
        << file_text(notified);

    // One log line per transition, and each failure once, when it begins.
    std::vector<std::string> lines = lines_of(log());
    long long transition_lines = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
        for (const char *name : {"onbatt", "lowbatt", "online", "unreachable", "reachable", "commlost"})
            if (l.starts_with(std::string("ohmsentry-recorder: ") + name + ": "))
                return true;
        return false;
    });
    EXPECT_EQ(transition_lines, 9) << log();
    EXPECT_TRUE(logged("ohmsentry-recorder: " + lost_host + ": timed out after 0.5 s waiting for " + lost_host +
                       " port 7000 (no reply)"))
        << log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "ohmsentry-recorder: " + refuses_host + ": the daemon answers ERR ACCESS-DENIED"),
              1)
        << log();
    EXPECT_TRUE(logged("ohmsentry-recorder: " + refuses_host + ": answers again")) << log();
}

// --once writes one cycle and exits 0; the event log fetched by two runs
// is stored once, the second run adding only its new line.
TEST_F(Recorder, OnceStoresEachEventLineOnce)
{
    const std::string events = sample("events.txt");
    const std::string later = events + "2026-11-03 15:40:00 +0100  Self test started\n";
    test_peer daemon(std::vector<peer_script>{serve_text(sample("status.txt")), serve_text(events)});
    hosts({daemon.address()});
    EXPECT_EQ(run({"--once"}), 0) << log();
    daemon.replay({serve_text(sample("status.txt")), serve_text(later)});
    EXPECT_EQ(run({"--once"}), 0) << log();
    reader r(db_);
    EXPECT_EQ(r.event_lines(daemon.address()), later);
    int interval = 0;
    long long last = 0;
    EXPECT_EQ(history_recorder_info(r.db, &interval, &last), 1);
    EXPECT_EQ(interval, 10);
    // Each run stores its own wall time, never one ahead of it; two runs
    // within one second keep that second's first sample.
    EXPECT_LE(last, static_cast<long long>(std::time(nullptr)));
    long long samples = count_of(db_, "samples");
    EXPECT_TRUE(samples == 1 || samples == 2) << samples;
}

// Without a host list ever read the recorder polls 127.0.0.1; a list that
// becomes unreadable leaves it polling the last good one, and it says so,
// and again when the list is back.
TEST_F(Recorder, KeepsTheLastGoodHostList)
{
    EXPECT_EQ(run({"--once"}), 0) << log();
    std::vector<std::string> lines = lines_of(log());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("ohmsentry-recorder: cannot read the host list (")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); polling 127.0.0.1")) << lines[0];
    {
        reader r(db_);
        static history_latest latest;
        EXPECT_EQ(history_host_latest(r.db, "127.0.0.1", &latest), 1);
    }

    std::remove(log_.c_str());
    test_peer daemon(serve_text(sample("status.txt")));
    hosts({daemon.address()});
    start({"--interval", "1"});
    ASSERT_TRUE(wait_for([&] { return daemon.connections() >= 2; })) << log();
    std::string list = dir_ + "/hosts.conf";
    ASSERT_EQ(std::rename(list.c_str(), (list + ".away").c_str()), 0);
    ASSERT_EQ(mkdir(list.c_str(), 0755), 0); // not a regular file
    int seen = daemon.connections();
    ASSERT_TRUE(wait_for([&] { return daemon.connections() >= seen + 2; })) << log();
    rmdir(list.c_str());
    ASSERT_EQ(std::rename((list + ".away").c_str(), list.c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return logged("ohmsentry-recorder: the host list is readable again: 1 host"); }))
        << log();
    EXPECT_EQ(stop(), 0);
    lines = lines_of(log());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].ends_with("); polling the hosts of the last list read")) << log();
}

// Killed at 50 moments of a run (opening, fetching, writing, sleeping), the
// database passes its integrity check and never loses a committed cycle;
// each restart goes on from there: nothing is noticed twice, and the
// event log, fetched again by every run, is stored once.
TEST_F(Recorder, SurvivesSigkillAtAnyMoment)
{
    const std::string cycling = test_address(), back = test_address(), steady = test_address();
    simulate({cycling + ",cycle:online=2,onbatt=1,lowbatt=1", back + ",cycle:onbatt=1,online=1", steady + ",online"});
    hosts({cycling, back, steady});
    // A failure names its seed; OHMSENTRY_TEST_SEED runs those moments again.
    const char *given = std::getenv("OHMSENTRY_TEST_SEED");
    unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::mt19937 random(seed);
    // Most of a run's first 400 ms is opening, fetching and writing.
    std::uniform_int_distribution<int> moment_ms(0, 400);
    SCOPED_TRACE("seed " + std::to_string(seed));
    long long samples = 0;
    for (int i = 0; i < 50; ++i) {
        start({"--interval", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
        ASSERT_EQ(stop(SIGKILL), 128 + SIGKILL);
        if (access(db_.c_str(), F_OK) != 0)
            continue; // killed before it made the file
        ASSERT_EQ(query(db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << "kill " << i;
        long long now = count_of(db_, "samples");
        if (now < 0)
            continue; // killed before the schema was committed
        ASSERT_GE(now, samples) << "kill " << i;
        samples = now;
    }
    // A host has one sample a second: the run after the kills comes in a
    // second of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(run({"--once"}), 0) << log();
    EXPECT_EQ(query(db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_GT(count_of(db_, "samples"), samples);

    // In the order found: the machine's clock may be set back meanwhile.
    std::map<std::string, std::vector<std::string>> seen = transitions(db_, false, true);
    std::map<std::string, std::vector<std::string>> timed = transitions(db_, true, true);
    EXPECT_EQ(seen.count(steady), 0u);
    for (const std::string &host : {cycling, back}) {
        const std::vector<std::string> &names = seen[host];
        EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end())
            << host << " noticed twice: " << testing::PrintToString(timed[host]) << "\n" << log();
    }
    status_report current;
    status_report_init(&current, cycling.c_str());
    ASSERT_EQ(status_fetch(&current, "events", status_deadline_in(2)), STATUS_FETCH_OK);
    reader r(db_);
    std::string stored = r.event_lines(cycling.c_str());
    EXPECT_EQ(std::string(current.text).substr(0, stored.size()), stored);
    EXPECT_GT(stored.size(), sample("events.txt").size()); // the cycle's own lines are in
}

// SIGTERM or SIGINT while a cycle waits for a silent daemon: the recorder
// ends once that cycle is written, with exit status 0.
TEST_F(Recorder, AStopDuringACycleEndsItAfterItsWrite)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        db_ = dir_ + "/" + sigabbrev_np(sig) + ".db";
        test_peer silent(peer_script{read_request(), stall()});
        const std::string host = silent.address();
        hosts({host});
        start({"--interval", "2", "--timeout", "1"});
        ASSERT_TRUE(wait_for([&] { return silent.connections() >= 1; })) << log();
        EXPECT_EQ(stop(sig), 0) << log();
        EXPECT_EQ(query(db_, "SELECT error FROM samples"),
                  std::vector<std::string>{"timed out after 1.0 s waiting for " + host + " port 7000 (no reply)"});
    }
}

// --once whose cycle cannot be written (the database refuses the sample)
// says why and exits 2; the database keeps what it had.
TEST_F(Recorder, OnceExitsTwoWhenItsCycleIsNotWritten)
{
    test_peer daemon(serve_text(sample("status.txt")));
    hosts({daemon.address()});
    ASSERT_EQ(run({"--once"}), 0) << log();
    query(db_, "CREATE TRIGGER refuse BEFORE INSERT ON samples BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::remove(log_.c_str());
    EXPECT_EQ(run({"--once"}), 2);
    EXPECT_TRUE(logged("ohmsentry-recorder: cannot write the cycle (history: cannot store the sample: refused); "
                       "polling goes on"))
        << log();
    EXPECT_EQ(count_of(db_, "samples"), 1);
}

// A database of a newer schema is refused at the start and left as it is.
TEST_F(Recorder, RefusesANewerDatabase)
{
    test_peer daemon(serve_text(sample("status.txt")));
    hosts({daemon.address()});
    ASSERT_EQ(run({"--once"}), 0) << log();
    query(db_, "PRAGMA user_version = 99");
    std::string before = file_text(db_);
    EXPECT_EQ(run({"--once"}), 1);
    EXPECT_NE(log().find("schema version 99"), std::string::npos) << log();
    EXPECT_EQ(file_text(db_), before);
}

// Files at the database's path that are not the recorder's: each refused
// at start with one line naming the path and why, exit 1, the file as it
// was and no -wal or -shm beside it.
TEST_F(Recorder, RefusesFilesThatAreNotItsOwnAsTheyAre)
{
    test_peer daemon(serve_text(sample("status.txt")));
    hosts({daemon.address()});
    const struct {
        const char *name;
        const char *sql; // null: a symbolic link to nothing
        std::string why;
    } cases[] = {
        {"hosts.db", "CREATE TABLE hosts (name TEXT, rack TEXT); PRAGMA user_version = 1;",
         "is not this program's database (schema version 1, but no table event_lines); it is left as it is"},
        {"invoices.db", "CREATE TABLE invoices (number INTEGER, total REAL);",
         "is not this program's database (it has no schema version but holds tables: invoices); it is left as "
         "it is"},
        {"package.db", "CREATE TABLE features (id); PRAGMA application_id = 1196444487;",
         "is not this program's database (its application_id is 0x47504B47); it is left as it is"},
        {"link.db", nullptr, "it is a symbolic link to " + dir_ + "/elsewhere/target.db, which does not exist"},
    };
    for (const auto &c : cases) {
        db_ = dir_ + "/" + c.name;
        if (c.sql != nullptr) {
            make_database(db_, c.sql);
        } else {
            ASSERT_EQ(symlink((dir_ + "/elsewhere/target.db").c_str(), db_.c_str()), 0);
        }
        std::string before = c.sql != nullptr ? file_text(db_) : "";
        std::remove(log_.c_str());
        EXPECT_EQ(run({"--once"}), 1) << c.name;
        std::vector<std::string> lines = lines_of(log());
        ASSERT_EQ(lines.size(), 1u) << log();
        EXPECT_EQ(lines[0], "ohmsentry-recorder: " + std::string(c.sql != nullptr ? "" : "cannot use ") + db_ +
                                (c.sql != nullptr ? " " : ": ") + c.why);
        if (c.sql != nullptr) {
            EXPECT_EQ(file_text(db_), before) << c.name;
        }
        EXPECT_NE(access((db_ + "-wal").c_str(), F_OK), 0) << c.name;
        EXPECT_NE(access((db_ + "-shm").c_str(), F_OK), 0) << c.name;
    }
    EXPECT_NE(access((dir_ + "/elsewhere").c_str(), F_OK), 0);
    EXPECT_EQ(daemon.connections(), 0);
}

// Whether process pid has the file now at path open.
bool holds_file(pid_t pid, const std::string &path)
{
    struct stat want{};
    if (stat(path.c_str(), &want) != 0)
        return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr)
        return false;
    bool held = false;
    while (const dirent *entry = readdir(dir)) {
        struct stat st{};
        if (!held && stat((fds + "/" + entry->d_name).c_str(), &st) == 0)
            held = st.st_dev == want.st_dev && st.st_ino == want.st_ino;
    }
    closedir(dir);
    return held;
}

// The database deleted, then replaced, under a running recorder: each time
// it says so and writes to what is at the path now; a file of another
// program put there is refused as it is while polling goes on, and taken
// up as soon as the path names a database again.
TEST_F(Recorder, ADatabaseDeletedOrReplacedIsOpenedAgain)
{
    test_peer daemon(serve_text(sample("status.txt")));
    hosts({daemon.address()});
    start({"--interval", "1"});
    auto samples_grow = [&] {
        long long seen = count_of(db_, "samples");
        return wait_for([&] { return count_of(db_, "samples") > std::max(seen, 0LL); }, 30);
    };
    // What a failed wait saw.
    auto state = [&] {
        std::string files;
        for (const char *suffix : {"", "-wal", "-shm"})
            files += access((db_ + suffix).c_str(), F_OK) == 0 ? std::string(" history.db") + suffix : "";
        return "samples at the path: " + std::to_string(count_of(db_, "samples")) + "; files:" + files +
               "\nlog:\n" + log();
    };
    ASSERT_TRUE(samples_grow()) << state();

    // The files beside it first: a cycle that came between would otherwise
    // make the new database beside the old ones, which are then deleted
    // under it.
    for (const char *suffix : {"-wal", "-shm", ""})
        ASSERT_EQ(std::remove((db_ + suffix).c_str()), 0) << suffix;
    ASSERT_TRUE(wait_for([&] { return logged("ohmsentry-recorder: the database " + db_ +
                                             " is gone; a new one is made there"); }))
        << state();
    ASSERT_TRUE(samples_grow()) << state();

    // Moved into place as an administrator restores a copy: the copy is
    // written from then on, with none of the old -wal's pages.
    const std::string copy = dir_ + "/copy.db";
    query(db_, "VACUUM INTO '" + copy + "'");
    long long restored = count_of(copy, "samples");
    ASSERT_EQ(std::rename(copy.c_str(), db_.c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return logged("ohmsentry-recorder: the database " + db_ +
                                             " was replaced by another file; that one is opened"); }))
        << state();
    // Not looked into before the recorder has let go of the old one: a
    // connection opened meanwhile would take the old -wal at the path for
    // the copy's and, closing, write its pages into the copy.
    ASSERT_TRUE(wait_for([&] { return holds_file(pid_, db_); }, 30))
        << "the recorder never opened the copy put at " << db_ << "\n"
        << log();
    ASSERT_TRUE(wait_for([&] { return count_of(db_, "samples") > restored; })) << state();
    EXPECT_EQ(query(db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

    const std::string foreign = dir_ + "/invoices.db";
    make_database(foreign, "CREATE TABLE invoices (n)");
    const std::string before = file_text(foreign);
    ASSERT_EQ(std::rename(foreign.c_str(), db_.c_str()), 0);
    const std::string refused = "ohmsentry-recorder: " + db_ +
                                " is not this program's database (it has no schema version but holds tables: "
                                "invoices); it is left as it is; nothing is written until it can be opened";
    ASSERT_TRUE(wait_for([&] { return logged(refused); })) << state();
    int polls = daemon.connections();
    ASSERT_TRUE(wait_for([&] { return daemon.connections() >= polls + 2; })) << state();
    EXPECT_EQ(file_text(db_), before);
    std::remove(db_.c_str());
    ASSERT_TRUE(wait_for([&] { return logged("ohmsentry-recorder: the database " + db_ + " is open again"); }))
        << state();
    ASSERT_TRUE(samples_grow()) << state();
    EXPECT_EQ(stop(), 0);
    std::vector<std::string> lines = lines_of(log());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1) << state();
}

// SIGHUP reads hosts.conf at once, long before the next cycle, and says
// what changed; the recorder goes on and stops as before.
TEST_F(Recorder, SighupReadsTheHostListAtOnce)
{
    test_peer a(serve_text(sample("status.txt"))), b(serve_text(sample("status.txt"))),
        c(serve_text(sample("status.txt")));
    hosts({a.address(), std::string(b.address()) + " \"Lab\""});
    start({"--interval", "3600"});
    ASSERT_TRUE(wait_for([&] { return count_of(db_, "samples") >= 2; })) << log();
    hosts({b.address(), c.address()});
    kill(pid_, SIGHUP);
    ASSERT_TRUE(wait_for([&] {
        return logged("ohmsentry-recorder: the host list has changed, 2 hosts now: added " + std::string(c.address()) +
                      "; removed " + a.address());
    })) << log();
    kill(pid_, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return logged("ohmsentry-recorder: the host list is read again, 2 hosts, unchanged"); }))
        << log();
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(count_of(db_, "samples"), 2);
}

// With JOURNAL_STREAM naming its standard error, each line begins with its
// priority and not with the program's name, which the journal records;
// naming another file, lines are as they are on a terminal.
TEST_F(Recorder, JournalLinesCarryTheirPriority)
{
    test_peer daemon(serve_text(sample("onbatt.txt")));
    hosts({daemon.address()});
    struct stat null_st{};
    ASSERT_EQ(stat("/dev/null", &null_st), 0);
    const struct {
        bool journal;
        bool foreign; // the database is another program's: an error
        std::string line;
    } cases[] = {
        {true, false, std::string("<4>onbatt: ") + daemon.address() + " is on battery: 84 % charge, 31.2 min left"},
        {true, true, "<3>" + dir_ + "/invoices.db is not this program's database"},
        {false, false, std::string("ohmsentry-recorder: onbatt: ") + daemon.address() + " is on battery"},
    };
    int n = 0;
    for (const auto &c : cases) {
        db_ = dir_ + (c.foreign ? "/invoices.db" : "/history" + std::to_string(n++) + ".db");
        if (c.foreign)
            make_database(db_, "CREATE TABLE invoices (n)");
        std::remove(log_.c_str());
        int fd = open(log_.c_str(), O_WRONLY | O_CREAT, 0644);
        struct stat st{};
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        const struct stat &named = c.journal ? st : null_st;
        std::string stream = std::to_string(named.st_dev) + ":" + std::to_string(named.st_ino);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        int status = run({"--once"});
        unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(status, c.foreign ? 1 : 0) << log();
        std::vector<std::string> lines = lines_of(log());
        ASSERT_EQ(lines.size(), 1u) << log();
        EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    }
}

// The command line: usage errors are one line and exit 64; a database that
// cannot be written and a notify program that cannot run stop it at once.
TEST_F(Recorder, RefusesBadCommandLinesAndPlaces)
{
    struct {
        std::vector<std::string> args;
        std::string message;
    } usage[] = {
        {{"-i", "0"}, "invalid interval '0': give whole seconds, 1 to 3600"},
        {{"-i", "3601"}, "invalid interval '3601': give whole seconds, 1 to 3600"},
        {{"--interval", "1.5"}, "invalid interval '1.5': give whole seconds, 1 to 3600"},
        {{"-i", " 5"}, "invalid interval ' 5': give whole seconds, 1 to 3600"},
        {{"-t", "0"}, "invalid timeout '0': give seconds, a decimal number above 0"},
        {{"-t", "1e3"}, "invalid timeout '1e3': give seconds, a decimal number above 0"},
        {{"-t", "0x10"}, "invalid timeout '0x10': give seconds, a decimal number above 0"},
        {{"-t", "10"}, "timeout 10 s is not below the interval of 10 s"},
        {{"-t", "2.5", "-i", "2"}, "timeout 2.5 s is not below the interval of 2 s"},
        {{"--retention-days", "0"}, "invalid retention '0': give whole days, 1 to 36500"},
        {{"--battery-life-years", "0"}, "invalid battery life '0': give years, a decimal number above 0, at most 50"},
        {{"--battery-life-years", "50.5"},
         "invalid battery life '50.5': give years, a decimal number above 0, at most 50"},
        {{"--once", "extra"}, "unexpected argument 'extra'"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--notify"}, "option '--notify' needs an argument"},
    };
    for (const auto &c : usage) {
        SCOPED_TRACE(c.message);
        std::remove(log_.c_str());
        EXPECT_EQ(run(c.args), 64);
        EXPECT_EQ(lines_of(log()), (std::vector<std::string>{"ohmsentry-recorder: " + c.message,
                                                             "Try 'ohmsentry-recorder --help' for more "
                                                             "information."}));
    }
    // Fine: a timeout just below the interval.
    test_peer daemon(serve_text(sample("status.txt")));
    hosts({daemon.address()});
    EXPECT_EQ(run({"--once", "-i", "2", "-t", "1.9"}), 0) << log();
    // Its battery worked out again, and out at once.
    std::remove(log_.c_str());
    EXPECT_EQ(run({"--recompute-batteries", "--battery-life-years", "3.5"}), 0) << log();
    EXPECT_NE(log().find("worked out the batteries of 1 host\n"), std::string::npos) << log();

    std::remove(log_.c_str());
    EXPECT_EQ(wait_exit(spawn_logging({RECORDER, "--once", "--database", "/proc/ohmsentry/history.db"}, log_)), 1);
    std::vector<std::string> lines = lines_of(log());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("/proc/ohmsentry/history.db"), std::string::npos) << lines[0];

    std::remove(log_.c_str());
    EXPECT_EQ(run({"--once", "--notify", dir_ + "/missing"}), 1);
    EXPECT_EQ(lines_of(log()), std::vector<std::string>{"ohmsentry-recorder: --notify: cannot run " + dir_ +
                                                        "/missing: No such file or directory"});
}

// A daemon that sends a NUL byte inside a line, a line a record: the NUL
// and the rest of its line go, and the key of the next line is stored with
// the report, not swallowed by the line before.
TEST_F(Recorder, ANulByteInARecordCostsOnlyTheRestOfItsLine)
{
    std::string text = sample("status.txt");
    const std::string name = "UPSNAME  : rack-ups\n";
    text.replace(text.find(name), name.size(), std::string("UPSNAME  : rack\0-ups\n", 21));
    peer_script status{read_request()};
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        status.push_back(send_record(text.substr(at, end - at)));
        at = end;
    }
    status.push_back(send_end());
    test_peer daemon(std::vector<peer_script>{status, serve_text(sample("events.txt"))});
    hosts({daemon.address()});
    ASSERT_EQ(run({"--once"}), 0) << log();
    reader r(db_);
    history_latest latest{};
    ASSERT_EQ(history_host_latest(r.db, daemon.address(), &latest), 1);
    EXPECT_NE(std::string(latest.report).find("UPSNAME  : rack\nCABLE    : USB Cable\n"), std::string::npos)
        << latest.report;
}

// libfaketime's library for threaded programs, as Debian installs it.
const char FAKETIME_LIBRARY[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// A program's wall clock set by the offset in a file (libfaketime reads it
// afresh at every call), its monotonic clock left alone: the environment
// for it, as VAR=VALUE entries, and applied to this process's environment
// for a spawn (ASan must not insist on coming first).
struct faked_clock {
    std::string file;
    void set(const std::string &offset) const { std::ofstream(file) << offset << "\n"; }
    std::vector<std::string> environment() const
    {
        const char *asan = std::getenv("ASAN_OPTIONS");
        return {std::string("LD_PRELOAD=") + FAKETIME_LIBRARY, "FAKETIME_TIMESTAMP_FILE=" + file,
                "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
    }
};

// The wall clock of the recorder (and of the pages, which share the
// machine's clock) stepped while it runs, a row per step, one cycle a
// second: each step is logged once, nothing stored is pruned, the ongoing
// outage of a UPS on battery keeps its true start, and after each step
// the pages take the recorder's data as fresh.
TEST_F(Recorder, WallClockStepsAreToldAndLoseNothing)
{
    if (access(FAKETIME_LIBRARY, R_OK) != 0)
        GTEST_SKIP() << "needs " << FAKETIME_LIBRARY << " (Debian's libfaketime)";
    const std::string ups = test_address();
    simulate({ups + ",onbatt"});
    hosts({ups});
    faked_clock clock{dir_ + "/offset"};
    clock.set("+0");
    std::vector<std::pair<std::string, std::string>> saved;
    for (const std::string &entry : clock.environment()) {
        std::string name = entry.substr(0, entry.find('='));
        const char *was = std::getenv(name.c_str());
        saved.emplace_back(name, was != nullptr ? was : "");
        setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
    }
    long long started = static_cast<long long>(std::time(nullptr));
    start({"--interval", "1"});
    for (const auto &[name, value] : saved)
        value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
    ASSERT_TRUE(wait_for([&] { return count_of(db_, "samples") >= 2; })) << log();

    auto page_source = [&] {
        std::vector<std::string> env = clock.environment();
        for (const std::string &e : std::vector<std::string>{"QUERY_STRING=format=json", "OHMSENTRY_CONFDIR=" + dir_,
                                                             "OHMSENTRY_DATABASE=" + db_, "OHMSENTRY_TIMEOUT=1"})
            env.push_back(e);
        cgi_result r = run_cgi_process(OHMSENTRY_STATUS_CGI, env);
        return r.output.find("\"source\": \"recorder\"") != std::string::npos ? "recorder" : "live";
    };
    const long long YEARS = 2 * 365 * 86400LL;
    const struct {
        const char *offset;
        long long step;
    } steps[] = {{"+730d", YEARS}, {"-3600", -YEARS - 3600}, {"+3600", 7200}, {"+0", -3600}};
    const std::string told_prefix = "ohmsentry-recorder: the wall clock stepped by ";
    auto told = [&] {
        std::vector<long long> steps_told;
        for (const std::string &line : lines_of(log()))
            if (line.starts_with(told_prefix))
                steps_told.push_back(std::stoll(line.substr(told_prefix.size())));
        return steps_told;
    };
    long long samples = count_of(db_, "samples");
    size_t done = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.offset);
        clock.set(step.offset);
        ++done;
        ASSERT_TRUE(wait_for([&] { return told().size() >= done; }, 10)) << log();
        ASSERT_TRUE(wait_for([&] { return count_of(db_, "samples") >= samples + 2; })) << log();
        EXPECT_TRUE(wait_for([&] { return std::string(page_source()) == "recorder"; }, 5));
        long long now = count_of(db_, "samples");
        EXPECT_GE(now, samples + 2); // nothing pruned
        samples = now;
    }
    EXPECT_EQ(stop(), 0);
    std::vector<long long> steps_told = told();
    ASSERT_EQ(steps_told.size(), std::size(steps)) << log();
    for (size_t i = 0; i < steps_told.size(); ++i)
        EXPECT_LE(std::llabs(steps_told[i] - steps[i].step), 2) << i << ": " << steps_told[i];
    EXPECT_EQ(count_of(db_, "transitions"), 1); // the one onbatt, kept
    reader r(db_);
    std::vector<history_outage> outages = r.outages(ups.c_str());
    ASSERT_EQ(outages.size(), 1u);
    EXPECT_EQ(outages[0].end, 0);
    EXPECT_LE(std::llabs(outages[0].start - started), 3) << outages[0].start - started;
}

// Killed with transitions committed whose program had not started yet
// (four programs hold every place, the rest wait in the queue): after the
// restart those are told, each once, with how late in OHMSENTRY_LATE; the
// ones that ran are not told again; one stored over an hour ago is logged
// as not notified, once, and never run.
TEST_F(Recorder, TransitionsNotToldBeforeACrashAreToldLateOnceAfterIt)
{
    const std::string ups = test_address();
    simulate({ups + ",cycle:online=1,onbatt=1"});
    hosts({ups});
    const std::string told = dir_ + "/told", hold = dir_ + "/hold";
    std::ofstream(hold).put('x');
    std::string program = script("notify", "echo \"$1 $OHMSENTRY_TIME ${OHMSENTRY_LATE:-on-time}\" >> '" + told +
                                               "'\nwhile [ -e '" + hold + "' ]; do sleep 0.05; done\n");
    auto told_lines = [&] { return lines_of(file_text(told)); };
    // The longest timeout the interval allows: a poll that times out on a
    // loaded machine would count towards an "unreachable" of the restarts.
    start({"--interval", "1", "--timeout", "0.9", "--notify", program});
    ASSERT_TRUE(wait_for(
        [&] {
            return told_lines().size() == 4 && count_of(db_, "transitions WHERE started = 1") == 4 &&
                   count_of(db_, "transitions WHERE started = 0") >= 2;
        },
        60))
        << "waited for four programs told and holding, and two transitions waiting; told:\n"
        << file_text(told) << "started = 1: " << count_of(db_, "transitions WHERE started = 1")
        << ", started = 0: " << count_of(db_, "transitions WHERE started = 0") << "\nlog:\n"
        << log();
    ASSERT_EQ(stop(SIGKILL), 128 + SIGKILL);
    std::vector<std::string> waiting = query(db_, "SELECT name || ' ' || strftime('%Y-%m-%dT%H:%M:%SZ', time, "
                                                  "'unixepoch') FROM transitions WHERE started = 0 ORDER BY id");
    std::remove(hold.c_str()); // the four programs end
    end_simulator(); // the restart's one poll fails: no transition of its own
    query(db_, "INSERT INTO transitions (host, time, name, flags, started) SELECT id, "
               "CAST(strftime('%s', 'now') AS INTEGER) - 7200, 'overload', 0, 0 FROM hosts");
    ASSERT_EQ(run({"--once", "--notify", program}), 0) << log();
    ASSERT_EQ(run({"--once", "--notify", program}), 0) << log();

    // The four, the late ones, then the second run's own "unreachable".
    std::vector<std::string> lines = told_lines();
    const std::string told_and_log = "told:\n" + file_text(told) + "log:\n" + log();
    ASSERT_EQ(lines.size(), 4 + waiting.size() + 1) << told_and_log;
    EXPECT_TRUE(lines.back().starts_with("unreachable ") && lines.back().ends_with(" on-time")) << told_and_log;
    // They were told in the order they were found, as the log says.
    std::vector<std::string> told_late, waiting_names;
    const std::string late_mark = " s late: ";
    for (const std::string &line : lines_of(log())) {
        size_t at = line.find(late_mark);
        if (line.starts_with("ohmsentry-recorder: notified ") && at != std::string::npos) {
            std::string rest = line.substr(at + late_mark.size());
            told_late.push_back(rest.substr(0, rest.find(':')));
        }
    }
    for (const std::string &event : waiting)
        waiting_names.push_back(event.substr(0, event.find(' ')));
    EXPECT_EQ(told_late, waiting_names) << told_and_log;
    // Up to four programs run at once, so the late ones may write their
    // lines in any order.
    std::vector<std::string> late_told;
    for (size_t i = 4; i < 4 + waiting.size(); ++i) {
        const std::string &line = lines[i];
        size_t last_space = line.rfind(' ');
        ASSERT_NE(last_space, std::string::npos) << line;
        late_told.push_back(line.substr(0, last_space));
        long long late = std::stoll(line.substr(last_space + 1));
        EXPECT_GE(late, 1) << line;
        EXPECT_LT(late, 600) << line;
    }
    std::sort(late_told.begin(), late_told.end());
    std::sort(waiting.begin(), waiting.end());
    EXPECT_EQ(late_told, waiting) << told_and_log;
    // Every transition told exactly once: the lines are all different.
    std::vector<std::string> events;
    for (const std::string &line : lines)
        events.push_back(line.substr(0, line.rfind(' ')));
    std::sort(events.begin(), events.end());
    EXPECT_EQ(std::adjacent_find(events.begin(), events.end()), events.end()) << file_text(told);
    EXPECT_EQ(count_of(db_, "transitions WHERE started = 0"), 0);
    EXPECT_EQ(count_of(db_, "transitions WHERE started = 2 AND name = 'overload'"), 1);
    std::vector<std::string> log_lines = lines_of(log());
    EXPECT_EQ(std::count_if(log_lines.begin(), log_lines.end(),
                            [](const std::string &l) {
                                return l.starts_with("ohmsentry-recorder: not notified, over an hour late: overload: ");
                            }),
              1)
        << log();
}

// In a private mount namespace, the database on a tmpfs that fills up:
// the failed writes are logged once, polling goes on, and writing resumes
// when there is room again.  The transitions of the cycles not written (a
// UPS going on battery and back every second) are logged as not stored and
// notified all the same, each once, like the stored ones.  Needs root
// (skipped otherwise).
TEST_F(Recorder, FullDiskIsLoggedAndWritingResumes)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace (needs root): " << std::strerror(errno);
    std::string fs = dir_ + "/fs";
    mkdir(fs.c_str(), 0755);
    if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted_ = fs;
    std::vector<std::string> addresses, lines;
    for (int i = 0; i < 20; ++i) {
        lines.push_back(test_address());
        addresses.push_back(lines.back() + (i % 2 ? ",onbatt" : ""));
    }
    lines.push_back(test_address());
    addresses.push_back(lines.back() + ",cycle:online=1,onbatt=1");
    simulate(addresses);
    hosts(lines);
    db_ = fs + "/history.db";
    const std::string told = dir_ + "/told";
    std::string program = script("notify", "echo \"$1 $OHMSENTRY_HOST $OHMSENTRY_TIME\" >> '" + told + "'\n");
    start({"--interval", "1", "--notify", program});
    ASSERT_TRUE(wait_for([&] { return count_of(db_, "samples") >= 20; })) << log();

    // Fill what is left of the file system.
    std::string filler = fs + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    ASSERT_TRUE(wait_for([&] { return log().find("cannot write the cycle (") != std::string::npos; })) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // a few more cycles fail, logged once
    std::remove(filler.c_str());
    ASSERT_TRUE(wait_for([&] { return log().find("the database is written again; ") != std::string::npos; }))
        << log();
    long long after = count_of(db_, "samples");
    ASSERT_TRUE(wait_for([&] { return count_of(db_, "samples") > after; })) << log();
    EXPECT_EQ(stop(), 0);

    // Logged when the reason is new, not at every failed cycle.
    std::vector<std::string> log_lines = lines_of(log());
    long long said = std::count_if(log_lines.begin(), log_lines.end(), [](const std::string &l) {
        return l.find("cannot write the cycle (") != std::string::npos;
    });
    std::string written_again = log().substr(log().find("the database is written again; ") + 31);
    long long failed = std::stoll(written_again);
    EXPECT_GE(failed, 3) << log();
    EXPECT_LT(said, failed) << log();
    EXPECT_EQ(query(db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

    long long not_stored = std::count_if(log_lines.begin(), log_lines.end(), [](const std::string &l) {
        return l.starts_with("ohmsentry-recorder: not stored: onbatt: ") ||
               l.starts_with("ohmsentry-recorder: not stored: online: ");
    });
    EXPECT_GE(not_stored, 2) << log();
    std::vector<std::string> told_lines = lines_of(file_text(told));
    EXPECT_EQ(static_cast<long long>(told_lines.size()), count_of(db_, "transitions") + not_stored)
        << file_text(told);
    std::sort(told_lines.begin(), told_lines.end());
    EXPECT_EQ(std::adjacent_find(told_lines.begin(), told_lines.end()), told_lines.end()) << file_text(told);
}

// Reads that run while the recorder writes: 50 readers at once, each in a
// process of its own, none refused for a lock (the read side waits at most
// 100 ms for one).
TEST_F(Recorder, FiftyReadersAreNeverHeldUp)
{
    std::vector<std::string> addresses, lines;
    for (int i = 0; i < 20; ++i) {
        lines.push_back(test_address());
        addresses.push_back(lines.back() + (i % 3 ? "" : ",cycle:online=1,onbatt=1"));
    }
    simulate(addresses);
    hosts(lines);
    start({"--interval", "1"});
    ASSERT_TRUE(wait_for([&] { return count_of(db_, "samples") >= 20; })) << log();

    std::vector<pid_t> readers;
    for (int k = 0; k < 50; ++k) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            history_db *db = nullptr;
            char why[HISTORY_ERROR_SIZE];
            if (history_open(db_.c_str(), HISTORY_READ, &db, why, sizeof why) != HISTORY_OK)
                _exit(100);
            static history_latest latest;
            static history_point points[HISTORY_CHART_MAX];
            long long until = status_clock_ms() + 3000;
            for (int n = 0; status_clock_ms() < until; ++n) {
                const std::string &host = lines[static_cast<size_t>((k + n) % 20)];
                history_chart chart{};
                long long now = static_cast<long long>(std::time(nullptr));
                failures += history_host_latest(db, host.c_str(), &latest) < 0;
                failures += history_chart_points(db, host.c_str(), now - 3600, now, points, 200, &chart) < 0;
            }
            history_close(db);
            _exit(failures > 99 ? 99 : failures);
        }
        readers.push_back(child);
    }
    for (pid_t child : readers)
        EXPECT_EQ(wait_exit(child), 0) << "reads that failed (100: could not open)";
    EXPECT_EQ(stop(), 0);
}

// The web server's arrangement: a reader of another user, who may write
// neither the folder nor the -shm file, reads while the recorder runs and
// after it stopped.  Needs root to change users (skipped otherwise).
TEST_F(Recorder, ReaderOfAnotherUserReads)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read as another user";
    passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    test_peer daemon(serve_text(sample("onbatt.txt")));
    hosts({daemon.address()});
    start({"--interval", "1"});
    ASSERT_TRUE(wait_for([&] { return count_of(db_, "samples") >= 2; })) << log();

    // 0: read the host; 1: could write where it should not; 2: open failed; 3: no host.
    auto read_as_nobody = [&] {
        pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                _exit(9);
            if (access(dir_.c_str(), W_OK) == 0 || access((db_ + "-shm").c_str(), W_OK) == 0)
                _exit(1);
            history_db *db = nullptr;
            char why[HISTORY_ERROR_SIZE];
            if (history_open(db_.c_str(), HISTORY_READ, &db, why, sizeof why) != HISTORY_OK) {
                std::fprintf(stderr, "%s\n", why);
                _exit(2);
            }
            static history_latest latest;
            int found = history_host_latest(db, daemon.address(), &latest);
            history_close(db);
            _exit(found == 1 && latest.on_battery_since > 0 ? 0 : 3);
        }
        return wait_exit(child);
    };
    EXPECT_EQ(read_as_nobody(), 0) << "while the recorder runs";
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(read_as_nobody(), 0) << "after it stopped";
}

} // namespace
