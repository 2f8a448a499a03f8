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
// The seconds between cycles, handed to the recorder with each cycle. It is also the most that one
// sample counts for, as the clock test below shows.
constexpr int INTERVAL = 10;

const host_entry SERVER_ROOM = {"127.0.0.1", "Server room"};
const host_entry UPS2 = {"ups2", ""};

// A poll: a report with the STATUS words given (and charge, runtime), or,
// for "fail", a fetch that failed.
struct scripted_poll {
    std::string status;
    std::string charge = "";
    std::string runtime = "";
    std::string text = ""; // the whole report, when given
};

// A short report with the words and texts of a test.
scripted_poll test_poll(const std::string &status, const std::string &selftest, const std::string &charge,
                        const std::string &lastxfer = "Line voltage notch or spike", const std::string &extra = "")
{
    return {status, charge, "", "STATUS   : " + status + "\nBCHARGE  : " + charge + " Percent\nTIMELEFT : 30.0 Minutes\n" +
                                    "SELFTEST : " + selftest + "\nLASTXFER : " + lastxfer + "\n" + extra};
}

std::unique_ptr<status_report> report_for(const std::string &host, const scripted_poll &p)
{
    if (!p.text.empty())
        return answered(host, p.text);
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

// An unknown reading is written "?", since printf may print NaN with or without a sign. %g drops
// trailing zeros, so the expected strings say 9 and not 9.0.
std::string number(double value)
{
    if (std::isnan(value))
        return "?";
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Each test has a directory and a database of its own. recorder_open hands back no handle, so the
// recorder is one per process and has to be closed before the next test opens it.
class Cycle : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.file("history.db");
        open();
    }
    void TearDown() override { recorder_close(); }

    // Also used by the restart tests, which close and open the same path again. An ASSERT in here
    // leaves this function alone, not the test that called it.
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
        // Sized once and not changed again, because log_pointers keeps addresses of its elements.
        // Growing it later would leave those pointers dangling.
        std::vector<status_report> log_reports(logs.size());
        std::vector<const status_report *> log_pointers(hosts.size(), nullptr);
        for (size_t i = 0; i < hosts.size(); ++i)
            reports[i] = *report_for(hosts[i].host, polls[i]);
        for (size_t i = 0; i < logs.size(); ++i) {
            // An empty text means that no log was fetched for this host, and its pointer stays
            // null. That differs from "fail", where a report exists and says that the fetch
            // failed.
            if (logs[i].empty())
                continue;
            log_reports[i] = logs[i] == "fail" ? *failed(hosts[i].host, "refused") : *answered(hosts[i].host, logs[i]);
            log_pointers[i] = &log_reports[i];
        }
        char why[512] = "";
        // Without logs the recorder gets a null pointer in place of the array. The result, the
        // number of events and the reason stay in members, so a test can look at them after
        // comparing the names.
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
        // Reads through a handle of its own while the recorder keeps the database open, so it sees
        // what has been committed and not what the recorder holds in memory.
        history_handle reader = open_history(path_, HISTORY_READ);
        history_outage list[20];
        int count = 0, all = 0;
        EXPECT_EQ(history_outages(reader.get(), host, list, 20, &count, &all), HISTORY_OK);
        if (total != nullptr)
            *total = all;
        std::string out;
        // An end of 0 marks an outage still going on and leaves nothing after the dash, as in "60-
        // ongoing 40 10". total may exceed the 20 entries asked for, which is why it is handed out
        // apart from the list.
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
    // The lowest readings are kept over the whole outage, not taken from its last poll: charge
    // goes 84, 70, 9, 12 and keeps 9, runtime goes 31.2, 25, 3.4, 4 and keeps 3.4. The outage ends
    // at the poll that first saw line power, T + 50.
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
            // The count is asserted first, since events_[0] would otherwise hold whatever an
            // earlier cycle left there.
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

TEST_F(Cycle, AnOutageLostWhenTheHostGoesDarkIsTakenUpWhenItAnswersStillOnBattery)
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
        {60, {"ONBATT", "40.0", "10.0"}, "reachable"},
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
            // Silent on battery: since when is kept.
            EXPECT_EQ(latest()->on_battery_since, T + 10);
        }
        if (step.at == 60) {
            EXPECT_EQ(outages(), "10- ongoing 40 10");
            EXPECT_EQ(latest()->on_battery_since, T + 10);
        }
    }
    int total = 0;
    EXPECT_EQ(outages(SERVER_ROOM.host, &total), "10-70 line 40 10");
    EXPECT_EQ(total, 1);
    auto l = latest();
    EXPECT_EQ(l->last_good, T + 70);
    EXPECT_EQ(l->report_time, T + 70);
}

