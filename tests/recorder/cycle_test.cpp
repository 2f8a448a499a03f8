// The recorder's cycle with a synthetic clock and reports made from the
// sample files: transitions, outages and their lowest readings, restarts,
// a clock set back, failed writes, the daemon's event lines.
#include "recorder_cycle.h"

#include "history_support.h"
#include "status_report.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A Tuesday noon, UTC.
constexpr long long T = 1793880000;
constexpr int INTERVAL = 10;

const host_entry SERVER_ROOM = {"127.0.0.1", "Server room"};
const host_entry UPS2 = {"ups2", ""};

// A poll: a report with the STATUS words given (and charge, runtime), or,
// for "fail", a fetch that failed.
struct scripted_poll {
    std::string status;
    std::string charge = "";
    std::string runtime = "";
};

std::unique_ptr<status_report> report_for(const std::string &host, const scripted_poll &p)
{
    if (p.status == "fail")
        return failed(host, "timed out after 5.0 s waiting for " + host + " port 7000 (no reply)");
    if (p.status == "ERR")
        return answered(host, "ERR ACCESS-DENIED");
    if (p.status == "empty")
        return answered(host, "");
    if (p.status == "COMMLOST")
        return answered(host, sample_text("commlost.txt"));
    return answered(host, report_with(p.status, p.charge, p.runtime));
}

std::string number(double value)
{
    if (std::isnan(value))
        return "?";
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

class Cycle : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.file("history.db");
        open();
    }
    void TearDown() override { recorder_close(); }

    void open()
    {
        char why[512];
        ASSERT_EQ(recorder_open(path_.c_str(), why, sizeof why), 0) << why;
    }

    // One cycle at now of the hosts with their polls; the transitions as
    // "name" (one host) or "host name", joined by ", ".
    std::string cycle(long long now, const std::vector<host_entry> &hosts, const std::vector<scripted_poll> &polls,
                      const std::vector<std::string> &logs = {})
    {
        std::vector<status_report> reports(hosts.size());
        std::vector<status_report> log_reports(logs.size());
        std::vector<const status_report *> log_pointers(hosts.size(), nullptr);
        for (size_t i = 0; i < hosts.size(); ++i)
            reports[i] = *report_for(hosts[i].host, polls[i]);
        for (size_t i = 0; i < logs.size(); ++i) {
            if (logs[i].empty())
                continue;
            log_reports[i] = logs[i] == "fail" ? *failed(hosts[i].host, "refused") : *answered(hosts[i].host, logs[i]);
            log_pointers[i] = &log_reports[i];
        }
        char why[512] = "";
        result_ = recorder_write_cycle(hosts.data(), static_cast<int>(hosts.size()), reports.data(),
                                       logs.empty() ? nullptr : log_pointers.data(), now, INTERVAL, 0, events_,
                                       static_cast<int>(std::size(events_)), &count_, why, sizeof why);
        why_ = why;
        std::string names;
        for (int i = 0; i < count_; ++i) {
            if (!names.empty())
                names += ", ";
            names += hosts.size() > 1 ? std::string(events_[i].host) + " " + events_[i].name : events_[i].name;
        }
        return names;
    }

    std::string cycle(long long now, const scripted_poll &poll) { return cycle(now, {SERVER_ROOM}, {poll}); }

    // The host's outages, newest first: "start-end ended lowest-charge
    // lowest-runtime", times from T.
    std::string outages(const char *host = SERVER_ROOM.host, int *total = nullptr)
    {
        history_handle reader = open_history(path_, HISTORY_READ);
        history_outage list[20];
        int count = 0, all = 0;
        EXPECT_EQ(history_outages(reader.get(), host, list, 20, &count, &all), HISTORY_OK);
        if (total != nullptr)
            *total = all;
        std::string out;
        for (int i = 0; i < count; ++i) {
            if (!out.empty())
                out += ", ";
            out += std::to_string(list[i].start - T) + "-" + (list[i].end != 0 ? std::to_string(list[i].end - T) : "") +
                   " " + list[i].ended + " " + number(list[i].lowest_charge_percent) + " " +
                   number(list[i].lowest_runtime_minutes);
        }
        return out;
    }

    std::unique_ptr<history_latest> latest(const char *host = SERVER_ROOM.host)
    {
        history_handle reader = open_history(path_, HISTORY_READ);
        auto l = std::make_unique<history_latest>();
        EXPECT_EQ(history_host_latest(reader.get(), host, l.get()), 1);
        return l;
    }

    temp_dir dir_;
    std::string path_;
    recorder_event events_[32];
    int count_ = 0;
    int result_ = 0;
    std::string why_;
};

