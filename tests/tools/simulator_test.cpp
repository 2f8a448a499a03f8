// The simulator as the other tests and the demo rely on it: each scenario's
// reply, many addresses in one process, clients served side by side, and
// the deadline that drops idle and silent connections.  Every read here is
// bounded, so a simulator that hangs fails the test instead of stalling it.
#include "file_text.h"
#include "status_core.h"
#include "status_records.h"
#include "status_transport.h"
#include "temp_dir.h"
#include "test_net.h"
#include "test_peer.h"
#include "test_simulator.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string SAMPLE_DIR = OHMSENTRY_SAMPLE_DIR;

double seconds_since(long long start_ms)
{
    return static_cast<double>(status_clock_ms() - start_ms) / 1000;
}

// A connected socket to address port 7000, or -1.
int connect_to(const std::string &address)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(STATUS_PORT);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    close(fd);
    return -1;
}

// Whatever arrives on fd within ms; stops early at end of stream, which
// sets *closed.
std::string read_for(int fd, int ms, bool *closed = nullptr)
{
    std::string got;
    long long until = status_clock_ms() + ms;
    for (;;) {
        long long left = until - status_clock_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (closed != nullptr)
                *closed = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The payloads of a reply's records up to its end record, or "<broken>".
std::string payloads(const std::string &wire)
{
    std::string text;
    size_t pos = 0;
    while (pos + STATUS_RECORD_FIELD <= wire.size()) {
        size_t len = record_field_get(wire.data() + pos);
        pos += STATUS_RECORD_FIELD;
        if (len == 0)
            return pos == wire.size() ? text : "<trailing bytes>";
        if (pos + len > wire.size())
            break;
        text.append(wire, pos, len);
        pos += len;
    }
    return "<broken>";
}

// One command on a new connection, the reply's text within 3 s.
std::string ask(const std::string &address, const std::string &command)
{
    int fd = connect_to(address);
    if (fd < 0)
        return "<no connection>";
    std::string wire = record(command);
    std::string reply;
    if (write(fd, wire.data(), wire.size()) == static_cast<ssize_t>(wire.size())) {
        // The end record ends the reply; read until it is there or time is up.
        long long start = status_clock_ms();
        pollfd p{fd, POLLIN, 0};
        while (seconds_since(start) < 3 && payloads(reply) == "<broken>" && poll(&p, 1, 3000) > 0) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return payloads(reply);
}

// The value of a report's DATE line.
std::string date_of(const std::string &report)
{
    size_t line = report.starts_with("DATE ") ? 0 : report.find("\nDATE ");
    if (line == std::string::npos)
        return "";
    size_t colon = report.find(": ", line);
    return report.substr(colon + 2, report.find('\n', colon) - colon - 2);
}

// A stamp of the local time of the last few seconds.
bool is_now(const std::string &stamp)
{
    for (long long ago = 0; ago <= 3; ++ago) {
        std::time_t t = std::time(nullptr) - ago;
        std::tm local{};
        char text[64];
        localtime_r(&t, &local);
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
        if (stamp == text)
            return true;
    }
    return false;
}

TEST(SimulatorScenarios, EachAddressPlaysItsOwn)
{
    temp_dir dir;
    const std::string own = dir.file("own.txt");
    std::ofstream(own) << "DATE     : 2026-11-03 14:22:07 +0100\nSTATUS   : ONLINE\nMODEL    : own file\n";
    const std::string events = file_text(SAMPLE_DIR + "/events.txt");
    std::string a[8];
    for (std::string &address : a)
        address = test_address();
    struct {
        std::string address, scenario, command, reply;
    } cases[] = {
        {a[0], "", "status", file_text(SAMPLE_DIR + "/status.txt")},
        {a[1], "online", "events", events},
        {a[2], "onbatt", "status", file_text(SAMPLE_DIR + "/onbatt.txt")},
        {a[2], "onbatt", "events", events},
        {a[3], "lowbatt", "status", file_text(SAMPLE_DIR + "/lowbatt.txt")},
        {a[4], "commlost", "status", file_text(SAMPLE_DIR + "/commlost.txt")},
        {a[5], "error", "status", "ERR ACCESS-DENIED"},
        {a[6], "error:ERR DATA-UNAVAILABLE", "events", "ERR DATA-UNAVAILABLE"},
        // A file of its own goes out as written, its DATE included.
        {a[7], own, "status", "DATE     : 2026-11-03 14:22:07 +0100\nSTATUS   : ONLINE\nMODEL    : own file\n"},
        {a[7], own, "frobnicate", "Unknown command\n"},
    };
    std::vector<std::string> listens, addresses;
    for (const auto &c : cases) {
        if (!addresses.empty() && addresses.back() == c.address)
            continue; // the same listener, asked another command
        listens.push_back(c.scenario.empty() ? c.address : c.address + "," + c.scenario);
        addresses.push_back(c.address);
    }
    {
        test_simulator sim(listens);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.address + " " + c.scenario + " " + c.command);
            std::string reply = ask(c.address, c.command);
            // A sample is a report just written: its DATE is now.
            bool sample = c.command == "status" && c.reply.starts_with("DATE ") && c.scenario != own;
            EXPECT_EQ(sample ? undated(reply) : reply, sample ? undated(c.reply) : c.reply);
            if (sample) {
                EXPECT_TRUE(is_now(date_of(reply))) << date_of(reply);
            }
        }
        EXPECT_EQ(sim.stop(SIGINT), 0);
    }
}

// The lines of the event log after the sample's, their time stamps cut off.
std::vector<std::string> added_event_lines(const std::string &log, const std::string &sample)
{
    std::vector<std::string> lines;
    if (log.compare(0, sample.size(), sample) != 0)
        return {"<the sample log is not at the start>"};
    std::istringstream in(log.substr(sample.size()));
    for (std::string line; std::getline(in, line);) {
        size_t text = line.find("  ");
        lines.push_back(text == std::string::npos ? line : line.substr(text + 2));
    }
    return lines;
}

// A cycle plays its phases' reports in turn, and its event log tells each
// change after the sample's lines, as the badge of the moment shows it.
TEST(SimulatorScenarios, CycleTellsItsChangesInTheEventLog)
{
    const std::string events = file_text(SAMPLE_DIR + "/events.txt");
    const std::string lowbatt = undated(file_text(SAMPLE_DIR + "/lowbatt.txt"));
    const std::string online = undated(file_text(SAMPLE_DIR + "/status.txt"));
    const std::string cycling = test_address(), lone = test_address();
    test_simulator sim({cycling + ",cycle:online=1,onbatt=0.3,lowbatt=1", lone + ",cycle:onbatt"});
    EXPECT_EQ(undated(ask(lone, "status")), undated(file_text(SAMPLE_DIR + "/onbatt.txt")));
    EXPECT_EQ(added_event_lines(ask(lone, "events"), events),
              std::vector<std::string>{"Power failure: running on battery"});

    // Through low battery and back on line; every wait is bounded.
    std::string report;
    long long start = status_clock_ms();
    while (seconds_since(start) < 5 && (report = undated(ask(cycling, "status"))) != lowbatt)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(report, lowbatt);
    std::vector<std::string> lines = added_event_lines(ask(cycling, "events"), events);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"Power failure: running on battery", "Battery low: shutdown imminent"}));
    while (seconds_since(start) < 5 && (report = undated(ask(cycling, "status"))) != online)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(report, online);
    lines = added_event_lines(ask(cycling, "events"), events);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "Mains returned: running on line power");
}

