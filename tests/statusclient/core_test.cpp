// The reentrant core: fetches with a deadline, the fleet fetch, and the
// record reader fed raw bytes.
#include "status_core.h"
#include "status_internal.h"
#include "client_support.h"
#include "test_peer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// The test binary is linked with --wrap=recv: this counts the core's reads
// in the calling thread (the peers run in threads of their own).
thread_local int recv_calls = 0;
extern "C" ssize_t __real_recv(int fd, void *buf, size_t n, int flags);
extern "C" ssize_t __wrap_recv(int fd, void *buf, size_t n, int flags)
{
    ++recv_calls;
    return __real_recv(fd, buf, n, flags);
}

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::unique_ptr<status_report> report_for(const char *host)
{
    auto report = std::make_unique<status_report>();
    status_report_init(report.get(), host);
    return report;
}

std::string sample_report(const std::string &host)
{
    std::string text;
    for (int i = 0; i < 31; ++i)
        text += "LINE" + std::to_string(i) + "    : value of " + host + "\n";
    return text;
}

TEST(StatusCore, FetchesAReportSplitOverManyRecordsInFewReads)
{
    const std::string host = test_address();
    const std::string text = sample_report(host);
    // One record a line, as the daemon sends a report.
    peer_script script{read_request()};
    std::string burst;
    for (size_t pos = 0; pos < text.size();) {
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
    EXPECT_GE(recv_calls, 1);
    EXPECT_LE(recv_calls, 4); // 32 records, one burst
    peer.stop();
    // The request record, then the end record of the conversation.
    EXPECT_EQ(peer.received(), record("status") + record(""));
}

TEST(StatusCore, LongReplyIsCutButReadToItsEnd)
{
    const std::string text(STATUS_REPORT_SIZE + 100, 'x');
    test_peer peer(serve_in_records(text, 32767));
    auto r = report_for(peer.address());
    ASSERT_EQ(status_fetch(r.get(), "events", status_deadline_in(5)), STATUS_FETCH_OK) << r->error;
    EXPECT_EQ(r->len, STATUS_REPORT_SIZE - 1);
    EXPECT_EQ(r->text, text.substr(0, STATUS_REPORT_SIZE - 1));
    EXPECT_EQ(r->truncated, 1);
    peer.stop();
    EXPECT_EQ(peer.received().substr(0, 8), record("events"));
}

// A listener that never accepts, its backlog full: a connection attempt to
// it gets no answer at all.  On an address this process reserved.
struct full_backlog {
    int listener = -1;
    std::vector<int> fillers;
    explicit full_backlog(const char *address)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(7000);
        inet_pton(AF_INET, address, &addr.sin_addr);
        listener = take_test_socket(address, 7000);
        EXPECT_GE(listener, 0) << address;
        EXPECT_EQ(listen(listener, 0), 0);
        for (int i = 0; i < 4; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            fillers.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~full_backlog()
    {
        for (int fd : fillers)
            close(fd);
        close(listener);
    }
};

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
        int fds = client_socket_count();
        auto r = report_for(host.c_str());
        auto start = clock_type::now();
        EXPECT_EQ(status_fetch(r.get(), "status", status_deadline_in(1.0)), STATUS_FETCH_TIMEOUT);
        double took = seconds_since(start);
        EXPECT_GE(took, 0.95);
        EXPECT_LT(took, 1.3);
        EXPECT_NEAR(r->seconds, took, 0.05);
        EXPECT_EQ(client_socket_count(), fds);
        EXPECT_EQ(std::string(r->error),
                  "timed out after 1.0 s waiting for " + host + " port 7000 " + c.phase);
    }
}