TEST_F(Cycle, AnOutageEndsOnLinePowerWithItsLowestReadings)
{
    const struct {
        long long at;
        scripted_poll poll;
        const char *events;
    } steps[] = {
        {0, {"ONLINE"}, ""},
        {10, {"ONBATT", "84.0", "31.2"}, "onbatt"},
        {20, {"ONBATT", "70.0", "25.0"}, ""},
        {30, {"ONBATT LOWBATT", "9.0", "3.4"}, "lowbatt"},
        {40, {"ONBATT LOWBATT", "12.0", "4.0"}, ""},
        {50, {"ONLINE", "15.0", "5.0"}, "online"},
        {60, {"ONLINE"}, ""},
    };
    for (const auto &step : steps) {
        EXPECT_EQ(cycle(T + step.at, step.poll), step.events) << step.at;
        EXPECT_EQ(result_, RECORDER_CYCLE_WRITTEN) << why_;
        if (step.at == 10) {
            ASSERT_EQ(count_, 1);
            const recorder_event &e = events_[0];
            EXPECT_STREQ(e.message, "Server room (127.0.0.1) is on battery: 84 % charge, 31.2 min left");
            EXPECT_STREQ(e.host, "127.0.0.1");
            EXPECT_STREQ(e.description, "Server room");
            EXPECT_STREQ(e.status, "ONBATT");
            EXPECT_EQ(e.time, T + 10);
            EXPECT_DOUBLE_EQ(e.charge_percent, 84);
            EXPECT_DOUBLE_EQ(e.runtime_minutes, 31.2);
        }
    }
    EXPECT_EQ(outages(), "10-50 line 9 3.4");
    auto l = latest();
    EXPECT_EQ(l->on_battery_since, 0);
    EXPECT_STREQ(l->transition, "online");
    EXPECT_EQ(l->transition_time, T + 50);
    EXPECT_EQ(query_text(path_, "PRAGMA integrity_check"), "ok");
}

TEST_F(Cycle, AnOutageIsLostWhenTheHostGoesDarkAndANewOneOpensWhenItIsBackOnBattery)
{
    const struct {
        long long at;
        scripted_poll poll;
        const char *events;
    } steps[] = {
        {0, {"ONLINE"}, ""},
        {10, {"ONBATT", "80.0", "30.0"}, "onbatt"},
        {20, {"ONBATT", "60.0", "20.0"}, ""},
        {30, {"fail"}, ""},
        {40, {"fail"}, "unreachable"},
        {50, {"fail"}, ""},
        {60, {"ONBATT", "40.0", "10.0"}, "reachable, onbatt"},
        {70, {"ONLINE", "45.0", "12.0"}, "online"},
    };
    for (const auto &step : steps) {
        EXPECT_EQ(cycle(T + step.at, step.poll), step.events) << step.at;
        if (step.at == 40) {
            ASSERT_EQ(count_, 1);
            // What was last seen, since nothing is seen now.
            EXPECT_STREQ(events_[0].message, "Server room (127.0.0.1) is unreachable (timed out after 5.0 s waiting "
                                             "for 127.0.0.1 port 7000 (no reply)); last seen on battery: 60 % charge, "
                                             "20 min left");
            EXPECT_STREQ(events_[0].status, "ONBATT");
            EXPECT_DOUBLE_EQ(events_[0].charge_percent, 60);
            EXPECT_EQ(outages(), "10-20 lost 60 20");
        }
        if (step.at == 60) {
            EXPECT_EQ(outages(), "60- ongoing 40 10, 10-20 lost 60 20");
        }
    }
    int total = 0;
    EXPECT_EQ(outages(SERVER_ROOM.host, &total), "60-70 line 40 10, 10-20 lost 60 20");
    EXPECT_EQ(total, 2);
    auto l = latest();
    EXPECT_EQ(l->last_good, T + 70);
    EXPECT_EQ(l->report_time, T + 70);
}

