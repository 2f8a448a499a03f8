// The reentrant core: fetches with a deadline, the fleet fetch, and the
// record reader fed raw bytes.
#include "status_core.h"
#include "status_records.h"
#include "client_support.h"
#include "test_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// The test binary is linked with --wrap=recv: this counts the core's reads
// in the calling thread (the peers run in threads of their own).
thread_local int recv_calls = 0;
// With the linker's --wrap=recv, calls to recv from other objects in the link go to __wrap_recv,
// and __real_recv names the original function. Both need C linkage, because the linker matches
// plain symbol names and would not find C++ mangled ones.
extern "C" ssize_t __real_recv(int fd, void *buf, size_t n, int flags);
extern "C" ssize_t __wrap_recv(int fd, void *buf, size_t n, int flags)
{
    // The counter only grows, so a test sets it to 0 just before the fetch it measures. Being
    // thread-local, it leaves out reads made by peer threads.
    ++recv_calls;
    return __real_recv(fd, buf, n, flags);
}

// And with --wrap=socket: this counts the calls that found no descriptor
// free, and fails the one numbered emfile_at (from 1, in the calling
// thread) as if another thread had taken the last descriptor.
thread_local int socket_calls = 0;
// 0 means that nothing is injected: socket_calls is incremented before it is compared, so the
// first call is already number 1.
thread_local int emfile_at = 0;
// Counts injected and real EMFILE failures alike, which lets one test demand exactly one failure
// and another demand none.
thread_local int emfile_seen = 0;
extern "C" int __real_socket(int domain, int type, int protocol);
extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    // The comparison is for equality, so the injected failure happens once: with emfile_at = 5,
    // call 5 fails and a retry, being call 6 or later, goes through. A test has to reset
    // socket_calls before it arms emfile_at, or the number may already be past.
    if (++socket_calls == emfile_at) {
        ++emfile_seen;
        // A caller of socket() tells a descriptor shortage from other failures by errno, so it has
        // to be set along with the -1.
        errno = EMFILE;
        return -1;
    }
    int fd = __real_socket(domain, type, protocol);
    // errno is read right after the real call and nothing here alters it before the return, so the
    // caller sees the true reason for a failure.
    if (fd < 0 && errno == EMFILE)
        ++emfile_seen;
    return fd;
}

namespace {

// Seconds since start_us on the library's clock.
double seconds_since(long long start_us)
{
    return static_cast<double>(status_clock_us() - start_us) / 1e6;
}

// Returns a heap-allocated report owned by the caller, zeroed by make_unique and then set up for
// one host. Each fetch in these tests gets a fresh one, so no text or error can be left over from
// an earlier fetch.
std::unique_ptr<status_report> report_for(const char *host)
{
    auto report = std::make_unique<status_report>();
    status_report_init(report.get(), host);
    return report;
}

// The host appears in every line, so a report holding even one line from another host's reply
// fails the comparison with its expected text.
std::string sample_report(const std::string &host)
{
    std::string text;
    for (int i = 0; i < 31; ++i)
        text += "LINE" + std::to_string(i) + "    : value of " + host + "\n";
    return text;
}

TEST(StatusCore, FetchesAReportSplitOverManyRecordsInFewReads)
{
    // The 31 lines become 31 records, and the empty end record makes 32. They leave the peer as a
    // single burst, so reading each length field and each body separately would take more than 60
    // reads, far over the limit of 4 checked below.
    const std::string host = test_address();
    const std::string text = sample_report(host);
    // One record a line, as the daemon sends a report.
    peer_script script{read_request()};
    std::string burst;
    for (size_t pos = 0; pos < text.size();) {
        // Every line of the sample ends in a newline, so find() succeeds each time and end lands
        // just past it. The newline travels inside the record, which is why the joined text equals
        // the original.
        size_t end = text.find('\n', pos) + 1;
        burst += record(text.substr(pos, end - pos));
        pos = end;
    }
    script.push_back(send_raw(burst + record("")));
    test_peer peer(host.c_str(), script);

    auto r = report_for(peer.address());
    recv_calls = 0;
    ASSERT_EQ(status_fetch(r.get(), "status", status_deadline_in(5)), STATUS_FETCH_OK) << r->error;
    EXPECT_EQ(r->text, text);
    EXPECT_EQ(r->len, static_cast<int>(text.size()));
    EXPECT_EQ(r->truncated, 0);
    EXPECT_STREQ(r->error, "");
    // The lower bound guards the upper one: if the wrapper were not linked in, the count would
    // stay 0 and the check for at most 4 reads would pass without proving anything.
    EXPECT_GE(recv_calls, 1);
    EXPECT_LE(recv_calls, 4); // 32 records, one burst
    peer.stop();
    // The request record, then the end record of the conversation.
    EXPECT_EQ(peer.received(), record("status") + record(""));
}

// Numbered lines of 40 characters: "event 00012 ......\n".
std::string numbered_lines(int count)
{
    // The format adds up to 40 characters: "event " is 6, the number 5, a space 1, the padded text
    // 27 and the newline 1. The tests compute offsets as multiples of 40, so the width must stay
    // exact; five digits hold counts up to 100,000.
    std::string text;
    char line[48];
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "event %05d %-27s\n", i, "at some time");
        text += line;
    }
    return text;
}