TEST(StatusCore, FailuresNameHostPortAndReason)
{
    test_peer closes({read_request(), send_record("LINEV    : 2"), close_connection()});
    test_peer broken({read_request(), send_raw(length_field(0x8000) + "xx")});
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
        r->port = c.port;
        EXPECT_EQ(status_fetch(r.get(), "status", status_deadline_in(5)), c.result);
        EXPECT_EQ(r->result, c.result);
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
    ASSERT_EQ(reserve_exact_address("127.0.0.1", 7000, TEST_EXACT_WAIT_MS), 0) << test_net_error();
    if (has_ipv6) {
        ASSERT_EQ(reserve_exact_address("::1", 7000, TEST_EXACT_WAIT_MS), 0) << test_net_error();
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
        bool silent = i % 3 == 2;
        peers.push_back(std::make_unique<test_peer>(
            hosts.back().c_str(),
            silent ? peer_script{read_request(), stall()} : serve_text(sample_report(hosts.back()))));
    }
    std::vector<status_report> reports(HOSTS);
    for (int i = 0; i < HOSTS; ++i)
        status_report_init(&reports[static_cast<size_t>(i)], hosts[static_cast<size_t>(i)].c_str());
    int fds = client_socket_count();
    auto start = clock_type::now();
    int ok = status_fetch_fleet(reports.data(), HOSTS, "status", status_deadline_in(1.5));
    double took = seconds_since(start);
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
            EXPECT_LT(r.seconds, 1.0);
        }
    }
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
        peers.push_back(std::make_unique<test_peer>(hosts.back().c_str(),
                                                    serve_in_records(sample_report(hosts.back()), 7)));
    }
    std::vector<int> good(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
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

struct feed_result {
    int rc;
    size_t used;
    std::string text;
    int truncated;
};

// Feeds bytes to a fresh reader in chunks of chunk bytes, stopping where the
// reader stops.
feed_result feed(const std::string &bytes, size_t chunk)
{
    auto report = report_for("peer");
    record_stream stream{};
    feed_result out{STATUS_RECORDS_MORE, 0, {}, 0};
    for (size_t pos = 0; pos < bytes.size() && out.rc == STATUS_RECORDS_MORE; pos += chunk) {
        size_t used = 0;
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

TEST(StatusCore, DeadlineArithmetic)
{
    long long now = status_clock_ms();
    EXPECT_LE(status_deadline_in(-1) - now, 1);
    EXPECT_LE(status_deadline_in(std::nan("")) - now, 1);
    EXPECT_NEAR(static_cast<double>(status_deadline_in(2.5) - now), 2500, 5);
}


// Run by private_resolver.sh, where the name server is a socket on
// 127.0.0.1:53 that never answers (a lookup there takes seconds) and
// localhost is ::1 and then 127.0.0.1.
bool private_resolver()
{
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
        test_peer v4_only("127.0.0.1", serve_text("on 127.0.0.1\n"));
        int fds = client_socket_count();
        auto r = report_for("localhost");
        EXPECT_EQ(status_fetch(r.get(), "status", status_deadline_in(5)), STATUS_FETCH_OK) << r->error;
        EXPECT_STREQ(r->text, "on 127.0.0.1\n");
        EXPECT_EQ(client_socket_count(), fds);
    }
    // Nothing on either address: the reason is the last address's.
    auto none = report_for("localhost");
    EXPECT_EQ(status_fetch(none.get(), "status", status_deadline_in(5)), STATUS_FETCH_CONNECT);
    EXPECT_STREQ(none->error, "cannot connect to localhost port 7000: Connection refused");
}

TEST(StatusCorePrivateResolver, NameLookupsEndAtTheDeadline)
{
    if (!private_resolver())
        GTEST_SKIP() << "needs the resolver of private_resolver.sh";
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
    auto start = clock_type::now();
    EXPECT_EQ(status_fetch_fleet(reports.data(), 3, "status", status_deadline_in(1.0)), 1);
    EXPECT_LT(seconds_since(start), 1.3);
    EXPECT_EQ(reports[1].result, STATUS_FETCH_OK) << reports[1].error;
    EXPECT_LT(reports[1].seconds, 0.5);
    for (const status_report *r : {&reports[0], &reports[2]}) {
        EXPECT_EQ(r->result, STATUS_FETCH_TIMEOUT);
        EXPECT_EQ(std::string(r->error), std::string("timed out after 1.0 s resolving ") + r->host);
    }
    // The lookups given up on are still running; later fetches are not
    // held up by them.
    auto r = report_for("ups7.example");
    start = clock_type::now();
    EXPECT_EQ(status_fetch(r.get(), "status", status_deadline_in(0.5)), STATUS_FETCH_TIMEOUT);
    EXPECT_LT(seconds_since(start), 0.8);
    close(dns);
}

} // namespace