// The value of a report's line of key, or "" without one.
std::string value_of(const std::string &report, const std::string &key)
{
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + " ") && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    return "";
}

// A battery scenario drains on battery and recharges on line, its event
// log telling each change, its reports stamped now with its power and date.
TEST(SimulatorScenarios, BatteryDrainsOnBatteryAndRechargesOnLine)
{
    const std::string events = file_text(SAMPLE_DIR + "/events.txt");
    const std::string address = test_address();
    // A new battery lasting 30 s at full load: 2 s on battery take 7
    // points, and the estimate, of 5 minutes, falls 10 s a second.
    test_simulator sim({address + ",battery:load=100,runtime=0.5,accuracy=0.1,online=0.5,onbatt=2,"
                                  "nompower=1500,battdate=2025-06-01"});
    std::string report = ask(address, "status");
    EXPECT_EQ(value_of(report, "STATUS"), "ONLINE");
    EXPECT_EQ(value_of(report, "LOADPCT"), "100.0 Percent");
    EXPECT_EQ(value_of(report, "NOMPOWER"), "1500 Watts");
    EXPECT_EQ(value_of(report, "BATTDATE"), "2025-06-01");
    EXPECT_TRUE(is_now(date_of(report))) << date_of(report);

    // On battery the charge and the estimate fall; every wait is bounded.
    long long start = status_clock_ms();
    while (seconds_since(start) < 3 && value_of(report = ask(address, "status"), "STATUS") != "ONBATT")
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(value_of(report, "STATUS"), "ONBATT");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::string later = ask(address, "status");
    ASSERT_EQ(value_of(later, "STATUS"), "ONBATT");
    EXPECT_LT(std::stod(value_of(later, "BCHARGE")), std::stod(value_of(report, "BCHARGE")));
    EXPECT_LT(std::stod(value_of(later, "TIMELEFT")), std::stod(value_of(report, "TIMELEFT")));
    EXPECT_LT(std::stod(value_of(later, "BCHARGE")), 100.0);
    std::vector<std::string> lines = added_event_lines(ask(address, "events"), events);
    EXPECT_EQ(lines, std::vector<std::string>{"Power failure: running on battery"});

    while (seconds_since(start) < 5 && value_of(report = ask(address, "status"), "STATUS") != "ONLINE")
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(value_of(report, "STATUS"), "ONLINE");
    lines = added_event_lines(ask(address, "events"), events);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Mains returned: running on line power");
}

