// ohmsentry-status end to end against the simulator, and the simulator's
// own behaviour as a status service.
#include "file_text.h"
#include "host_list.h"
#include "hosts_conf.h"
#include "status_core.h"
#include "status_queries.h"
#include "status_transport.h"
#include "temp_dir.h"
#include "client_support.h"
#include "test_peer.h"
#include "test_simulator.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string_view>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string SAMPLE_DIR = OHMSENTRY_SAMPLE_DIR;

int exit_status_of(pid_t pid)
{
    int status = 0;
    // A signal to the test itself can interrupt the wait; the child is then still to be reaped, so
    // the call is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The shell's convention: a program ended by SIGTERM, signal 15, gives 143, which keeps it
    // apart from ordinary small exit statuses.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads to end of file, which on a pipe comes once the last copy of the write end is closed.
// Callers must therefore close their own copy first.
std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

struct run_result {
    std::string out;
    std::string err;
    int status;
};

// Runs the status tool to its end and returns what it wrote on each stream. The streams get a pipe
// each, so a test can tell an answer from a complaint.
run_result run_cli(std::vector<std::string> args)
{
    // spawn_program takes the program's path from args[0].
    args.insert(args.begin(), OHMSENTRY_STATUS_CLI);
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = spawn_program(args, out[1], err[1]);
    // The child has its own copies. Were these left open, the reads below would never see end of
    // file.
    close(out[1]);
    close(err[1]);
    run_result r;
    r.out = read_all(out[0]);
    r.err = read_all(err[0]);
    close(out[0]);
    close(err[0]);
    // Waited for after the reading: a child that fills a pipe blocks until someone reads it, so
    // waiting first could last forever.
    r.status = exit_status_of(pid);
    return r;
}

struct cli_case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

TEST(StatusCli, AgainstTheSimulator)
{
    // Both addresses are held by this process. The simulator takes over the first, while the
    // second stays bound without a listener, so a connection there is refused at once instead of
    // timing out.
    const std::string served = test_address(), nobody = test_address();
    test_simulator sim({served});
    const std::string confdir = SAMPLE_DIR + "/no-such-dir";
    const std::string refused = "ohmsentry-status: cannot connect to " + nobody + " port 7000: Connection refused\n";
    // The statuses seen here: 0 for a full answer, 1 for a name not found or a text that is no
    // error reply, 2 for a failed connection, 4 for a host list that cannot be read. BATTCAP fails
    // beside battcap because names are matched by case, and the value that was found is still
    // printed.
    const cli_case cases[] = {
        {{"-H", served, "battcap"}, "100.0\n", "", 0},
        {{"--host=" + served, "utility", "model", "lastxfer", "battvolt", "nombattv"},
         "229.6\nSentryPower 1500\nAutomatic or explicit self test\n27.3\n24.0\n", "", 0},
        {{"-H", served, "battcap", "BATTCAP"}, "100.0\nNot found\n",
         "ohmsentry-status: unknown variable name 'BATTCAP' (--list shows the names)\n", 1},
        {{"-H", served, "--events"}, file_text(SAMPLE_DIR + "/events.txt"), "", 0},
        {{"-H", nobody, "battcap"}, "", refused, 2},
        {{"-H", nobody, "-e"}, "", refused, 2},
        {{"--classify", "ERR ACCESS-DENIED"}, "4106 STATUS_ERR_ACCESS_DENIED\n", "", 0},
        {{"-c", "Unknown command"}, "4114 STATUS_ERR_UNKNOWN_COMMAND\n", "", 0},
        {{"-c", "OK"}, "0 not an error reply\n", "", 1},
        // No hosts.conf in the directory: no answer, and why.
        {{"-m", "-H", "10.1.2.3", "-d", confdir}, "",
         "ohmsentry-status: cannot read the host list: " + confdir +
             "/hosts.conf: No such file or directory\n",
         4},
    };
    for (const cli_case &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        run_result r = run_cli(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Every variable of the table is in the shipped sample, and the sample's
// order gives each its own line's value.
TEST(StatusCli, SampleAnswersEveryName)
{
    const std::string served = test_address();
    test_simulator sim({served});
    std::vector<std::string> args = {"-H", served};
    // The table ends with a row whose name is null.
    for (const status_var *row = status_vars; row->name != nullptr; ++row)
        args.push_back(row->name);
    run_result r = run_cli(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Not found"), std::string::npos);

    std::istringstream values(r.out);
    std::string sample = file_text(SAMPLE_DIR + "/status.txt");
    // The newline in front lets the search below, which starts with a newline, match the first
    // line of the sample too.
    sample.insert(0, 1, '\n');
    std::string value;
    // The tool prints one value a line in the order of its arguments, which is the order of the
    // table, so row and value move on together until the output ends.
    for (const status_var *row = status_vars; std::getline(values, value); ++row) {
        std::string line_start = row->key;
        // Builds the start of a report line: the key BCHARGE is padded to nine columns, and with
        // the value 100.0 it becomes "BCHARGE  : 100.0". The value ends the search text, so a unit
        // may follow it in the sample.
        line_start.resize(9, ' ');
        // The simulator stamps the sample with the time it serves it.
        line_start.append(": ").append(std::string_view(row->key) == "DATE" ? "" : value);
        EXPECT_NE(sample.find("\n" + line_start), std::string::npos) << row->name << " gave " << value;
    }
}

// The list is read as the pages read it: only a first word of exactly
// MONITOR counts, where a reading by prefix would take "MONITORED" too; a
// line the pages leave out is named; past the list's capacity nothing
// counts, and that is said.
TEST(StatusCli, MonitoredHostList)
{
    // The first line counts, the second has another first word, and the third writes its address
    // in a form that is not accepted, so it is the one named on standard error.
    conf_dir conf("MONITOR 127.0.0.9 rack-ups\nMONITORED 127.0.0.11\nMONITOR 0x7f.0.0.1\n");
    run_result yes = run_cli({"--monitored", "--host", "127.0.0.9", "--confdir", conf.path()});
    run_result no = run_cli({"-m", "-H", "127.0.0.10", "-d", conf.path()});
    run_result prefix = run_cli({"-m", "-H", "127.0.0.11", "-d", conf.path()});
    EXPECT_EQ(yes.out, "127.0.0.9 is monitored\n");
    EXPECT_EQ(yes.status, 0);
    // Position 0 means that the message begins with the path and line number; what follows is left
    // open.
    EXPECT_EQ(yes.err.find(conf.list_path() + " line 3: "), 0u) << yes.err;
    EXPECT_EQ(no.out, "127.0.0.10 is not monitored\n");
    EXPECT_EQ(no.status, 1);
    EXPECT_EQ(prefix.out, "127.0.0.11 is not monitored\n");
    EXPECT_EQ(prefix.status, 1);

    std::string full;
    // The bound is included, so with a capacity of 512 the list names ups0 to ups512, which is 513
    // hosts. The host asked for below is the one past the capacity.
    for (int i = 0; i <= HOST_LIST_MAX; ++i)
        full += "MONITOR ups" + std::to_string(i) + "\n";
    conf.write(full, 10);
    run_result last = run_cli({"-m", "-H", "ups" + std::to_string(HOST_LIST_MAX), "-d", conf.path()});
    EXPECT_EQ(last.out, "ups512 is not monitored\n");
    EXPECT_EQ(last.err, "ohmsentry-status: " + conf.list_path() + " names 513 hosts; only the first 512 count\n");
    EXPECT_EQ(last.status, 1);
}

// A directory whose hosts.conf would pass PATH_MAX is refused, never cut
// to a shorter path that names another directory; one that just fits is
// tried (and here cannot be opened: its name is no directory).
TEST(StatusCli, ConfigurationDirectoryLongerThanAPath)
{
    // sizeof counts the terminating NUL, so "/hosts.conf" takes 12 bytes. With a PATH_MAX of 4096
    // the longest directory has 4084 characters.
    const size_t longest = PATH_MAX - sizeof "/hosts.conf";
    // The slash counts as one character, hence longest - 1 letters here and longest letters for
    // the name that is one too long. Status 4 shows that the path was tried, 64 that it was
    // refused beforehand.
    run_result fits = run_cli({"-m", "-d", "/" + std::string(longest - 1, 'd')});
    EXPECT_EQ(fits.status, 4) << fits.err;
    // rfind with position 0 can match at the start of the text and nowhere else: a test for a
    // prefix.
    EXPECT_EQ(fits.err.rfind("ohmsentry-status: cannot read the host list: /ddd", 0), 0u) << fits.err;
    run_result over = run_cli({"-m", "-d", "/" + std::string(longest, 'd')});
    EXPECT_EQ(over.status, 64);
    EXPECT_EQ(over.err, "ohmsentry-status: configuration directory too long (at most " +
                            std::to_string(longest) +
                            " characters)\nTry 'ohmsentry-status --help' for more information.\n");
}

// GNU conventions: one line naming the fault, a pointer to --help, 64.
TEST(StatusCli, UsageErrors)
{
    const std::string try_help = "Try 'ohmsentry-status --help' for more information.\n";
    // Among the timeouts, inf, 0x10 and 1e3 are forms that strtod reads as numbers, and "2s" and
    // "2 " begin with a valid one. Their refusal shows that the whole text has to be a plain
    // decimal. The ports 0 and 65536 lie just outside the range on either side.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{}, "give variable names or one of -w, -e, -m, -c, -l"},
        {{"-e", "battcap"}, "variable names go without -w, -e, -m, -c or -l"},
        {{"-e", "-m"}, "give only one of -w, -e, -m, -c, -l"},
        {{"-w", "-e"}, "give only one of -w, -e, -m, -c, -l"},
        {{"--no-such-option"}, "unknown option '--no-such-option'"},
        {{"-x", "battcap"}, "unknown option '-x'"},
        {{"-c"}, "option '-c' needs an argument"},
        {{"battcap", "--host"}, "option '--host' needs an argument"},
        {{"-t", "0", "battcap"}, "invalid timeout '0': give seconds, a plain decimal number above 0"},
        {{"--timeout=-1", "battcap"}, "invalid timeout '-1': give seconds, a plain decimal number above 0"},
        {{"-t", "2s", "battcap"}, "invalid timeout '2s': give seconds, a plain decimal number above 0"},
        {{"-t", "inf", "battcap"}, "invalid timeout 'inf': give seconds, a plain decimal number above 0"},
        {{"-t", "0x10", "battcap"}, "invalid timeout '0x10': give seconds, a plain decimal number above 0"},
        {{"-t", "2 ", "battcap"}, "invalid timeout '2 ': give seconds, a plain decimal number above 0"},
        {{"-t", "1e3", "battcap"}, "invalid timeout '1e3': give seconds, a plain decimal number above 0"},
        {{"-p", "0", "battcap"}, "invalid port '0' (1 to 65535)"},
        {{"--port=65536", "battcap"}, "invalid port '65536' (1 to 65535)"},
        {{"-p", "70a", "battcap"}, "invalid port '70a' (1 to 65535)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        run_result r = run_cli(c.args);
        EXPECT_EQ(r.status, 64);
        // A usage error leaves standard output empty, so a script that captures it gets no stray
        // text.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ohmsentry-status: " + c.line + "\n" + try_help);
    }
}

TEST(StatusCli, HelpVersionAndList)
{
    std::string names;
    for (const status_var *row = status_vars; row->name != nullptr; ++row) {
        std::string line = row->name;
        // The name is padded to ten columns and one more space follows: battcap, seven letters,
        // has four spaces before its key. resize would cut a longer name, so names in the table
        // must fit in ten characters.
        line.resize(10, ' ');
        names.append(line).append(" ").append(row->key).append("\n");
    }
    run_result list = run_cli({"--list"});
    EXPECT_EQ(list.out, names);
    EXPECT_EQ(list.status, 0);

    run_result help = run_cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: ohmsentry-status", 0), 0u);
    for (const char *part : {"--timeout SECONDS", "--port PORT", "--status-words", "--version",
                             "Exit status:", "  3   the daemon answered with an error reply",
                             "  64  usage error"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;

    for (const char *flag : {"-V", "--version"}) {
        // The extra word would be an unknown variable name; status 0 shows that the version option
        // wins over it.
        run_result version = run_cli({flag, "ignored"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out.rfind("ohmsentry-status (ohmsentry) ", 0), 0u);
        EXPECT_EQ(version.err, "");
    }
}

// A daemon that never answers: the tool gives up after --timeout and says
// so; with time enough, a slow answer still arrives.
TEST(StatusCli, Timeout)
{
    // One script is enough for both runs below, since the last script repeats for further
    // connections.
    test_peer silent({read_request(), stall()});
    const std::string silent_host = silent.address();
    for (const char *what : {"battcap", "-e"}) {
        SCOPED_TRACE(what);
        long long start = status_clock_ms();
        run_result r = run_cli({"-H", silent_host, "--timeout", "0.5", what});
        double took = static_cast<double>(status_clock_ms() - start) / 1000;
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ohmsentry-status: timed out after 0.5 s waiting for " + silent_host + " port 7000 "
                         "(no reply)\n");
        // Four times the timeout leaves room for a loaded machine, and still fails if the tool
        // waits on for the stalled peer.
        EXPECT_LT(took, 2.0);
    }
    // The record is 2 + 24 bytes and the end record 2 more, so 28 bytes at 20 ms each take over
    // half a second: longer than the timeout used above, and far below the 5 seconds allowed here.
    test_peer slow({read_request(), trickle(record("BCHARGE  : 42.0 Percent\n") + record(""), 20)});
    run_result r = run_cli({"-H", slow.address(), "-t", "5", "battcap"});
    EXPECT_EQ(r.out, "42.0\n");
    EXPECT_EQ(r.status, 0);
}

TEST(StatusCli, UnresolvableHost)
{
    // The top-level domain .invalid is reserved and does not resolve. The reason after the name
    // comes from the system's resolver and differs between machines, so it is not compared.
    run_result r = run_cli({"-H", "no-such-host.invalid", "battcap"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("ohmsentry-status: cannot resolve no-such-host.invalid: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
}

// A FIFO where the list should be is reported, never waited on.
TEST(StatusCli, MonitoredWithAnUnreadableList)
{
    temp_dir dir;
    std::string list = dir.file("hosts.conf");
    // A plain open of a FIFO for reading blocks until a writer comes, and none comes here: a tool
    // that opened the list that way would hang this test.
    ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    run_result r = run_cli({"-m", "-H", "10.1.2.3", "-d", dir.path()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ohmsentry-status: cannot read the host list: " + list + ": not a regular file\n");
    EXPECT_EQ(r.status, 4);
}

// An error reply is the daemon's answer, not a report without the value:
// its first line goes to standard error, escaped, with exit status 3,
// whatever was asked.
TEST(StatusCli, ErrorRepliesGoToStandardError)
{
    // The third reply carries terminal control bytes, ESC and BEL, which must come out as visible
    // text, and a second line, which must be dropped. A hex escape in a literal runs on over hex
    // digits, so the characters after \x1b and \x07 must not be any.
    const struct {
        std::string reply;
        std::string shown;
    } replies[] = {
        {"ERR ACCESS-DENIED\n", "ERR ACCESS-DENIED"},
        {"Unknown command\n", "Unknown command"},
        {"ERR \x1b]0;owned\x07 here\nsecond line\n", "ERR \\x1B]0;owned\\x07 here"},
    };
    for (const auto &r : replies) {
        // The same reply is played on each of the three connections made below.
        test_peer daemon(serve_text(r.reply));
        const std::string host = daemon.address();
        for (const char *what : {"battcap", "--status-words", "--events"}) {
            SCOPED_TRACE(r.shown + " to " + what);
            run_result run = run_cli({"-H", host, what});
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "ohmsentry-status: " + host + " port 7000 answered with an error: " + r.shown +
                                   "\n");
            EXPECT_EQ(run.status, 3);
        }
    }
}

// The status words: the STATUS line's, else those of the STATFLAG bits.
TEST(StatusCli, StatusWords)
{
    // In the first report the two lines disagree and the STATUS line wins, with its trailing space
    // removed. In the second, 0x50 is the bits 0x10 and 0x40, which together give the two words;
    // in the third, 0x08 gives ONLINE. With neither line there is nothing to show, and the status
    // is 1.
    const struct {
        std::string report;
        std::string out;
        int status;
    } cases[] = {
        {"STATUS   : ONBATT LOWBATT \nSTATFLAG : 0x05000008\n", "ONBATT LOWBATT\n", 0},
        {"STATFLAG : 0x05000050 Status Flag\n", "ONBATT LOWBATT\n", 0},
        {"STATFLAG : 0x05000008\n", "ONLINE\n", 0},
        {"BCHARGE  : 100.0 Percent\n", "Not found\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        test_peer daemon(serve_text(c.report));
        run_result run = run_cli({"-H", daemon.address(), "-w"});
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, c.status);
    }
}

// -p, --port as the simulator takes it.
TEST(StatusCli, PortOfTheStatusService)
{
    const std::string served = test_address(7002);
    // Held, so that nobody listens there.
    ASSERT_EQ(reserve_exact_address(served.c_str(), 7003, TEST_EXACT_WAIT_MS), 0) << test_net_error();
    // The port is given twice: as an option to the simulator, and to the fixture, which needs it
    // to release the right socket and to try the connection.
    test_simulator sim({served}, {"--port", "7002"}, 7002);
    run_result other = run_cli({"-H", served, "-p", "7002", "battcap"});
    EXPECT_EQ(other.out, "100.0\n");
    EXPECT_EQ(other.status, 0);
    run_result closed = run_cli({"-H", served, "--port=7003", "battcap"});
    EXPECT_EQ(closed.err, "ohmsentry-status: cannot connect to " + served + " port 7003: Connection refused\n");
    EXPECT_EQ(closed.status, 2);
}

// Reads one whole reply with maxlen as the record limit.
int read_reply(int fd, int maxlen, std::string &text)
{
    // maxlen must not exceed this size, since the buffer is handed over with maxlen as its limit.
    char buf[1000];
    int n;
    while ((n = net_recv(fd, buf, maxlen)) > 0)
        text.append(buf, static_cast<size_t>(n));
    // 0 when the end record closed the reply, negative when reading failed; text then keeps what
    // arrived before.
    return n;
}

TEST(StatusSimulator, AnswersCommandsInBoundedRecords)
{
    const std::string served = test_address();
    test_simulator sim({served}, {"--record-size", "16"});
    int fd = tcp_open(served.c_str(), 0, STATUS_PORT);
    ASSERT_GE(fd, 0);
    // One connection may carry several requests before the end record.
    struct {
        const char *command;
        std::string reply;
    } exchanges[] = {
        {"status", file_text(SAMPLE_DIR + "/status.txt")},
        {"events", file_text(SAMPLE_DIR + "/events.txt")},
        {"frobnicate", "Unknown command\n"},
    };
    for (const auto &x : exchanges) {
        SCOPED_TRACE(x.command);
        // The length leaves out the terminating NUL, which is not part of the command on the wire.
        ASSERT_EQ(net_send(fd, x.command, static_cast<int>(std::strlen(x.command))),
                  static_cast<int>(std::strlen(x.command)));
        std::string text;
        // The limit equals the --record-size given above, so the long replies have to arrive in
        // pieces and are joined in text.
        EXPECT_EQ(read_reply(fd, 16, text), 0);
        // Both sides go through undated, since the simulator puts the time of serving in place of
        // the sample's date.
        EXPECT_EQ(undated(text), undated(x.reply));
    }
    net_close(fd);
    // Status 0 shows that the simulator handled the signal and ended by itself; killed by SIGINT,
    // it would give 128 + 2 = 130.
    EXPECT_EQ(sim.stop(SIGINT), 0);
}

TEST(StatusSimulator, ErrorReplyOption)
{
    // The client keeps its buffer, length and error code in globals shared by the tests of this
    // process, so it is reset before use.
    reset_status_client();
    const std::string served = test_address();
    test_simulator sim({served}, {"--error", "ERR ACCESS-DENIED"});
    // An error reply is still a successful fetch, hence 1. That it is an error comes out in the
    // next step, when classify_reply returns -1 and sets status_error_code.
    ASSERT_EQ(fetch_status(served.c_str()), 1);
    EXPECT_STREQ(status_buffer, "ERR ACCESS-DENIED");
    EXPECT_EQ(classify_reply(status_buffer), -1);
    EXPECT_EQ(status_error_code, STATUS_ERR_ACCESS_DENIED);
    EXPECT_EQ(sim.stop(SIGTERM), 0);
}

// Serves connection after connection.
TEST(StatusSimulator, ServesManyConnections)
{
    reset_status_client();
    const std::string served = test_address();
    test_simulator sim({served});
    for (int i = 0; i < 50; ++i) {
        status_len = 0; // force a new connection every time
        ASSERT_EQ(fetch_status(served.c_str()), 1) << i;
    }
    // The buffer holds the report of the last round, so this checks that the answer is still whole
    // after 50 connections.
    EXPECT_EQ(undated(status_buffer), undated(file_text(SAMPLE_DIR + "/status.txt")));
}

TEST(StatusSimulator, RefusesBadOptions)
{
    // Held while the simulator runs: one that started anyway could not listen there.
    const std::string address = test_address();
    // Each pair is added to a command line that is otherwise complete, so a failure comes from the
    // pair: a size of zero, a port above 65535, a missing file and a text that is no address.
    for (const std::vector<std::string> &extra : std::initializer_list<std::vector<std::string>>{
             {"--record-size", "0"}, {"--port", "70000"}, {"--status", "/nonexistent/status.txt"},
             {"--address", "not-an-address"}}) {
        std::vector<std::string> args = {OHMSENTRY_SIMULATOR, "--samples", SAMPLE_DIR, "--address", address};
        args.insert(args.end(), extra.begin(), extra.end());
        // A pipe in spite of its name: it takes both output streams, so the expected complaints do
        // not show up in the test's own output.
        int devnull[2];
        ASSERT_EQ(pipe(devnull), 0);
        pid_t pid = spawn_program(args, devnull[1], devnull[1]);
        close(devnull[1]);
        // The text is thrown away. Reading it keeps the simulator from blocking on a full pipe,
        // and lasts until its end of the pipe is closed.
        read_all(devnull[0]);
        close(devnull[0]);
        EXPECT_NE(exit_status_of(pid), 0) << extra[0];
    }
}

} // namespace