TEST_F(Cycle, AnOutageLostInSilenceStaysLostWhenTheHostIsBackOnLineOrOnBatteryAgain)
{
    const struct {
        const char *name;
        scripted_poll back;
        const char *events;
        const char *outages;
    } cases[] = {
        {"on line", {"ONLINE", "90.0", "40.0"}, "reachable, online", "10-20 lost 60 20"},
        // Its own count says it went on battery again after it was last seen.
        {"on battery again", test_poll("ONBATT", "NO", "70.0", "Low line voltage", "TONBATT  : 5 Seconds\n"),
         "reachable, onbatt", "500- ongoing 70 30, 10-20 lost 60 20"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorder_close();
        std::remove(path_.c_str());
        open();
        cycle(T, {"ONLINE"});
        cycle(T + 10, {"ONBATT", "80.0", "30.0"});
        cycle(T + 20, {"ONBATT", "60.0", "20.0"});
        cycle(T + 30, {"fail"});
        EXPECT_EQ(cycle(T + 40, {"fail"}), "unreachable");
        EXPECT_EQ(cycle(T + 500, c.back), c.events);
        EXPECT_EQ(outages(), c.outages);
    }
}

TEST_F(Cycle, AHostThatLeavesTheListClosesItsOutageLostAtItsLastGoodPoll)
{
    const host_entry both[] = {SERVER_ROOM, UPS2};
    cycle(T, {both[0], both[1]}, {{"ONLINE"}, {"ONLINE"}});
    EXPECT_EQ(cycle(T + 10, {both[0], both[1]}, {{"ONLINE"}, {"ONBATT", "80.0", "30.0"}}), "ups2 onbatt");
    char why[256];
    EXPECT_EQ(recorder_close_departed(both, 2, why, sizeof why), 0) << why;
    EXPECT_EQ(outages(UPS2.host), "10- ongoing 80 30");
    // Gone from the list; re-added later on line, it finds nothing open.
    cycle(T + 20, {both[0]}, {{"ONLINE"}});
    EXPECT_EQ(recorder_close_departed(both, 1, why, sizeof why), 1) << why;
    EXPECT_EQ(outages(UPS2.host), "10-10 lost 80 30");
    EXPECT_EQ(cycle(T + 900, {both[0], both[1]}, {{"ONLINE"}, {"ONLINE"}}), "ups2 online");
    EXPECT_EQ(outages(UPS2.host), "10-10 lost 80 30");
}

// The host's tests, newest first: "start-end kind ended result
// start-charge lowest-charge", times from T.
std::string tests_of(const std::string &path, const char *host = SERVER_ROOM.host)
{
    history_handle reader = open_history(path, HISTORY_READ);
    history_test list[20];
    int count = 0, all = 0;
    EXPECT_EQ(history_tests(reader.get(), host, list, 20, &count, &all), HISTORY_OK);
    std::string out;
    for (int i = 0; i < count; ++i) {
        const history_test &t = list[i];
        out += (out.empty() ? "" : ", ") + std::to_string(t.start - T) + "-" +
               (t.end != 0 ? std::to_string(t.end - T) : "") + " " + t.kind + " " + t.ended + " " +
               (t.result[0] ? t.result : "?") + " " + number(t.start_charge_percent) + " " +
               number(t.lowest_charge_percent);
    }
    return out;
}

TEST_F(Cycle, SelfTestsAndCalibrationsAreTestsNotOutages)
{
    const struct {
        const char *name;
        std::vector<scripted_poll> polls; // every 10 s from T
        const char *events;               // the not-quiet ones, joined
        const char *tests;
        const char *outages;
    } cases[] = {
        {"a self-test that passes",
         {test_poll("ONLINE", "NO", "100.0"), test_poll("ONBATT", "IP", "100.0"), test_poll("ONBATT", "IP", "97.0"),
          test_poll("ONLINE", "OK", "96.0")},
         "", "10-30 selftest done OK 100 97", ""},
        {"named by LASTXFER, failing",
         {test_poll("ONLINE", "NO", "100.0"), test_poll("ONBATT", "NO", "99.0", "Automatic or explicit self test"),
          test_poll("ONLINE", "BT", "98.0", "Automatic or explicit self test")},
         "selftestfailed", "10-20 selftest done BT 99 99", ""},
        {"its result a poll later",
         {test_poll("ONLINE", "NO", "100.0"), test_poll("ONBATT", "IP", "99.0"), test_poll("ONLINE", "IP", "98.0"),
          test_poll("ONLINE", "NG", "98.0")},
         "selftestfailed", "10-20 selftest done NG 99 99", ""},
        {"longer than the limit",
         {test_poll("ONLINE", "NO", "100.0"), test_poll("ONBATT", "IP", "99.0"), test_poll("ONBATT", "IP", "90.0"),
          test_poll("ONBATT", "IP", "85.0"), test_poll("ONBATT", "IP", "80.0"), test_poll("ONBATT", "IP", "75.0"),
          test_poll("ONBATT", "IP", "70.0"), test_poll("ONBATT", "IP", "65.0"), test_poll("ONBATT", "IP", "60.0")},
         "onbatt", "10-80 selftest outage ? 99 65", "10- ongoing 60 30"},
        {"reaching low battery",
         {test_poll("ONLINE", "NO", "100.0"), test_poll("ONBATT", "IP", "30.0"),
          test_poll("ONBATT LOWBATT", "IP", "9.0")},
         "onbatt, lowbatt", "10-20 selftest outage ? 30 30", "10- ongoing 9 30"},
        {"a calibration, low battery told as always",
         {test_poll("ONLINE", "NO", "100.0"), test_poll("ONBATT CAL", "NO", "90.0"),
          test_poll("ONBATT CAL", "NO", "50.0"), test_poll("ONBATT CAL LOWBATT", "NO", "25.0"),
          test_poll("ONLINE", "NO", "25.0")},
         "lowbatt", "10-40 calibration done NO 90 25", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorder_close();
        std::remove(path_.c_str());
        open();
        std::string told;
        for (size_t i = 0; i < c.polls.size(); ++i) {
            cycle(T + 10 * static_cast<long long>(i), c.polls[i]);
            for (int e = 0; e < count_; ++e)
                if (!events_[e].quiet)
                    told += (told.empty() ? "" : ", ") + std::string(events_[e].name);
        }
        EXPECT_EQ(told, c.events);
        EXPECT_EQ(tests_of(path_), c.tests);
        EXPECT_EQ(outages(), c.outages);
    }
}

TEST_F(Cycle, ATestsTransitionsAreStoredAndSaySoInTheirMessages)
{
    recorder_set_notifying(1);
    cycle(T, test_poll("ONLINE", "NO", "100.0"));
    EXPECT_EQ(cycle(T + 10, test_poll("ONBATT", "IP", "100.0")), "selftest");
    EXPECT_STREQ(events_[0].message, "Server room (127.0.0.1) is on battery for a self-test: 100 % charge, 30 min left");
    EXPECT_EQ(events_[0].quiet, 1);
    EXPECT_EQ(cycle(T + 20, test_poll("ONLINE", "BT", "95.0")), "selftestend, selftestfailed");
    EXPECT_STREQ(events_[0].message, "Server room (127.0.0.1) has finished its self-test (SELFTEST BT)");
    EXPECT_STREQ(events_[1].message, "Server room (127.0.0.1) failed its self-test (SELFTEST BT)");
    EXPECT_EQ(events_[1].quiet, 0);
    EXPECT_EQ(query_text(path_, "SELECT group_concat(name, ' ') FROM transitions"), "selftest selftestend selftestfailed");
    // Only the failure waits for a program to start.
    EXPECT_EQ(query_text(path_, "SELECT group_concat(coalesce(started, '-'), ' ') FROM transitions"), "- - 0");
    recorder_set_notifying(0);
}

TEST_F(Cycle, AHostOnBatteryAtItsFirstPollHasAnOutageFromThatPoll)
{
    // With no earlier state to compare, conditions present at the first poll are reported. A host
    // first seen on line power gives nothing, as the other tests show.
    EXPECT_EQ(cycle(T, {"ONBATT REPLACEBATT", "50.0", "12.5"}), "onbatt, replacebatt");
    EXPECT_EQ(cycle(T + 10, {"ONBATT REPLACEBATT", "48.0", "12.0"}), "");
    EXPECT_EQ(outages(), "0- ongoing 48 12");
    auto l = latest();
    EXPECT_EQ(l->on_battery_since, T);
    EXPECT_TRUE(l->sample.reachable);
    EXPECT_EQ(l->sample.flags, static_cast<unsigned>(UPS_ONBATT | UPS_REPLACEBATT));
    EXPECT_DOUBLE_EQ(l->sample.readings.charge_percent, 48);
    EXPECT_DOUBLE_EQ(l->sample.readings.line_volts, 229.6);
    // The stored report is the text of the latest poll, so it shows 48.0 and not the 50.0 of the
    // first.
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
    // Escape and bell become \x1B and \x07, and a backslash is doubled so that a real one cannot
    // be taken for an escape. The text ends at the first newline; "second line" is not stored.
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
    // The state is read back from the database. A recorder that started afresh would report
    // "onbatt" again here and open a second outage.
    EXPECT_EQ(cycle(T + 20, {"ONBATT", "70.0", "25.0"}), "");
    EXPECT_EQ(cycle(T + 30, {"fail"}), "");
    recorder_close();
    open();
    // The failed poll before the restart counts: this is the second.
    EXPECT_EQ(cycle(T + 40, {"fail"}), "unreachable");
    recorder_close();
    open();
    // The third failure in a row, again just after a restart. That the host was already given up
    // has to survive as well, or it would be reported once more.
    EXPECT_EQ(cycle(T + 50, {"fail"}), "");
    EXPECT_EQ(cycle(T + 60, {"ONLINE"}), "reachable, online");
    EXPECT_EQ(outages(), "10-20 lost 70 25");
}

long long fake_monotonic_ms = 0;
long long fake_monotonic()
{
    return fake_monotonic_ms;
}

// The wall clock set back an hour, then two years ahead and back again,
// while the monotonic clock runs on at 10 s a cycle: stored time is the
// wall clock, each step is told once, the outage lasts the 40 s that
// passed, and pruning by a clock two years ahead deletes nothing.
TEST_F(Cycle, StepsOfTheWallClockAreToldAndChangeNoDuration)
{
    const long long YEARS = 2 * 365 * 86400;
    recorder_use_monotonic_clock(fake_monotonic);
    const struct {
        long long wall; // from T
        scripted_poll poll;
        const char *events;
        long long step;
    } steps[] = {
        {0, {"ONLINE"}, "", 0},
        {10, {"ONBATT", "80.0", "30.0"}, "onbatt", 0},
        {20 - 3600, {"ONBATT", "70.0", "28.0"}, "", -3600},
        {30 - 3600, {"ONBATT LOWBATT", "9.0", "3.0"}, "lowbatt", 0},
        {40 - 3600 + YEARS, {"ONBATT LOWBATT", "8.0", "2.0"}, "", YEARS},
        {50 - 3600, {"ONLINE"}, "online", -YEARS},
        {55 - 3600, {"ONLINE"}, "", 0}, // 5 s late against 10 s on the monotonic clock: no step
    };
    long long ms = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.wall);
        fake_monotonic_ms = ms;
        ms += 10000;
        EXPECT_EQ(cycle(T + step.wall, step.poll), step.events);
        EXPECT_EQ(result_, RECORDER_CYCLE_WRITTEN) << why_;
        EXPECT_EQ(recorder_clock_step(), step.step);
        if (count_ > 0) {
            EXPECT_EQ(events_[0].time, T + step.wall);
        }
    }
    recorder_use_monotonic_clock(nullptr);
    EXPECT_EQ(query_text(path_, "SELECT group_concat((time - " + std::to_string(T) + ") || ':' || seconds, ' ')"
                                " FROM (SELECT time, seconds FROM samples ORDER BY time)"),
              "-3580:10 -3570:10 -3550:10 -3545:10 0:10 10:10 " + std::to_string(40 - 3600 + YEARS) + ":10");
    EXPECT_EQ(outages(), "-3590--3550 line 8 2");
    EXPECT_EQ(query_number(path_, "SELECT count(*) FROM transitions"), 3);
    // The hour lived again is rolled up again.
    EXPECT_LE(query_number(path_, "SELECT minutes_done FROM recorder"), T - 3540);
    history_handle reader = open_history(path_, HISTORY_READ);
    int interval = 0;
    long long last = 0;
    EXPECT_EQ(history_recorder_info(reader.get(), &interval, &last), 1);
    EXPECT_EQ(last, T + 55 - 3600);
}

