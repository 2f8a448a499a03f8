// The notification runner in process, with real programs (small shell
// scripts) and short kill limits: what a program is given, what is logged
// of its run, the limit of four at once, the bounded queue, and the end of
// programs that overrun or outlive the recorder.
#include "file_text.h"
#include "notify.h"
#include "status_core.h"
#include "temp_dir.h"
#include "test_process.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

class NotifyRunner : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
    }
    void TearDown() override
    {
        notify_finish(status_clock_ms()); // a failed test leaves nothing running
        std::fclose(log_);
    }

    // An executable script in the test's directory.
    std::string script(const std::string &name, const std::string &body)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }
    void start(const std::string &program, notify_limits limits = {200, 200})
    {
        char why[256] = "";
        ASSERT_EQ(notify_start(program.c_str(), limits, log_, why, sizeof why), 0) << why;
    }
    // Everything logged, after notify_finish.
    std::vector<std::string> log_lines()
    {
        std::fflush(log_);
        std::rewind(log_);
        std::vector<std::string> lines;
        char line[2048];
        while (std::fgets(line, sizeof line, log_) != nullptr) {
            std::string text = line;
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            lines.push_back(text);
        }
        return lines;
    }
    // Entries in a subdirectory of the test's directory.
    int entries(const std::string &sub)
    {
        DIR *d = opendir((dir_ + "/" + sub).c_str());
        if (d == nullptr)
            return 0;
        int count = 0;
        while (dirent *e = readdir(d))
            count += e->d_name[0] != '.';
        closedir(d);
        return count;
    }
    // Waits (bounded) until sub holds exactly count entries.
    bool await_entries(const std::string &sub, int count)
    {
        return wait_for([&] { return entries(sub) == count; }, 10);
    }

    temp_dir scratch_;
    std::string dir_;
    FILE *log_ = nullptr;
};

notification sample(const char *event = "onbatt", const char *host = "127.0.40.1")
{
    notification n{};
    std::snprintf(n.event, sizeof n.event, "%s", event);
    std::snprintf(n.host, sizeof n.host, "%s", host);
    std::snprintf(n.description, sizeof n.description, "Server room");
    n.time = 1797863465; // 2026-12-21 14:31:05 UTC
    std::snprintf(n.status, sizeof n.status, "ONBATT");
    n.charge_percent = 84.0;
    n.runtime_minutes = 31.2;
    std::snprintf(n.message, sizeof n.message, "Server room (127.0.40.1) is on battery: 84 %% charge, 31.2 min left");
    return n;
}

std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The program gets the event as its one argument and exactly these
// variables: the recorder's own environment stays out.  What it writes to
// standard error is logged on one line with its exit status.
TEST_F(NotifyRunner, ProgramGetsTheEventAndOnlyItsVariables)
{
    setenv("OHMSENTRY_LEAK_CHECK", "should not reach the program", 1);
    std::string program = script("record", "printf '%s\\n' \"$#\" \"$@\" >'" + dir_ + "/argv'\n"
                                           "tr '\\0' '\\n' </proc/$$/environ >'" + dir_ + "/env'\n"
                                           "printf 'first line\\nsecond line\\n' >&2\n"
                                           "exit 3\n");
    start(program);
    notification known = sample();
    notification unknown = sample("commlost");
    unknown.charge_percent = NAN;
    unknown.runtime_minutes = NAN;
    unknown.description[0] = '\0';
    ASSERT_EQ(notify_submit(&known), 0);
    notify_finish(status_clock_ms() + 10000);
    unsetenv("OHMSENTRY_LEAK_CHECK");

    EXPECT_EQ(file_text(dir_ + "/argv"), "1\nonbatt\n");
    EXPECT_EQ(sorted_lines(file_text(dir_ + "/env")),
              (std::vector<std::string>{
                  "OHMSENTRY_CHARGE_PERCENT=84",
                  "OHMSENTRY_DESCRIPTION=Server room",
                  "OHMSENTRY_EVENT=onbatt",
                  "OHMSENTRY_HOST=127.0.40.1",
                  "OHMSENTRY_MESSAGE=Server room (127.0.40.1) is on battery: 84 % charge, 31.2 min left",
                  "OHMSENTRY_RUNTIME_MINUTES=31.2",
                  "OHMSENTRY_STATUS=ONBATT",
                  "OHMSENTRY_TIME=2026-12-21T14:31:05Z",
                  std::string("PATH=") + NOTIFY_PATH,
              }));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"ohmsentry-recorder: notify onbatt for 127.0.40.1: exit "
                                                    "status 3; standard error: first line / second line"});

    // Unknown readings are empty variables, not "nan".
    char buf[2048];
    char *env[10];
    ASSERT_EQ(notify_environment(&unknown, buf, sizeof buf, env, std::size(env)), 9);
    std::vector<std::string> vars(env, env + 9);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "OHMSENTRY_CHARGE_PERCENT="), vars.end());
    EXPECT_NE(std::find(vars.begin(), vars.end(), "OHMSENTRY_RUNTIME_MINUTES="), vars.end());
    EXPECT_NE(std::find(vars.begin(), vars.end(), "OHMSENTRY_DESCRIPTION="), vars.end());
    EXPECT_EQ(notify_environment(&unknown, buf, sizeof buf, env, 9), -1); // no room for the null
}