TEST_F(Cycle, AHostOnBatteryAtItsFirstPollHasAnOutageFromThatPoll)
{
    EXPECT_EQ(cycle(T, {"ONBATT REPLACEBATT", "50.0", "12.5"}), "onbatt, replacebatt");
    EXPECT_EQ(cycle(T + 10, {"ONBATT REPLACEBATT", "48.0", "12.0"}), "");
    EXPECT_EQ(outages(), "0- ongoing 48 12");
    auto l = latest();
    EXPECT_EQ(l->on_battery_since, T);
    EXPECT_TRUE(l->sample.reachable);
    EXPECT_EQ(l->sample.flags, static_cast<unsigned>(UPS_ONBATT | UPS_REPLACEBATT));
    EXPECT_DOUBLE_EQ(l->sample.readings.charge_percent, 48);
    EXPECT_DOUBLE_EQ(l->sample.readings.line_volts, 229.6);
    EXPECT_NE(std::strstr(l->report, "BCHARGE  : 48.0 Percent"), nullptr);
}

// Sequences of polls of one host and the transitions of each.
TEST_F(Cycle, TransitionsFollowTheStatusWordsAndTheFailedPolls)
{
    const struct {
        const char *name;
        std::vector<scripted_poll> polls;
        std::vector<const char *> events;
    } cases[] = {
        {"never answered", {{"fail"}, {"fail"}, {"fail"}}, {"", "", ""}},
        {"one failed poll", {{"ONLINE"}, {"fail"}, {"ONLINE"}, {"fail"}}, {"", "", "", ""}},
        {"error reply and empty report", {{"ONLINE"}, {"ERR"}, {"empty"}, {"ONLINE"}},
         {"", "", "unreachable", "reachable"}},
        {"words held and cleared",
         {{"ONLINE"}, {"ONLINE OVERLOAD"}, {"ONLINE OVERLOAD"}, {"ONLINE"}, {"ONLINE REPLACEBATT"}, {"ONLINE"}},
         {"", "overload", "", "overloadend", "replacebatt", "replacebattend"}},
        // While the daemon has lost its UPS its other words say nothing:
        // no "online" for an ONBATT that is merely not reported.
        {"comm lost on battery", {{"ONBATT", "50.0", "15.0"}, {"COMMLOST"}, {"ONBATT", "45.0", "14.0"}, {"ONLINE"}},
         {"onbatt", "commlost", "commrestored", "online"}},
        {"comm lost on line", {{"ONLINE"}, {"COMMLOST"}, {"COMMLOST"}, {"ONLINE"}},
         {"", "commlost", "", "commrestored"}},
        // A daemon's restart that costs one poll tells nothing, on battery
        // either; a word that cleared meanwhile is told once it is back.
        {"one failed poll on battery",
         {{"ONBATT OVERLOAD", "80.0", "30.0"}, {"fail"}, {"ONBATT", "79.0", "29.0"}, {"ONBATT", "78.0", "28.0"}},
         {"onbatt, overload", "", "overloadend", ""}},
        {"a word cleared while unreachable", {{"ONLINE REPLACEBATT"}, {"fail"}, {"fail"}, {"ONLINE"}},
         {"replacebatt", "", "unreachable", "reachable, replacebattend"}},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        host_entry host{};
        std::snprintf(host.host, sizeof host.host, "ups-%zu", k);
        for (size_t i = 0; i < cases[k].polls.size(); ++i)
            EXPECT_EQ(cycle(T + 100 * static_cast<long long>(k) + 10 * static_cast<long long>(i), {host},
                            {cases[k].polls[i]}),
                      cases[k].events[i])
                << cases[k].name << ", poll " << i;
    }
    // The failed polls' reasons are in their samples.
    EXPECT_EQ(query_text(path_, "SELECT group_concat(coalesce(error, 'ok'), '|') FROM samples"
                                " WHERE host = (SELECT id FROM hosts WHERE name = 'ups-2')"),
              "ok|error reply: ERR ACCESS-DENIED|empty report|ok");
    // The outage of comm lost: one, with the lowest of what was known.
    EXPECT_EQ(outages("ups-4"), "400-430 line 45 14");
}

TEST_F(Cycle, TheEndOfAnOverloadOrABatteryWarningIsToldInWords)
{
    EXPECT_EQ(cycle(T, {"ONLINE OVERLOAD REPLACEBATT"}), "overload, replacebatt");
    EXPECT_EQ(cycle(T + 10, {"ONLINE"}), "overloadend, replacebattend");
    ASSERT_EQ(count_, 2);
    EXPECT_STREQ(events_[0].message, "Server room (127.0.0.1) is no longer overloaded: 23 % load");
    EXPECT_STREQ(events_[1].message, "Server room (127.0.0.1) no longer asks for a new battery");
    EXPECT_STREQ(events_[1].status, "ONLINE");
}