TEST_F(Cycle, ASelfTestAcrossAStepOfTheWallClockIsNoLongerThanItWas)
{
    recorder_use_monotonic_clock(fake_monotonic);
    const struct {
        long long wall; // from T
        scripted_poll poll;
        const char *events;
    } steps[] = {
        {0, test_poll("ONLINE", "NO", "100.0"), ""},
        {10, test_poll("ONBATT", "IP", "99.0"), "selftest"},
        {20 + 3600, test_poll("ONBATT", "IP", "98.0"), ""},
        {30 + 3600, test_poll("ONLINE", "OK", "98.0"), "selftestend"},
    };
    long long ms = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.wall);
        fake_monotonic_ms = ms;
        ms += 10000;
        EXPECT_EQ(cycle(T + step.wall, step.poll), step.events);
    }
    recorder_use_monotonic_clock(nullptr);
    EXPECT_EQ(tests_of(path_), "3610-3630 selftest done OK 99 98");
    EXPECT_EQ(outages(), "");
}

// A host that goes dark just after the wall clock was set back: its outage
// ends "lost" at its last good poll, which moved with the clock, so it
// lasted what it did.
TEST_F(Cycle, AnOutageLostAfterAStepEndsAtTheLastGoodPollOnTheNewClock)
{
    recorder_use_monotonic_clock(fake_monotonic);
    const struct {
        long long wall; // from T
        scripted_poll poll;
        const char *events;
    } steps[] = {
        {0, {"ONLINE"}, ""},
        {10, {"ONBATT", "80.0", "30.0"}, "onbatt"},
        {20, {"ONBATT", "75.0", "29.0"}, ""},
        {30 - 3600, {"fail"}, ""},
        {40 - 3600, {"fail"}, "unreachable"},
    };
    long long ms = 0;
    for (const auto &step : steps) {
        fake_monotonic_ms = ms;
        ms += 10000;
        EXPECT_EQ(cycle(T + step.wall, step.poll), step.events) << step.wall;
    }
    recorder_use_monotonic_clock(nullptr);
    EXPECT_EQ(outages(), "-3590--3580 lost 75 29");
}