// The samples behind the named scenarios say what they are.
TEST(SimulatorScenarios, SamplesCarryTheirStatus)
{
    struct {
        const char *file, *status, *flags;
    } samples[] = {
        {"status.txt", "ONLINE", "0x05000008"},
        {"onbatt.txt", "ONBATT", "0x05000010"},
        {"lowbatt.txt", "ONBATT LOWBATT", "0x05000050"},
        {"commlost.txt", "COMMLOST", "0x05000100"},
    };
    for (const auto &s : samples) {
        std::string text = file_text(SAMPLE_DIR + "/" + s.file);
        EXPECT_NE(text.find(std::string("\nSTATUS   : ") + s.status + "\n"), std::string::npos) << s.file;
        EXPECT_NE(text.find(std::string("\nSTATFLAG : ") + s.flags + "\n"), std::string::npos) << s.file;
    }
}

// A dripping client and a silent address do not hold off anybody else.
TEST(SimulatorConcurrency, StalledClientsDoNotHoldOffOthers)
{
    const std::string served = test_address(), silent = test_address();
    test_simulator sim({served, silent + ",silent"});
    int dripping = connect_to(served);
    ASSERT_GE(dripping, 0);
    ASSERT_EQ(write(dripping, "\0", 1), 1); // half a length field, then nothing
    int waiting = connect_to(silent);
    ASSERT_GE(waiting, 0);
    std::string wire = record("status");
    ASSERT_EQ(write(waiting, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));

    long long start = status_clock_ms();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(undated(ask(served, "status")), undated(file_text(SAMPLE_DIR + "/status.txt"))) << i;
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(read_for(waiting, 200), "");
    close(dripping);
    close(waiting);
}