// An error reply's words reach the log, the database and --notify with
// their control bytes escaped: nothing from the network drives a terminal.
TEST_F(Cycle, AnErrorReplyIsStoredWithItsControlBytesEscaped)
{
    host_entry host{};
    std::snprintf(host.host, sizeof host.host, "%s", "ups-esc");
    std::unique_ptr<status_report> reply = answered("ups-esc", "ERR \x1b[31mDENIED\x07 \\ now\nsecond line");
    recorder_event events[4];
    int count = 0;
    char why[256];
    ASSERT_EQ(recorder_write_cycle(&host, 1, reply.get(), nullptr, T, 10, 400, events, 4, &count, why, sizeof why), 0)
        << why;
    EXPECT_EQ(query_text(path_, "SELECT error FROM samples"), "error reply: ERR \\x1B[31mDENIED\\x07 \\\\ now");
}

TEST_F(Cycle, ARestartTakesUpTheStateSoNothingIsNoticedTwice)
{
    EXPECT_EQ(cycle(T, {"ONLINE"}), "");
    EXPECT_EQ(cycle(T + 10, {"ONBATT", "80.0", "30.0"}), "onbatt");
    recorder_close();
    open();
    EXPECT_EQ(cycle(T + 20, {"ONBATT", "70.0", "25.0"}), "");
    EXPECT_EQ(cycle(T + 30, {"fail"}), "");
    recorder_close();
    open();
    // The failed poll before the restart counts: this is the second.
    EXPECT_EQ(cycle(T + 40, {"fail"}), "unreachable");
    recorder_close();
    open();
    EXPECT_EQ(cycle(T + 50, {"fail"}), "");
    EXPECT_EQ(cycle(T + 60, {"ONLINE"}), "reachable, online");
    EXPECT_EQ(outages(), "10-20 lost 70 25");
}

TEST_F(Cycle, AClockSetBackNeverPutsACycleBeforeOneStored)
{
    const struct {
        long long clock;
        scripted_poll poll;
        const char *events;
        long long stored;
    } steps[] = {
        {T, {"ONLINE"}, "", T},
        {T + 10, {"ONBATT", "80.0", "30.0"}, "onbatt", T + 10},
        {T - 3600, {"ONBATT", "70.0", "28.0"}, "", T + 11},
        {T - 3590, {"ONBATT LOWBATT", "9.0", "3.0"}, "lowbatt", T + 12},
        {T + 100, {"ONLINE"}, "online", T + 100},
    };
    for (const auto &step : steps) {
        EXPECT_EQ(cycle(step.clock, step.poll), step.events);
        if (count_ > 0) {
            EXPECT_EQ(events_[0].time, step.stored);
        }
    }
    EXPECT_EQ(query_text(path_, "SELECT group_concat((time - " + std::to_string(T) + ") || ':' || seconds, ' ')"
                                " FROM (SELECT time, seconds FROM samples ORDER BY time)"),
              "0:10 10:10 11:1 12:1 100:10");
    EXPECT_EQ(outages(), "10-100 line 9 3");
    history_handle reader = open_history(path_, HISTORY_READ);
    int interval = 0;
    long long last = 0;
    EXPECT_EQ(history_recorder_info(reader.get(), &interval, &last), 1);
    EXPECT_EQ(last, T + 100);
    EXPECT_EQ(interval, INTERVAL);
}

// A write that fails part way (its file may not grow, the disk is full):
// nothing of the cycle is stored, the last committed one is intact, and
// once writing works again the next cycle stores what the failed one saw.
class FailedWrite : public Cycle {
protected:
    void fails_then_recovers(const std::function<void()> &break_writes, const std::function<void()> &mend_writes)
    {
        ASSERT_EQ(cycle(T, {"ONLINE"}), "");
        ASSERT_EQ(result_, RECORDER_CYCLE_WRITTEN);
        break_writes();
        EXPECT_EQ(cycle(T + 10, {"ONBATT", "80.0", "30.0"}), "");
        EXPECT_EQ(result_, RECORDER_CYCLE_FAILED);
        EXPECT_NE(why_.find("history: "), std::string::npos) << why_;
        EXPECT_EQ(cycle(T + 20, {"ONBATT", "75.0", "29.0"}), "");
        EXPECT_EQ(result_, RECORDER_CYCLE_FAILED);
        mend_writes();
        EXPECT_EQ(query_number(path_, "SELECT max(time) FROM samples"), T);
        EXPECT_EQ(cycle(T + 30, {"ONBATT", "70.0", "28.0"}), "onbatt");
        EXPECT_EQ(result_, RECORDER_CYCLE_WRITTEN) << why_;
        EXPECT_EQ(cycle(T + 40, {"ONLINE"}), "online");
        EXPECT_EQ(outages(), "30-40 line 70 28");
        EXPECT_EQ(query_text(path_, "SELECT group_concat(time - " + std::to_string(T) + ") FROM samples"), "0,30,40");
        EXPECT_EQ(query_text(path_, "PRAGMA integrity_check"), "ok");
    }
};