// The cycle's wall time is read as it begins, before its fetch: the
// monotonic clock read then, not when the cycle is written, so a fetch that
// takes 25 s is no step back of the wall clock, and each sample stands for
// the time between the cycles' starts.
TEST_F(Cycle, ASlowFetchIsNoStepOfTheWallClock)
{
    recorder_use_monotonic_clock(fake_monotonic);
    const struct {
        long long wall; // from T, read as the cycle begins
        long long begun_ms, written_ms;
    } cycles[] = {{0, 0, 100}, {10, 10000, 35000}, {20, 20000, 20100}};
    for (const auto &c : cycles) {
        SCOPED_TRACE(c.wall);
        fake_monotonic_ms = c.begun_ms;
        recorder_cycle_begins();
        fake_monotonic_ms = c.written_ms;
        EXPECT_EQ(cycle(T + c.wall, {"ONLINE"}), "");
        EXPECT_EQ(result_, RECORDER_CYCLE_WRITTEN) << why_;
        EXPECT_EQ(recorder_clock_step(), 0);
    }
    recorder_use_monotonic_clock(nullptr);
    EXPECT_EQ(query_text(path_, "SELECT group_concat((time - " + std::to_string(T) + ") || ':' || seconds, ' ')"
                                " FROM (SELECT time, seconds FROM samples ORDER BY time)"),
              "0:10 10:10 20:10");
}