// Whatever the daemon or hosts.conf holds, the variables carry only known
// status words, readings as the database keeps them (hundredths, empty when
// no UPS could report them) and texts without control bytes in valid UTF-8.
TEST(NotifyEnvironment, KnownWordsStoredReadingsAndSafeTexts)
{
    notification n = sample();
    std::snprintf(n.status, sizeof n.status, "ONBATT \x1b[31mLOWBATT\x07 LOWBATT FOO CAL");
    std::snprintf(n.description, sizeof n.description, "Rack \xFF\xC3\x28 \xE2\x82\xAC");
    std::snprintf(n.message, sizeof n.message, "Rack (127.0.40.1) \x1b[31m is on battery \xC3");
    n.charge_percent = 1e20;
    n.runtime_minutes = 31.2349;
    char buf[4096];
    char *env[10];
    ASSERT_EQ(notify_environment(&n, buf, sizeof buf, env, std::size(env)), 9);
    std::vector<std::string> vars(env, env + 9);
    auto has = [&](const std::string &var) { return std::find(vars.begin(), vars.end(), var) != vars.end(); };
    EXPECT_TRUE(has("OHMSENTRY_STATUS=CAL ONBATT LOWBATT")) << vars[4];
    EXPECT_TRUE(has("OHMSENTRY_CHARGE_PERCENT="));
    EXPECT_TRUE(has("OHMSENTRY_RUNTIME_MINUTES=31.23"));
    EXPECT_TRUE(has("OHMSENTRY_DESCRIPTION=Rack \xEF\xBF\xBD\xEF\xBF\xBD( \xE2\x82\xAC"));
    EXPECT_TRUE(has("OHMSENTRY_MESSAGE=Rack (127.0.40.1) \\x1B[31m is on battery \xEF\xBF\xBD"));
}

// A program past its time is ended with its whole process group: SIGTERM
// first, SIGKILL when it ignores that.  One that floods standard error is
// never blocked by it, and the log keeps only the head.  A background
// child holding standard error open does not keep a finished run open.
TEST_F(NotifyRunner, OverrunningAndNoisyProgramsEnd)
{
    std::string program = script("varied", "case \"$1\" in\n"
                                           "hang) exec sleep 60 ;;\n"
                                           "stubborn) trap '' TERM; while :; do sleep 1; done ;;\n"
                                           "flood) head -c 200000 /dev/zero | tr '\\0' x >&2; exit 0 ;;\n"
                                           "detach) sleep 60 & echo detached >&2; exit 0 ;;\n"
                                           "esac\n");
    start(program, {300, 300});
    for (const char *event : {"hang", "stubborn", "flood", "detach"}) {
        notification n = sample(event);
        ASSERT_EQ(notify_submit(&n), 0);
    }
    notify_finish(status_clock_ms() + 20000);
    std::vector<std::string> lines = log_lines();
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "ohmsentry-recorder: notify detach for 127.0.40.1: ended what it left running in its "
                        "process group");
    EXPECT_EQ(lines[1], "ohmsentry-recorder: notify detach for 127.0.40.1: exit status 0; standard error: detached");
    std::string flood = "ohmsentry-recorder: notify flood for 127.0.40.1: exit status 0; standard error: " +
                        std::string(NOTIFY_STDERR_MAX, 'x') + "...";
    EXPECT_EQ(lines[2], flood);
    EXPECT_EQ(lines[3], "ohmsentry-recorder: notify hang for 127.0.40.1: still running after 0.3 s, ended by signal 15");
    EXPECT_EQ(lines[4],
              "ohmsentry-recorder: notify stubborn for 127.0.40.1: still running after 0.3 s, ended by signal 9");
}