// A report keeps its start; an event log, sent oldest first, its newest
// whole lines.  Either way the reply is read to its end record.
TEST(StatusCore, LongReplyIsCutButReadToItsEnd)
{
    // The text is 100 characters longer than the report buffer and still fits one record of up to
    // 32,767 bytes. The log is cut into 333-byte records, not a multiple of 40, so lines are split
    // across records and the cut to whole lines cannot lean on record boundaries.
    const std::string text(STATUS_REPORT_SIZE + 100, 'x');
    const std::string log = numbered_lines(500); // 20,000 bytes
    test_peer peer({serve_in_records(text, 32767), serve_in_records(log, 333)});
    auto r = report_for(peer.address());
    ASSERT_EQ(status_fetch(r.get(), "status", status_deadline_in(5)), STATUS_FETCH_OK) << r->error;
    // One character of the buffer is kept for the terminator, so the longest text is
    // STATUS_REPORT_SIZE - 1.
    EXPECT_EQ(r->len, STATUS_REPORT_SIZE - 1);
    EXPECT_EQ(r->text, text.substr(0, STATUS_REPORT_SIZE - 1));
    EXPECT_EQ(r->truncated, 1);

    // This report is initialised just like the first one; only the request word differs. It is
    // therefore the "events" request that makes the fetch keep the newest end of the reply.
    auto events = report_for(peer.address());
    ASSERT_EQ(status_fetch(events.get(), "events", status_deadline_in(5)), STATUS_FETCH_OK)
        << events->error;
    // 409 lines of 40 fit in 16,383 characters.
    EXPECT_EQ(events->text, log.substr(log.size() - 409 * 40));
    EXPECT_EQ(events->truncated, 1);
    peer.stop();
    // A record is a two-byte length followed by its text, so the request "status" takes 2 + 6 = 8
    // bytes. The second request is searched for instead, since it comes after whatever closed the
    // first conversation.
    EXPECT_EQ(peer.received().substr(0, 8), record("status"));
    EXPECT_NE(peer.received().find(record("events")), std::string::npos);
}

// A listener that never accepts, its backlog full: a connection attempt to
// it gets no answer at all.
struct full_backlog {
    int listener = -1;
    std::vector<int> fillers;
    explicit full_backlog(const char *address)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(7000);
        inet_pton(AF_INET, address, &addr.sin_addr);
        listener = test_server_socket(address, 7000);
        EXPECT_GE(listener, 0) << test_net_error();
        // A backlog of 0 leaves the smallest accept queue the system allows, and nothing ever
        // calls accept() to drain it.
        EXPECT_EQ(listen(listener, 0), 0);
        for (int i = 0; i < 4; ++i) {
            // Non-blocking sockets matter here: once the queue is full a blocking connect() would
            // hang the constructor. The result of connect() is ignored because either outcome,
            // done or still in progress, helps to fill the queue.
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            // The fillers stay open for the life of the object; closing them early could make room
            // and let the client under test connect.
            fillers.push_back(fd);
        }
        // Gives the handshakes on the loopback time to settle, so that the queue is full before a
        // test connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~full_backlog()
    {
        for (int fd : fillers)
            close(fd);
        close(listener);
    }
};