// Without a monotonic clock (a restart, --once) the stored times decide:
// a clock behind the last cycle stores its own time all the same, a sample
// stands for no negative time, and an outage ends no earlier than it began.
TEST_F(Cycle, AfterARestartTheStoredTimesDecideClampedAtZero)
{
    EXPECT_EQ(cycle(T, {"ONLINE"}), "");
    EXPECT_EQ(cycle(T + 10, {"ONBATT", "80.0", "30.0"}), "onbatt");
    EXPECT_EQ(cycle(T + 10, {"ONBATT", "79.0", "30.0"}), ""); // a second --once within the second
    EXPECT_EQ(cycle(T - 3600, {"ONLINE"}), "online");
    EXPECT_EQ(events_[0].time, T - 3600);
    EXPECT_EQ(query_text(path_, "SELECT group_concat((time - " + std::to_string(T) + ") || ':' || seconds, ' ')"
                                " FROM (SELECT time, seconds FROM samples ORDER BY time)"),
              "-3600:1 0:10 10:10");
    EXPECT_EQ(outages(), "10-10 line 79 30");
    EXPECT_EQ(query_number(path_, "SELECT last_cycle FROM recorder"), T - 3600);
}

// A write that fails part way (its file may not grow, the disk is full):
// nothing of the cycle is stored, the last committed one is intact; the
// failed cycles are judged in memory, so their transitions are told (not
// stored) each once, an outage that begins and ends while writing fails is
// told too, and once writing works again the outages of that time are
// stored and nothing is told twice.
class FailedWrite : public Cycle {
protected:
    void fails_then_recovers(const std::function<void()> &break_writes, const std::function<void()> &mend_writes)
    {
        ASSERT_EQ(cycle(T, {"ONLINE"}), "");
        ASSERT_EQ(result_, RECORDER_CYCLE_WRITTEN);
        const struct {
            long long at;
            scripted_poll poll;
            const char *events;
            int result;
            const std::function<void()> *before;
        } steps[] = {
            {10, {"ONBATT", "80.0", "30.0"}, "onbatt", RECORDER_CYCLE_FAILED, &break_writes},
            {20, {"ONBATT", "75.0", "29.0"}, "", RECORDER_CYCLE_FAILED, nullptr},
            {30, {"ONBATT", "70.0", "28.0"}, "", RECORDER_CYCLE_WRITTEN, &mend_writes},
            {40, {"ONLINE"}, "online", RECORDER_CYCLE_WRITTEN, nullptr},
            {50, {"ONBATT", "60.0", "20.0"}, "onbatt", RECORDER_CYCLE_FAILED, &break_writes},
            {60, {"ONLINE"}, "online", RECORDER_CYCLE_FAILED, nullptr},
            {70, {"ONLINE"}, "", RECORDER_CYCLE_WRITTEN, &mend_writes},
        };
        for (const auto &step : steps) {
            SCOPED_TRACE(step.at);
            if (step.before != nullptr)
                (*step.before)();
            EXPECT_EQ(cycle(T + step.at, step.poll), step.events);
            EXPECT_EQ(result_, step.result) << why_;
            if (step.result == RECORDER_CYCLE_FAILED) {
                EXPECT_NE(why_.find("history: "), std::string::npos) << why_;
                for (int i = 0; i < count_; ++i)
                    EXPECT_EQ(events_[i].id, 0);
            }
        }
        EXPECT_EQ(outages(), "50-60 line 60 20, 10-40 line 70 28");
        EXPECT_EQ(query_text(path_, "SELECT group_concat(time - " + std::to_string(T) + ") FROM samples"),
                  "0,30,40,70");
        EXPECT_EQ(query_text(path_, "SELECT group_concat(name) FROM transitions"), "online");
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
            // The soft limit alone is lowered. The hard limit stays, so the process may raise the
            // soft one again afterwards without special rights.
            rlimit none = saved;
            none.rlim_cur = 0;
            setrlimit(RLIMIT_FSIZE, &none);
        },
        [&] { setrlimit(RLIMIT_FSIZE, &saved); });
}