// Four run at once, the fifth waits for a free place; past the queue's
// size submissions are dropped and counted, and what is still queued when
// the recorder stops is counted too, while what runs is killed.
TEST_F(NotifyRunner, FourAtOnceAndABoundedQueue)
{
    mkdir((dir_ + "/running").c_str(), 0755);
    mkdir((dir_ + "/started").c_str(), 0755);
    std::string program = script("wait", "touch '" + dir_ + "/running/'$$ '" + dir_ + "/started/'$$\n"
                                         "while [ ! -e '" + dir_ + "/release' ]; do sleep 0.02; done\n"
                                         "rm '" + dir_ + "/running/'$$\n");
    start(program, {60000, 1000});
    for (int i = 0; i < 6; ++i) {
        notification n = sample();
        ASSERT_EQ(notify_submit(&n), 0);
    }
    ASSERT_TRUE(await_entries("running", 4));
    EXPECT_EQ(entries("started"), 4); // none has ended, so none more began
    std::ofstream(dir_ + "/release");
    ASSERT_TRUE(await_entries("started", 6));
    ASSERT_TRUE(await_entries("running", 0));
    std::remove((dir_ + "/release").c_str());
    for (int i = 0; i < 4; ++i) {
        notification n = sample();
        ASSERT_EQ(notify_submit(&n), 0);
    }
    ASSERT_TRUE(await_entries("running", 4));

    // Four of the second round hold every place; the queue takes its size.
    for (int i = 0; i < NOTIFY_QUEUE_SIZE; ++i) {
        notification n = sample("queued");
        ASSERT_EQ(notify_submit(&n), 0) << i;
    }
    notification extra = sample("extra");
    EXPECT_EQ(notify_submit(&extra), -1);
    EXPECT_EQ(notify_submit(&extra), -1);
    notify_finish(status_clock_ms());

    std::vector<std::string> lines = log_lines();
    int exited = 0, killed = 0, dropped = 0;
    std::string last_drop, stop_line;
    for (const std::string &line : lines) {
        exited += line.ends_with(": exit status 0");
        killed += line.ends_with(": still running as the recorder stops, killed by signal 9");
        if (line.find("queue full") != std::string::npos) {
            ++dropped;
            last_drop = line;
        }
        if (line.find("stopping") != std::string::npos)
            stop_line = line;
    }
    EXPECT_EQ(exited, 6);
    EXPECT_EQ(killed, 4);
    EXPECT_EQ(dropped, 2);
    EXPECT_EQ(last_drop, "ohmsentry-recorder: notify extra for 127.0.40.1: queue full (64 waiting), not run; 2 "
                         "dropped so far");
    EXPECT_EQ(stop_line, "ohmsentry-recorder: notify: stopping: 64 queued notifications were not run");
}

// A program that exits at once but leaves a child behind that ignores
// SIGTERM: the child holds the run's place until SIGKILL ends it after the
// grace, so four such programs keep a fifth waiting, and nothing of them
// outlives the runner.
TEST_F(NotifyRunner, WhatAProgramLeavesRunningHoldsItsPlaceUntilItIsEnded)
{
    mkdir((dir_ + "/strays").c_str(), 0755);
    std::string program = script("leave", "trap '' TERM\n(sh -c 'echo $PPID' > '" + dir_ +
                                              "/strays/'$$; while :; do sleep 0.05; done) &\nexit 0\n");
    start(program, {60000, 500});
    for (int i = 0; i < 5; ++i) {
        notification n = sample();
        ASSERT_EQ(notify_submit(&n), 0);
    }
    ASSERT_TRUE(await_entries("strays", 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(entries("strays"), 4); // within the grace the strays hold all four places
    ASSERT_TRUE(await_entries("strays", 5)); // killed after it, their places free
    notify_finish(status_clock_ms() + 20000);
    std::vector<std::string> lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "ohmsentry-recorder: notify onbatt for 127.0.40.1: ended what it left running in its "
                         "process group"),
              5);
    DIR *d = opendir((dir_ + "/strays").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir_ + "/strays/" + e->d_name);
        pid_t stray = 0;
        in >> stray;
        EXPECT_GT(stray, 0);
        EXPECT_NE(kill(stray, 0), 0) << "stray " << stray << " still there";
    }
    closedir(d);
}

TEST(NotifyProgramCheck, RefusesWhatCannotRun)
{
    temp_dir scratch;
    std::string dir = scratch.path(), plain = dir + "/plain";
    std::ofstream(plain) << "#!/bin/sh\n";
    chmod(plain.c_str(), 0644);
    // Even root may execute a file only when an execute bit is set.
    struct {
        std::string path, why;
    } cases[] = {
        {dir + "/missing", "cannot run " + dir + "/missing: No such file or directory"},
        {dir, "cannot run " + dir + ": not a regular file"},
        {plain, "cannot run " + plain + ": Permission denied"},
        {"/bin/sh", ""},
    };
    for (const auto &c : cases) {
        char why[512] = "";
        EXPECT_EQ(notify_check_program(c.path.c_str(), why, sizeof why), c.why.empty() ? 0 : -1) << c.path;
        EXPECT_EQ(std::string(why), c.why);
    }
}

} // namespace