// Four ways to get stuck, each with its own wording in the error: the peer reads the request and
// stays silent, never reads it, sends too slowly, or never completes the connection. An empty
// script selects the full backlog instead of a peer.
TEST(StatusCore, GivesUpAtTheDeadline)
{
    // A record that announces 1,000 bytes, then one byte every 100 ms.
    const std::string slow = length_field(1000) + std::string(1000, 'd');
    struct {
        peer_script script;
        const char *phase;
    } cases[] = {
        {{read_request(), stall()}, "(no reply)"},
        {{stall()}, "(no reply)"},
        {{read_request(), trickle(slow, 100)}, "(reply incomplete)"},
        {{}, "(connecting)"},
    };
    for (auto &c : cases) {
        const std::string host = test_address();
        SCOPED_TRACE(host);
        std::unique_ptr<test_peer> peer;
        std::unique_ptr<full_backlog> backlog;
        if (c.script.empty())
            backlog = std::make_unique<full_backlog>(host.c_str());
        else
            peer = std::make_unique<test_peer>(host.c_str(), c.script);
        // Counted after the peer or the backlog is set up, so that their sockets are in both
        // counts and a difference can only come from the fetch.
        int fds = client_socket_count();
        auto r = report_for(host.c_str());
        long long start = status_clock_us();
        EXPECT_EQ(status_fetch(r.get(), "status", status_deadline_in(1.0)), STATUS_FETCH_TIMEOUT);
        double took = seconds_since(start);
        EXPECT_GE(took, 0.95);
        EXPECT_LT(took, 1.3);
        // The report's own timing must agree with the time measured around the call, also when the
        // fetch fails.
        EXPECT_NEAR(r->seconds, took, 0.05);
        EXPECT_EQ(client_socket_count(), fds);
        EXPECT_EQ(std::string(r->error),
                  "timed out after 1.0 s waiting for " + host + " port 7000 " + c.phase);
    }
}

TEST(StatusCore, FailuresNameHostPortAndReason)
{
    // The record itself is complete, but no end record follows, so the close counts as a broken
    // reply and not as a short successful one.
    test_peer closes({read_request(), send_record("LINEV    : 2"), close_connection()});
    // 0x8000 is 32,768, the smallest length that is refused; 32,767 is still a valid record.
    test_peer broken({read_request(), send_raw(length_field(0x8000) + "xx")});
    // The address is taken but no peer is started on it, so a connection is refused at once.
    const std::string nobody = test_address();
    const std::string closing = closes.address(), breaking = broken.address();
    struct {
        std::string host;
        int port;
        int result;
        std::string error; // the whole text, or its start when it ends in ": "
    } cases[] = {
        {nobody, 7000, STATUS_FETCH_CONNECT, "cannot connect to " + nobody + " port 7000: Connection refused"},
        {closing, 7000, STATUS_FETCH_BROKEN, closing + " port 7000 closed the connection before the reply ended"},
        {breaking, 7000, STATUS_FETCH_BROKEN, breaking + " port 7000 sent a record length of 32768 or more"},
        {"no-such-host.invalid", 7000, STATUS_FETCH_RESOLVE, "cannot resolve no-such-host.invalid: "},
        {nobody, 0, STATUS_FETCH_CONNECT, "cannot connect to " + nobody + " port 0: no such port"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.error);
        int fds = client_socket_count();
        auto r = report_for(c.host.c_str());
        // Set after status_report_init, which fills in the default port and would otherwise
        // overwrite it.
        r->port = c.port;
        EXPECT_EQ(status_fetch(r.get(), "status", status_deadline_in(5)), c.result);
        EXPECT_EQ(r->result, c.result);
        // The text after "cannot resolve ...: " comes from the system's resolver and can differ
        // between machines, so for that case only the fixed start is compared.
        if (c.error.back() == ' ')
            EXPECT_EQ(std::string(r->error).substr(0, c.error.size()), c.error);
        else
            EXPECT_EQ(r->error, c.error);
        EXPECT_EQ(client_socket_count(), fds);
    }
}

// Names need the machine's own loopback addresses, which a second copy of
// the suite may use at the same time: both are held for the whole test, so
// that nothing else answers on either in between.
TEST(StatusCore, LocalhostAndIpv6)
{
    // Only where the loopback device has its IPv6 address.
    int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_loopback;
    bool has_ipv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&any6), sizeof any6) == 0;
    if (probe >= 0)
        close(probe);
    // On a UPS host the daemon itself (or the packaged simulator) listens
    // on 127.0.0.1:7000: this test cannot run there, which is no fault.
    for (const char *address : {"127.0.0.1", "::1"}) {
        if (address[0] == ':' && !has_ipv6)
            continue;
        int held = reserve_exact_address(address, 7000, TEST_EXACT_WAIT_MS);
        if (held == TEST_ADDRESS_TAKEN)
            GTEST_SKIP() << test_net_error();
        ASSERT_EQ(held, 0) << test_net_error();
    }

    test_peer v4("127.0.0.1", serve_text("on 127.0.0.1\n"));
    auto r = report_for("localhost");
    EXPECT_EQ(status_fetch(r.get(), "status", status_deadline_in(5)), STATUS_FETCH_OK) << r->error;
    EXPECT_STREQ(r->text, "on 127.0.0.1\n");
    v4.stop();

    if (!has_ipv6)
        GTEST_SKIP() << "no IPv6 on the loopback device";
    test_peer v6("::1", serve_text("on ::1\n"));
    auto r6 = report_for("::1");
    EXPECT_EQ(status_fetch(r6.get(), "status", status_deadline_in(5)), STATUS_FETCH_OK) << r6->error;
    EXPECT_STREQ(r6->text, "on ::1\n");
}