// The wall clock set back while writes fail, an outage going on: once
// writing works the outage is the one it was, moved with the clock, and
// lasts the time that passed.
TEST_F(FailedWrite, AStepWhileWritesFailMovesTheOngoingOutageOnce)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    recorder_use_monotonic_clock(fake_monotonic);
    fake_monotonic_ms = 0;
    EXPECT_EQ(cycle(T, {"ONBATT", "80.0", "30.0"}), "onbatt");
    rlimit none = saved;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &none);
    fake_monotonic_ms = 10000;
    EXPECT_EQ(cycle(T + 10 - 3600, {"ONBATT", "70.0", "28.0"}), "");
    EXPECT_EQ(result_, RECORDER_CYCLE_FAILED);
    EXPECT_EQ(recorder_clock_step(), -3600);
    setrlimit(RLIMIT_FSIZE, &saved);
    fake_monotonic_ms = 20000;
    EXPECT_EQ(cycle(T + 20 - 3600, {"ONBATT", "60.0", "27.0"}), "");
    EXPECT_EQ(result_, RECORDER_CYCLE_WRITTEN) << why_;
    fake_monotonic_ms = 30000;
    EXPECT_EQ(cycle(T + 30 - 3600, {"ONLINE"}), "online");
    recorder_use_monotonic_clock(nullptr);
    EXPECT_EQ(outages(), "-3600--3570 line 60 27");
}