// Slow sends its reply a byte a second, and still serves others meanwhile.
TEST(SimulatorConcurrency, SlowDripsOneBytePerSecond)
{
    const std::string slow = test_address(), served = test_address();
    test_simulator sim({slow + ",slow", served});
    int fd = connect_to(slow);
    ASSERT_GE(fd, 0);
    std::string wire = record("status");
    ASSERT_EQ(write(fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    std::string first = read_for(fd, 500);
    EXPECT_EQ(undated(ask(served, "status")), undated(file_text(SAMPLE_DIR + "/status.txt")));
    std::string later = read_for(fd, 2000);
    close(fd);
    // The first byte at once, then one a second: 0x00 of "DATE ..." record's
    // length, then its low byte and the "D".
    EXPECT_EQ(first.size(), 1u);
    EXPECT_GE(later.size(), 1u);
    EXPECT_LE(later.size(), 3u);
}

// --timeout drops a client that sends nothing and one waiting on silence;
// SIGTERM still ends the simulator at once with clients connected.
TEST(SimulatorConcurrency, DeadlineDropsIdleAndSilentClients)
{
    const std::string served = test_address(), quiet = test_address();
    test_simulator sim({served, quiet + ",silent"}, {"-t", "1"});
    int idle = connect_to(served);
    int silent = connect_to(quiet);
    ASSERT_GE(idle, 0);
    ASSERT_GE(silent, 0);
    std::string wire = record("status");
    ASSERT_EQ(write(silent, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    long long start = status_clock_ms();
    bool idle_closed = false, silent_closed = false;
    EXPECT_EQ(read_for(idle, 5000, &idle_closed), "");
    EXPECT_EQ(read_for(silent, 5000, &silent_closed), "");
    double took = seconds_since(start);
    EXPECT_TRUE(idle_closed);
    EXPECT_TRUE(silent_closed);
    EXPECT_GE(took, 0.8);
    EXPECT_LT(took, 4.0);
    close(idle);
    close(silent);

    int kept = connect_to(quiet);
    ASSERT_GE(kept, 0);
    EXPECT_EQ(sim.stop(SIGTERM), 0);
    close(kept);
}

// One process on 256 addresses, the way a scale test runs a fleet.
TEST(SimulatorAddresses, ServesTwoHundredFiftySixAddresses)
{
    std::vector<std::string> listens, addresses;
    for (int i = 0; i < 256; ++i) {
        std::string address = test_address();
        listens.push_back(address + (i % 2 ? ",onbatt" : ""));
        addresses.push_back(address);
    }
    test_simulator sim(listens);
    const std::string online = undated(file_text(SAMPLE_DIR + "/status.txt"));
    const std::string onbatt = undated(file_text(SAMPLE_DIR + "/onbatt.txt"));
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(undated(ask(addresses[static_cast<size_t>(i)], "status")), i % 2 ? onbatt : online) << i;
}

std::vector<std::string> run_output(std::vector<std::string> args, int *status)
{
    args.insert(args.begin(), {OHMSENTRY_SIMULATOR, "--samples", SAMPLE_DIR});
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = spawn_program(args, out[1], out[1]);
    EXPECT_GT(pid, 0);
    close(out[1]);
    bool closed = false;
    std::string text = read_for(out[0], 3000, &closed);
    close(out[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(SimulatorCommandLine, UsageErrorsAreOneLine)
{
    // Held throughout: a simulator that started in spite of the error
    // could not listen there.
    const std::string held = test_address();
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-q"}, "unknown option '-q'"},
        {{"--nope"}, "unknown option '--nope'"},
        {{"-a"}, "option '-a' needs an argument"},
        {{"--timeout"}, "option '--timeout' needs an argument"},
        {{"-a", held + ",rainy"}, "unknown scenario 'rainy'"},
        {{"-a", "not-an-address"}, "not an IP address: 'not-an-address'"},
        {{"-a", held + ",cycle:online=2,slow=2"},
         "invalid cycle 'online=2,slow=2': give PHASE=SECONDS,... (PHASE online, onbatt, lowbatt or commlost; "
         "SECONDS 0.1 to 86400)"},
        {{"-a", held + ",cycle:online,onbatt=1"},
         "invalid cycle 'online,onbatt=1': give PHASE=SECONDS,... (PHASE online, onbatt, lowbatt or commlost; "
         "SECONDS 0.1 to 86400)"},
        {{"-a", held + ",battery:health=2"}, "invalid battery 'health=2': health is 0.1 to 1"},
        {{"-p", "70000"}, "invalid port '70000' (1 to 65535)"},
        {{"-r", "0"}, "invalid record size '0' (1 to 32767)"},
        {{"-t", "0"}, "invalid timeout '0' (0.1 to 86400 seconds)"},
        {{"extra"}, "unexpected argument 'extra'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        int status = 0;
        std::vector<std::string> lines = run_output(c.args, &status);
        EXPECT_EQ(status, 64);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "ohmsentry-simulator: " + c.message);
        EXPECT_EQ(lines[1], "Try 'ohmsentry-simulator --help' for more information.");
    }
    int status = 0;
    std::vector<std::string> version = run_output({"--version"}, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0].rfind("ohmsentry-simulator (ohmsentry) ", 0), 0u);

    // A file a scenario needs that cannot be read is a failure, not usage.
    std::vector<std::string> missing =
        run_output({"-a", held + ",/nonexistent/report.txt"}, &status);
    EXPECT_EQ(status, 1);
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing[0].rfind("ohmsentry-simulator: cannot read /nonexistent/report.txt", 0), 0u);
}

// The help names every option and scenario: the manual page is made from it.
TEST(SimulatorCommandLine, HelpIsComplete)
{
    int status = 0;
    std::vector<std::string> lines = run_output({"--help"}, &status);
    EXPECT_EQ(status, 0);
    std::string help;
    for (const std::string &line : lines)
        help += line + "\n";
    for (const char *word : {"--address", "--port", "--status", "--events", "--samples", "--record-size",
                             "--error", "--timeout", "--help", "--version", "online", "onbatt",
                             "lowbatt", "commlost", "error[:TEXT]", "silent", "slow", "cycle:PHASE=SECONDS",
                             "battery[:SETTING=VALUE,...]", "health=", "accuracy=", "load=", "runtime=",
                             "nompower=", "battdate=",
                             "Exit status:"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

} // namespace