TEST(StatusCore, FleetOfSixtyFourWithAThirdSilent)
{
    constexpr int HOSTS = 64;
    std::vector<std::string> hosts;
    std::vector<std::unique_ptr<test_peer>> peers;
    for (int i = 0; i < HOSTS; ++i) {
        hosts.push_back(test_address());
        // Hosts 2, 5, 8 and so on up to 62 are silent: 21 of the 64, which is HOSTS / 3 in integer
        // division. The expected number of good replies is therefore 43.
        bool silent = i % 3 == 2;
        peers.push_back(std::make_unique<test_peer>(
            hosts.back().c_str(),
            silent ? peer_script{read_request(), stall()} : serve_text(sample_report(hosts.back()))));
    }
    std::vector<status_report> reports(HOSTS);
    for (int i = 0; i < HOSTS; ++i)
        status_report_init(&reports[static_cast<size_t>(i)], hosts[static_cast<size_t>(i)].c_str());
    int fds = client_socket_count();
    long long start = status_clock_us();
    int ok = status_fetch_fleet(reports.data(), HOSTS, "status", status_deadline_in(1.5));
    double took = seconds_since(start);
    // All hosts share one deadline of 1.5 s. Fetching them in turn would let the first silent host
    // use it up, so 43 good reports in this time show that the hosts are served side by side.
    EXPECT_LT(took, 1.8);
    EXPECT_EQ(client_socket_count(), fds);
    EXPECT_EQ(ok, HOSTS - HOSTS / 3);
    for (int i = 0; i < HOSTS; ++i) {
        const status_report &r = reports[static_cast<size_t>(i)];
        const std::string &host = hosts[static_cast<size_t>(i)];
        SCOPED_TRACE(host);
        EXPECT_EQ(r.host, host);
        if (i % 3 == 2) {
            EXPECT_EQ(r.result, STATUS_FETCH_TIMEOUT);
            EXPECT_GE(r.seconds, 1.4);
        } else {
            EXPECT_EQ(r.result, STATUS_FETCH_OK) << r.error;
            EXPECT_EQ(r.text, sample_report(host));
            // A host that answers must be finished well before the deadline, not merely reported
            // once the silent ones have run out of time.
            EXPECT_LT(r.seconds, 1.0);
        }
    }
}