TEST_F(FailedWrite, AFullFileSystem)
{
    // A small file system of this test's own, in a mount namespace of its
    // own (the test runs in a process of its own).
    if (!running_as_root() || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "needs root and a mount namespace of its own";
    // SetUp opened a database in the ordinary directory. It is closed before path_ moves to the
    // small file system, where the helpers then read as well.
    recorder_close();
    const std::string mnt = dir_.file("small");
    mkdir(mnt.c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
    path_ = mnt + "/history.db";
    open();
    const std::string filler = mnt + "/filler";
    fails_then_recovers(
        [&] {
            // Writes blocks until the stream fails, which is when the 2 MB are used up. The stream
            // is closed at the end of the lambda, and removing the file gives the space back.
            std::ofstream out(filler, std::ios::binary);
            const std::string block(4096, 'x');
            while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
                ;
        },
        [&] { std::remove(filler.c_str()); });
    // The database is closed first, so that no open file keeps the file system busy when it is
    // taken away.
    recorder_close();
    umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(Cycle, TheDaemonsEventLinesAreStoredOnceAndAHostNamedTwiceOnce)
{
    const std::vector<host_entry> hosts = {SERVER_ROOM, UPS2, SERVER_ROOM};
    const std::vector<scripted_poll> online = {{"ONLINE"}, {"ONLINE"}, {"ONLINE"}};
    // The next log repeats "b" and adds "c", so just "c" is new. The third entry names the first
    // host again and its "x" is left out. A failed fetch, a cycle without logs and an error reply
    // add no lines.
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
    // Four cycles with two different hosts each; the repeated name gives no sample of its own.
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
    // The array borrows the reports, so the three owners above have to outlive the call.
    const status_report *between[] = {server_room.get(), ups2.get(), twice.get()};
    char why[512] = "";
    ASSERT_EQ(recorder_write_events(hosts.data(), 3, between, T + 30, why, sizeof why), 0) << why;
    cycle(T + 120, hosts, online, {"a\nb\nc\n", "u\nv\n", ""});
    // A line keeps the time at which it was first stored: "b" stays at 30 although the log of the
    // cycle at 120 holds it again. The failed fetch for ups2 leaves "u" alone, so "v" is all the
    // later log adds.
    EXPECT_EQ(query_text(path_, "SELECT group_concat(line || '@' || (time - " + std::to_string(T) + "), ' ')"
                                " FROM (SELECT line, time FROM event_lines ORDER BY host, seq)"),
              "a@0 b@30 c@120 u@0 v@120");
    EXPECT_EQ(query_number(path_, "SELECT last_cycle FROM recorder"), T + 120);
}

// A report with the readings of a discharge: load, charge, runtime
// estimate, battery volts and temperature.
scripted_poll discharge_poll(const std::string &status, double load, double charge, double runtime, double volts,
                             double celsius, const std::string &lastxfer = "Low line voltage")
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "STATUS   : %s\nLOADPCT  : %.1f Percent\nBCHARGE  : %.1f Percent\nTIMELEFT : %.1f Minutes\n"
                  "BATTV    : %.1f Volts\nITEMP    : %.1f C\nLASTXFER : %s\nBATTDATE : 2026-06-01\n",
                  status.c_str(), load, charge, runtime, volts, celsius, lastxfer.c_str());
    return {status, "", "", text};
}

// An outage from start of polls every 10 s on battery: the charge falls a
// point and the estimate a minute a poll, the volts a tenth; the load is
// 30 % then 50 %, the temperature 30 °C; the first poll after it is on line.
void run_outage(std::function<void(long long, const scripted_poll &)> poll, long long start, int polls,
                const char *lastxfer = "Low line voltage")
{
    for (int i = 0; i < polls; ++i)
        poll(start + 10 * i, discharge_poll(i + 1 == polls ? "ONBATT LOWBATT" : "ONBATT", i < polls / 2 ? 30 : 50,
                                            100 - i, 40 - i, 27 - 0.1 * i, 30, lastxfer));
    poll(start + 10 * polls, discharge_poll("ONLINE", 20, 100 - polls, 40, 27.5, 30));
}

// Each good poll keeps the watts its report implies (LOADPCT x NOMPOWER),
// and its host's total grows by them for the time the sample stands for; a
// report without NOMPOWER, and a failed poll, have none.
TEST_F(Cycle, APollKeepsItsWattsAndAddsThemToTheHostsTotal)
{
    const std::string with_power = "STATUS   : ONLINE\nLOADPCT  : 25.0 Percent\nNOMPOWER : 865 Watts\n";
    cycle(T, {"", "", "", with_power});
    cycle(T + 10, {"", "", "", with_power});
    cycle(T + 20, {"", "", "", "STATUS   : ONLINE\nLOADPCT  : 25.0 Percent\n"});
    cycle(T + 30, {"fail"});
    EXPECT_EQ(query_text(path_, "SELECT group_concat(coalesce(watts, 'null'), ' ') FROM"
                                " (SELECT watts FROM samples ORDER BY time)"),
              "21625 21625 null null");
    // Two samples of 216.25 W for the interval each.
    EXPECT_EQ(query_text(path_, "SELECT round(energy_wh, 4) FROM hosts"), "1.2014");
}

TEST_F(Cycle, AnOutageKeepsItsDischargeAndJudgesTheBatteryAsItEnds)
{
    auto poll = [this](long long now, const scripted_poll &p) { cycle(now, p); };
    poll(T, discharge_poll("ONLINE", 30, 100, 40, 27.5, 30));
    run_outage(poll, T + 10, 18);
    EXPECT_EQ(query_text(path_, "SELECT start_charge || ' ' || end_charge || ' ' || start_runtime || ' ' ||"
                                " end_runtime || ' ' || mean_load || ' ' || start_battv || ' ' || end_battv || ' ' ||"
                                " lowest_battv || ' ' || mean_temp || ' ' || cause || ' ' || low_battery || ' ' ||"
                                " (readings_end - start_time) FROM outages"),
              "10000 8300 4000 2300 4000 2700 2530 2530 3000 Low line voltage 1 170");
    // 17 points and 17 minutes of the estimate over the 170 s between its
    // first and last poll on battery: one, so no health yet.
    EXPECT_EQ(query_text(path_, "SELECT qualifying || ' ' || basis || ' ' || coalesce(health_ratio, 'unknown') || ' '"
                                " || round(runtime_accuracy_ratio, 4) || ' ' || reference_load || ' ' ||"
                                " (latest_discharge - " + std::to_string(T) + ") FROM batteries"),
              "1 recording unknown 0.1667 4000 10");
    // A second like it, a day later: as healthy as the first.
    run_outage(poll, T + 86400, 18);
    EXPECT_EQ(query_text(path_, "SELECT qualifying || ' ' || round(health_ratio, 4) FROM batteries"), "2 1.0");
    // What the pages read of it: the row, and each discharge judged.
    {
        history_db *reader = nullptr;
        char why[256];
        ASSERT_EQ(history_open(path_.c_str(), HISTORY_READ, &reader, why, sizeof why), HISTORY_OK) << why;
        history_battery battery;
        EXPECT_EQ(history_host_battery(reader, SERVER_ROOM.host, &battery), 1);
        EXPECT_EQ(battery.qualifying, 2);
        EXPECT_STREQ(battery.basis, "recording");
        EXPECT_NEAR(battery.health_ratio, 1.0, 1e-9);
        EXPECT_NEAR(battery.reference_load_percent, 40.0, 1e-9);
        EXPECT_NEAR(battery.latest_two_accuracy_ratio, 0.1667, 1e-4);
        EXPECT_EQ(battery.latest_discharge, T + 86400);
        history_battery fleet[4];
        int count = 0;
        EXPECT_EQ(history_batteries(reader, fleet, 4, &count), HISTORY_OK);
        EXPECT_EQ(count, 1);
        history_discharge discharges[1];
        int total = 0;
        EXPECT_EQ(history_discharges(reader, SERVER_ROOM.host, discharges, 1, &count, &total), HISTORY_OK);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(total, 2);
        EXPECT_EQ(discharges[0].start, T + 86400);
        EXPECT_STREQ(discharges[0].kind, "outage");
        EXPECT_STREQ(discharges[0].cause, "Low line voltage");
        EXPECT_EQ(discharges[0].low_battery, 1);
        EXPECT_EQ(discharges[0].qualifies, 1);
        EXPECT_NEAR(discharges[0].runtime_accuracy_ratio, 0.1667, 1e-4);
        EXPECT_NEAR(discharges[0].health_ratio, 1.0, 1e-9);
        EXPECT_EQ(history_host_battery(reader, "never.seen", &battery), 0);
        history_close(reader);
    }
    // Older rows stay unknown; --recompute-batteries comes to the same.
    char why[256];
    EXPECT_EQ(recorder_recompute_batteries(T + 2 * 86400, why, sizeof why), 1) << why;
    EXPECT_EQ(query_text(path_, "SELECT qualifying || ' ' || round(health_ratio, 4) FROM batteries"), "2 1.0");
}

// A file of the version before keeps batteries rows without the latest
// two; the first cycle after the migration works them out again.
TEST_F(Cycle, BatteriesOfAMigratedFileAreWorkedOutAgainByTheFirstCycle)
{
    auto poll = [this](long long now, const scripted_poll &p) { cycle(now, p); };
    poll(T, discharge_poll("ONLINE", 30, 100, 40, 27.5, 30));
    run_outage(poll, T + 10, 18);
    run_outage(poll, T + 86400, 18);
    recorder_close();
    // The file as the version before left it: its columns, its version.
    for (const char *sql : {"ALTER TABLE samples DROP COLUMN watts", "ALTER TABLE minutes DROP COLUMN energy",
                            "ALTER TABLE minutes DROP COLUMN energy_s", "ALTER TABLE quarters DROP COLUMN energy",
                            "ALTER TABLE quarters DROP COLUMN energy_s", "ALTER TABLE hosts DROP COLUMN energy_wh",
                            "ALTER TABLE outages DROP COLUMN readings_end", "ALTER TABLE tests DROP COLUMN readings_end",
                            "ALTER TABLE batteries DROP COLUMN latest_two_accuracy_ratio", "PRAGMA user_version = 2"})
        EXPECT_EQ(query(path_, sql), std::vector<std::string>{}) << sql;
    open();
    EXPECT_EQ(query_text(path_, "SELECT coalesce(latest_two_accuracy_ratio, 'unknown') FROM batteries"), "unknown");
    poll(T + 2 * 86400, discharge_poll("ONLINE", 30, 100, 40, 27.5, 30));
    // Without readings_end the old discharges run to their ends: 180 s.
    EXPECT_EQ(query_text(path_, "SELECT qualifying || ' ' || round(latest_two_accuracy_ratio, 4) FROM batteries"),
              "2 0.1765");
}

TEST_F(Cycle, SelfTestsAndShortBlipsNeverQualify)
{
    auto poll = [this](long long now, const scripted_poll &p) { cycle(now, p); };
    poll(T, discharge_poll("ONLINE", 30, 100, 40, 27.5, 30));
    // A blip of 1:50 on battery, its charge falling 11 points.
    run_outage(poll, T + 10, 11);
    // A self-test within its limit, the charge falling 5 points at 40 %.
    for (int i = 0; i < 6; ++i)
        poll(T + 1000 + 10 * i, discharge_poll("ONBATT", 40, 100 - i, 40 - i, 27, 30, "Automatic or explicit self test"));
    poll(T + 1060, discharge_poll("ONLINE", 40, 95, 40, 27, 30, "Automatic or explicit self test"));
    EXPECT_EQ(query_text(path_, "SELECT count(*) FROM tests WHERE kind = 'selftest' AND end_charge = 9500"), "1");
    EXPECT_EQ(query_text(path_, "SELECT qualifying || ' ' || coalesce(health_ratio, 'unknown') FROM batteries"),
              "0 unknown");
}

} // namespace