TEST_F(FailedWrite, AFileThatMayNotGrow)
{
    // Writes past the limit fail with EFBIG instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    fails_then_recovers(
        [&] {
            rlimit none = saved;
            none.rlim_cur = 0;
            setrlimit(RLIMIT_FSIZE, &none);
        },
        [&] { setrlimit(RLIMIT_FSIZE, &saved); });
}

TEST_F(FailedWrite, AFullFileSystem)
{
    // A small file system of this test's own, in a mount namespace of its
    // own (the test runs in a process of its own).
    if (!running_as_root() || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "needs root and a mount namespace of its own";
    recorder_close();
    const std::string mnt = dir_.file("small");
    mkdir(mnt.c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
    path_ = mnt + "/history.db";
    open();
    const std::string filler = mnt + "/filler";
    fails_then_recovers(
        [&] {
            std::ofstream out(filler, std::ios::binary);
            const std::string block(4096, 'x');
            while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
                ;
        },
        [&] { std::remove(filler.c_str()); });
    recorder_close();
    umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(Cycle, TheDaemonsEventLinesAreStoredOnceAndAHostNamedTwiceOnce)
{
    const std::vector<host_entry> hosts = {SERVER_ROOM, UPS2, SERVER_ROOM};
    const std::vector<scripted_poll> online = {{"ONLINE"}, {"ONLINE"}, {"ONLINE"}};
    cycle(T, hosts, online, {"a\nb\n", "", "x\n"});
    cycle(T + 10, hosts, online, {"b\nc\n", "fail", ""});
    cycle(T + 20, hosts, online);
    cycle(T + 30, hosts, online, {"ERR ACCESS-DENIED", "u\n", ""});
    history_handle reader = open_history(path_, HISTORY_READ);
    char text[256];
    int lines = 0;
    ASSERT_EQ(history_event_lines(reader.get(), SERVER_ROOM.host, text, sizeof text, &lines), HISTORY_OK);
    EXPECT_STREQ(text, "a\nb\nc\n");
    ASSERT_EQ(history_event_lines(reader.get(), UPS2.host, text, sizeof text, &lines), HISTORY_OK);
    EXPECT_STREQ(text, "u\n");
    EXPECT_EQ(query_number(path_, "SELECT count(*) FROM samples"), 4 * 2);
}

// Event logs fetched between two cycles: their new lines are stored at the
// time of the fetch, a failed fetch and a host named twice change nothing,
// and the cycle that fetches the same log again adds only what is newer.
TEST_F(Cycle, EventLinesFetchedBetweenCyclesAreStoredOnce)
{
    const std::vector<host_entry> hosts = {SERVER_ROOM, UPS2, SERVER_ROOM};
    const std::vector<scripted_poll> online = {{"ONLINE"}, {"ONLINE"}, {"ONLINE"}};
    cycle(T, hosts, online, {"a\n", "u\n", ""});
    auto server_room = answered(SERVER_ROOM.host, "a\nb\n");
    auto ups2 = failed(UPS2.host, "refused");
    auto twice = answered(SERVER_ROOM.host, "x\n");
    const status_report *between[] = {server_room.get(), ups2.get(), twice.get()};
    char why[512] = "";
    ASSERT_EQ(recorder_write_events(hosts.data(), 3, between, T + 30, why, sizeof why), 0) << why;
    cycle(T + 120, hosts, online, {"a\nb\nc\n", "u\nv\n", ""});
    EXPECT_EQ(query_text(path_, "SELECT group_concat(line || '@' || (time - " + std::to_string(T) + "), ' ')"
                                " FROM (SELECT line, time FROM event_lines ORDER BY host, seq)"),
              "a@0 b@30 c@120 u@0 v@120");
    EXPECT_EQ(query_number(path_, "SELECT last_cycle FROM recorder"), T + 120);
}

} // namespace