// Test peers in a child process, so that their descriptors count against
// its limit, not this process's.  The child listens on the sockets this
// process reserved the addresses with, and this process lets go of them.
class peers_elsewhere {
public:
    // The child is forked before any peer exists, because threads do not survive a fork; it starts
    // its own peers afterwards. Two pipes tie the processes together: "ready" tells the parent
    // that the peers are up, and "done" tells the child to stop.
    peers_elsewhere(const std::vector<std::string> &hosts, const peer_script &script)
    {
        int ready[2], done[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its copy of the write end. If it kept it, its read on "done"
            // would never see end of file and it would never exit.
            close(done[1]);
            serve(hosts, script, ready[1], done[0]);
            // Leaves without running the exit handlers and static destructors copied from the
            // parent's test program. serve() has returned by then, so its peers are already
            // destroyed.
            _exit(0);
        }
        // With the parent's write end closed, the read below ends with 0 bytes if the child dies
        // before reporting, instead of blocking for good.
        close(ready[1]);
        close(done[0]);
        done_ = done[1];
        char byte = 0;
        // Blocks until the child has built all of its peers. After a failed fork pid_ is -1, the
        // read is skipped and ready() stays false.
        ready_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        for (const std::string &host : hosts)
            release_test_address(host.c_str(), TEST_STATUS_PORT);
    }
    ~peers_elsewhere()
    {
        // The order is fixed: the child sits in a read that ends only when this descriptor closes,
        // so waiting for it first would never return.
        close(done_); // the child's peers stop and it exits
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    // A copy would close the same pipe and wait for the same child a second time.
    peers_elsewhere(const peers_elsewhere &) = delete;
    peers_elsewhere &operator=(const peers_elsewhere &) = delete;
    bool ready() const { return ready_; }

private:
    static void serve(const std::vector<std::string> &hosts, const peer_script &script, int ready,
                      int done)
    {
        std::vector<std::unique_ptr<test_peer>> peers;
        for (const std::string &host : hosts)
            peers.push_back(std::make_unique<test_peer>(host.c_str(), script));
        char byte = 1;
        // Serves until the parent closes its end of done; what the read
        // gets does not matter.
        if (write(ready, &byte, 1) == 1) {
            ssize_t ended = read(done, &byte, 1);
            static_cast<void>(ended);
        }
    }

    pid_t pid_ = -1;
    int done_ = -1;
    bool ready_ = false;
};

// 300 hosts with room for 40 more descriptors: the fleet keeps its sockets
// below the limit and the hosts past it wait their turn within the deadline.
TEST(StatusCore, AFleetLargerThanTheDescriptorLimitWaitsForRoom)
{
    // Each address serves three of the 300 reports. All peers share one script, so every host is
    // expected to return the same text.
    constexpr int ADDRESSES = 100;
    constexpr int HOSTS = 300;
    std::vector<std::string> addresses;
    for (int i = 0; i < ADDRESSES; ++i)
        addresses.push_back(test_address());
    // Must come before the limit is lowered: setting up the peers needs pipes and a child that
    // inherits one reserved socket per address.
    peers_elsewhere peers(addresses, serve_text(sample_report("a host of many")));
    ASSERT_TRUE(peers.ready());
    std::vector<status_report> reports(HOSTS);
    for (int i = 0; i < HOSTS; ++i)
        status_report_init(&reports[static_cast<size_t>(i)], addresses[static_cast<size_t>(i % ADDRESSES)].c_str());

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered, and the hard limit stays as it was, so the saved value can
    // be put back without special rights.
    low.rlim_cur = static_cast<rlim_t>(open_descriptor_count() + 40);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    emfile_seen = 0;
    int ok = status_fetch_fleet(reports.data(), HOSTS, "status", status_deadline_in(20));
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(ok, HOSTS);
    // Getting every reply is not enough: a fleet that ran into EMFILE and retried would also
    // return 300. The wrapper's count shows that it stayed below the limit by itself.
    EXPECT_EQ(emfile_seen, 0) << "the fleet ran into the limit instead of staying below it";
    for (const status_report &r : reports) {
        if (r.result != STATUS_FETCH_OK || r.text != sample_report("a host of many")) {
            ADD_FAILURE() << r.host << ": " << r.error;
            // One failure is enough; the same cause would probably repeat for hundreds of hosts.
            break;
        }
    }
}

// Descriptors taken where the count cannot see them (another thread) make
// a socket() fail: the host waits for one of the fleet's own to close.
TEST(StatusCore, ADescriptorShortageOnlySocketSeesIsWaitedOut)
{
    constexpr int HOSTS = 20;
    std::vector<std::unique_ptr<test_peer>> peers;
    std::vector<status_report> reports(HOSTS);
    for (int i = 0; i < HOSTS; ++i) {
        std::string host = test_address();
        peers.push_back(std::make_unique<test_peer>(host.c_str(), serve_text(sample_report(host))));
        status_report_init(&reports[static_cast<size_t>(i)], host.c_str());
    }
    // Reset after the peers are built, so that numbering starts with the fleet's own calls. The
    // fifth one fails, when the fleet has already opened sockets whose closing can make room.
    socket_calls = 0;
    emfile_at = 5;
    emfile_seen = 0;
    int ok = status_fetch_fleet(reports.data(), HOSTS, "status", status_deadline_in(5));
    // Disarmed right after the fetch, so that a later socket() call in this thread cannot be the
    // one that fails.
    emfile_at = 0;
    // Shows that the injected failure really happened, and only once; without it the test could
    // pass with nothing injected.
    EXPECT_EQ(emfile_seen, 1);
    EXPECT_EQ(ok, HOSTS);
    for (const status_report &r : reports)
        EXPECT_EQ(r.result, STATUS_FETCH_OK) << r.host << ": " << r.error;
}

// Reentrant: fetches in several threads at once, each with its own report,
// never see each other's replies.
TEST(StatusCore, ThreadsFetchAtOnce)
{
    constexpr int THREADS = 4;
    std::vector<std::unique_ptr<test_peer>> peers;
    std::vector<std::string> hosts;
    for (int t = 0; t < THREADS; ++t) {
        hosts.push_back(test_address());
        // Records of 7 bytes break each reply into many small pieces, giving the threads plenty of
        // chances to mix up state if any were shared.
        peers.push_back(std::make_unique<test_peer>(hosts.back().c_str(),
                                                    serve_in_records(sample_report(hosts.back()), 7)));
    }
    // One counter for each thread. Threads write to different elements, so no lock is needed, and
    // the values are read only after all threads have been joined.
    std::vector<int> good(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined in this test.
        threads.emplace_back([&, t] {
            const std::string &host = hosts[static_cast<size_t>(t)];
            for (int round = 0; round < 10; ++round) {
                auto r = report_for(host.c_str());
                if (status_fetch(r.get(), "status", status_deadline_in(5)) == STATUS_FETCH_OK &&
                    r->text == sample_report(host))
                    ++good[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(good[static_cast<size_t>(t)], 10) << hosts[static_cast<size_t>(t)];
}

// What the reader left behind after feed(): its last return code, the total number of bytes it
// consumed, the text and the truncation flag.
struct feed_result {
    int rc;
    size_t used;
    std::string text;
    int truncated;
};

// Feeds bytes to a fresh reader in chunks of chunk bytes, stopping where the
// reader stops.
feed_result feed(const std::string &bytes, size_t chunk, bool keep_newest = false)
{
    auto report = report_for("peer");
    record_stream stream{};
    stream.keep_newest = keep_newest ? 1 : 0;
    feed_result out{STATUS_RECORDS_MORE, 0, {}, 0};
    for (size_t pos = 0; pos < bytes.size() && out.rc == STATUS_RECORDS_MORE; pos += chunk) {
        size_t used = 0;
        // Each chunk is a separate copy that is gone before the next call, so the reader has to
        // carry a half-read length field or record in the stream and cannot look back at earlier
        // input.
        std::string piece = bytes.substr(pos, chunk);
        out.rc = status_take_records(&stream, report.get(), piece.data(), piece.size(), &used);
        out.used += used;
    }
    out.text.assign(report->text, static_cast<size_t>(report->len));
    EXPECT_EQ(std::string(report->text), out.text); // len agrees with the terminator
    out.truncated = report->truncated;
    return out;
}

TEST(StatusCoreRecords, Table)
{
    const std::string fits(STATUS_REPORT_SIZE - 1, 'f');
    const std::string longest(32767, 'l');
    const std::string end = record("");
    // "used" counts length fields too: record("abc") is 2 + 3 bytes and the end record 2, giving
    // 7. In the top-bit case it is 4 + 2 = 6, as the reader stops right after the bad length and
    // leaves "xx" alone. Strings with a NUL inside are given an explicit length, since a plain
    // literal would end at the NUL.
    struct {
        const char *what;
        std::string bytes;
        int rc;
        size_t used;
        std::string text;
        int truncated;
    } cases[] = {
        {"one record", record("abc") + end, STATUS_RECORDS_END, 7, "abc", 0},
        {"only the end record", end, STATUS_RECORDS_END, 2, "", 0},
        {"bytes after the end record stay", record("a") + end + "zz", STATUS_RECORDS_END, 5, "a", 0},
        {"records joined", record("ab") + record("cd") + end, STATUS_RECORDS_END, 10, "abcd", 0},
        {"text stops at a NUL, per record", record(std::string("ab\0x", 4)) + record("cd") + end,
         STATUS_RECORDS_END, 12, "abcd", 0},
        {"cut inside a record", record("abcdef").substr(0, 5), STATUS_RECORDS_MORE, 5, "abc", 0},
        {"cut inside a length field", record("ab") + std::string(1, '\0'), STATUS_RECORDS_MORE, 5, "ab", 0},
        {"top bit set", record("ab") + std::string("\x80\x00xx", 4), STATUS_RECORDS_BROKEN, 6, "ab", 0},
        {"0xffff", "\xff\xff", STATUS_RECORDS_BROKEN, 2, "", 0},
        {"longest record", record(longest) + end, STATUS_RECORDS_END, 32771,
         longest.substr(0, STATUS_REPORT_SIZE - 1), 1},
        {"exact fit", record(fits.substr(0, 100)) + record(fits.substr(100)) + end,
         STATUS_RECORDS_END, fits.size() + 6, fits, 0},
        {"one past the fit", record(fits) + record("x") + record("y") + end, STATUS_RECORDS_END,
         fits.size() + 10, fits, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs whole, byte by byte and in threes. Single bytes split every length field
        // in two, and the result must not depend on how the input was cut.
        for (size_t chunk : {c.bytes.size(), size_t{1}, size_t{3}}) {
            SCOPED_TRACE(chunk);
            feed_result got = feed(c.bytes, chunk);
            EXPECT_EQ(got.rc, c.rc);
            EXPECT_EQ(got.used, c.used);
            EXPECT_EQ(got.text, c.text);
            EXPECT_EQ(got.truncated, c.truncated);
        }
    }
}

// Records of at most size bytes, cut without regard to lines.
std::string as_records(const std::string &text, size_t size)
{
    std::string out;
    for (size_t pos = 0; pos < text.size(); pos += size)
        out += record(text.substr(pos, size));
    return out;
}

TEST(StatusCoreRecords, EventLogKeepsItsNewestWholeLines)
{
    const size_t room = STATUS_REPORT_SIZE - 1;
    const std::string lines = numbered_lines(500);
    // The a's and the newline together fill the room exactly, as one single line. One more byte,
    // the "z" record, pushes that whole line out and leaves just "z".
    const std::string filled = std::string(room - 1, 'a') + "\n"; // exactly the room
    // A line of room + 11 bytes with its newline. It can never fit, so no part of it may remain,
    // and only the line after it is kept.
    const std::string huge = std::string(room + 10, 'h') + "\n";
    const std::string end = record("");
    // 409 lines take 16,360 of the 16,383 characters, and a 410th would need 16,400. In the last
    // case the 5 characters of "last\n" still fit in the 23 left over, so no further line is
    // dropped for them.
    struct {
        const char *what;
        std::string bytes;
        std::string text;
        int truncated;
    } cases[] = {
        {"a log that fits is whole", record("one\ntwo\n") + record("three") + end, "one\ntwo\nthree", 0},
        {"the oldest lines go, the newest stay whole", as_records(lines, 333) + end,
         lines.substr(lines.size() - 409 * 40), 1},
        {"an exact fit keeps all", as_records(filled, 1000) + end, filled, 0},
        {"one byte past it drops the first line", as_records(filled, 1000) + record("z") + end, "z", 1},
        {"a line longer than the room goes whole", as_records(huge, 4096) + record("new\n") + end,
         "new\n", 1},
        {"a NUL still ends a record's text",
         as_records(lines, 500) + record(std::string("last\n\0junk", 10)) + end,
         lines.substr(lines.size() - 409 * 40) + "last\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t chunk : {c.bytes.size(), size_t{1}, size_t{7}}) {
            SCOPED_TRACE(chunk);
            feed_result got = feed(c.bytes, chunk, true);
            EXPECT_EQ(got.rc, STATUS_RECORDS_END);
            // Every byte is consumed although much of the text is thrown away: dropping old lines
            // must not stop the reader before the end record.
            EXPECT_EQ(got.used, c.bytes.size());
            EXPECT_EQ(got.text, c.text);
            EXPECT_EQ(got.truncated, c.truncated);
        }
    }
}

TEST(StatusCore, DeadlineArithmetic)
{
    long long now = status_clock_ms();
    // A negative or NaN timeout gives a deadline that has already come. The 1 ms allows for the
    // clock moving on between the two calls.
    EXPECT_LE(status_deadline_in(-1) - now, 1);
    EXPECT_LE(status_deadline_in(std::nan("")) - now, 1);
    EXPECT_NEAR(static_cast<double>(status_deadline_in(2.5) - now), 2500, 5);
}


// Run by private_resolver.sh, where the name server is a socket on
// 127.0.0.1:53 that never answers (a lookup there takes seconds) and
// localhost is ::1 and then 127.0.0.1.
bool private_resolver()
{
    // Only the presence of the variable counts; its value is not looked at.
    return std::getenv("OHMSENTRY_PRIVATE_RESOLVER") != nullptr;
}

TEST(StatusCorePrivateResolver, LocalhostFallsBackFromIpv6)
{
    if (!private_resolver())
        GTEST_SKIP() << "needs the resolver of private_resolver.sh";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", "7000", &hints, &found), 0);
    int first = found->ai_family;
    freeaddrinfo(found);
    ASSERT_EQ(first, AF_INET6) << "the lookup must give ::1 first for this test to mean anything";

    {
        // The inner block ends this peer's life before the second half, which needs both loopback
        // addresses to refuse connections.
        test_peer v4_only("127.0.0.1", serve_text("on 127.0.0.1\n"));
        int fds = client_socket_count();
        auto r = report_for("localhost");
        EXPECT_EQ(status_fetch(r.get(), "status", status_deadline_in(5)), STATUS_FETCH_OK) << r->error;
        EXPECT_STREQ(r->text, "on 127.0.0.1\n");
        EXPECT_EQ(client_socket_count(), fds);
    }
    // Nothing on either address: each one with its reason.
    auto none = report_for("localhost");
    EXPECT_EQ(status_fetch(none.get(), "status", status_deadline_in(5)), STATUS_FETCH_CONNECT);
    // With several addresses each is named with its own reason, in the order the lookup gave them.
    EXPECT_STREQ(none->error,
                 "cannot connect to localhost port 7000: ::1: Connection refused; "
                 "127.0.0.1: Connection refused");
}

// The names of private_resolver.sh with two addresses each, in one fleet:
// an address that swallows connection attempts costs the next one a
// quarter of a second, not the deadline, and every error names the
// addresses it concerns.
TEST(StatusCorePrivateResolver, AddressesAreRacedAndNamedInErrors)
{
    if (!private_resolver())
        GTEST_SKIP() << "needs the resolver of private_resolver.sh";
    // The addresses are fixed, not taken from test_address(), because the resolver's names point
    // at them. Those ending in 4, 5 and 6 get no listener and therefore refuse connections.
    full_backlog dead_first("127.0.51.1");
    test_peer live("127.0.51.2", serve_text("on the second address\n"));
    full_backlog dead_then_none("127.0.51.3");
    full_backlog all_dead_1("127.0.51.7");
    full_backlog all_dead_2("127.0.51.8");
    // Announces 50 bytes, sends 4 and closes. The error names the address as well as the host,
    // since this host has more than one.
    test_peer cut("127.0.51.9", {read_request(), send_raw(length_field(50) + "DATE"), close_connection()});
    // An address still pending at the deadline is listed after "connecting to", while one that
    // already failed carries its reason. A host counts as a timeout as long as any address is
    // pending, and as a connect failure once all have refused. The checks on reports[0] below rely
    // on "ups-dead-first" staying the first entry.
    struct {
        const char *host;
        int result;
        const char *error;
    } cases[] = {
        {"ups-dead-first", STATUS_FETCH_OK, ""},
        {"ups-dead-then-none", STATUS_FETCH_TIMEOUT,
         "timed out after 2.0 s waiting for ups-dead-then-none port 7000 (connecting to 127.0.51.3; "
         "127.0.51.4: Connection refused)"},
        {"ups-refused", STATUS_FETCH_CONNECT,
         "cannot connect to ups-refused port 7000: 127.0.51.5: Connection refused; "
         "127.0.51.6: Connection refused"},
        {"ups-all-dead", STATUS_FETCH_TIMEOUT,
         "timed out after 2.0 s waiting for ups-all-dead port 7000 (connecting to 127.0.51.7, "
         "127.0.51.8)"},
        {"ups-cut", STATUS_FETCH_BROKEN,
         "ups-cut (127.0.51.9) port 7000 closed the connection before the reply ended"},
    };
    std::vector<status_report> reports(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        status_report_init(&reports[i], cases[i].host);
    int fds = client_socket_count();
    status_fetch_fleet(reports.data(), static_cast<int>(reports.size()), "status", status_deadline_in(2.0));
    EXPECT_EQ(client_socket_count(), fds);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].host);
        EXPECT_EQ(reports[i].result, cases[i].result);
        EXPECT_STREQ(reports[i].error, cases[i].error);
    }
    EXPECT_STREQ(reports[0].text, "on the second address\n");
    // Well under the 2-second deadline, so the second address was tried while the first was still
    // hanging.
    EXPECT_LT(reports[0].seconds, 1.0);
    live.stop();
    // The race must not open more than one connection to the address that answered.
    EXPECT_EQ(live.connections(), 1);
}

TEST(StatusCorePrivateResolver, NameLookupsEndAtTheDeadline)
{
    if (!private_resolver())
        GTEST_SKIP() << "needs the resolver of private_resolver.sh";
    // The socket is bound but never read, so lookups sent to it wait without an answer or a
    // refusal. It has to stay open until the end of the test, because a closed port could make
    // lookups fail at once.
    int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    test_peer healthy(serve_text("on the healthy host\n"));

    // Names and a numeric address in one fleet: the address does not wait
    // for the names.
    std::vector<status_report> reports(3);
    status_report_init(&reports[0], "ups9.example");
    status_report_init(&reports[1], healthy.address());
    status_report_init(&reports[2], "ups8.example");
    long long start = status_clock_us();
    // Only the numeric address can succeed, so the count of good replies is 1, and the two stuck
    // lookups must not hold the call past its deadline.
    EXPECT_EQ(status_fetch_fleet(reports.data(), 3, "status", status_deadline_in(1.0)), 1);
    EXPECT_LT(seconds_since(start), 1.3);
    EXPECT_EQ(reports[1].result, STATUS_FETCH_OK) << reports[1].error;
    EXPECT_LT(reports[1].seconds, 0.5);
    for (const status_report *r : {&reports[0], &reports[2]}) {
        EXPECT_EQ(r->result, STATUS_FETCH_TIMEOUT);
        // The text ends with the host name and has no port: the fetch never got as far as
        // connecting.
        EXPECT_EQ(std::string(r->error), std::string("timed out after 1.0 s resolving ") + r->host);
    }
    // The lookups given up on are still running; later fetches are not
    // held up by them.
    auto r = report_for("ups7.example");
    start = status_clock_us();
    EXPECT_EQ(status_fetch(r.get(), "status", status_deadline_in(0.5)), STATUS_FETCH_TIMEOUT);
    // A lookup queued behind the two abandoned ones, or a wait for them to finish, would push this
    // fetch past its own half-second deadline.
    EXPECT_LT(seconds_since(start), 0.8);
    close(dns);
}

} // namespace
