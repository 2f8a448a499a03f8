// The record transport over socket pairs (the test writes the peer's bytes
// itself) and over loopback connections to the scripted peer.
#include "status_core.h"
#include "status_transport.h"
#include "client_support.h"
#include "test_peer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// SetUp puts these two into net_errmsg and net_errno, so a test can tell "left alone" from "set";
// 12345 differs from the errno values the tests expect.
const char *const UNCHANGED_MSG = "earlier message";
constexpr int UNCHANGED_ERRNO = 12345;

// A connected socket pair: the library works on ends[0], the test plays the
// daemon on ends[1].
struct socket_pair {
    // An end of -1 is already closed and the destructor skips it. A test that hands ends[0] to
    // net_close must set it to -1 itself, or the same number would be closed twice.
    int ends[2] = {-1, -1};
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
    ~socket_pair()
    {
        for (int fd : ends)
            if (fd >= 0)
                close(fd);
    }
    int client() const { return ends[0]; }
    void peer_writes(const std::string &bytes) const
    {
        ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void peer_finishes() const { shutdown(ends[1], SHUT_WR); }
    void peer_goes_away()
    {
        close(ends[1]);
        ends[1] = -1;
    }
    // What the peer has received so far, without waiting for more.
    std::string peer_reads() const { return available(ends[1]); }
    // What is still waiting for the client to read.
    std::string client_pending() const { return available(ends[0]); }

    // Reading takes the bytes out of the socket, so a second call reports only what came later.
    // The loop ends alike on an empty queue (EAGAIN), at end of stream and on an error.
    static std::string available(int fd)
    {
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }
};

bool descriptor_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

class Transport : public testing::Test {
protected:
    // The reset comes first because it clears the same two variables. RecvCases also calls this by
    // hand for each row.
    void SetUp() override
    {
        reset_status_client();
        net_errmsg = UNCHANGED_MSG;
        net_errno = UNCHANGED_ERRNO;
    }
};

struct recv_case {
    const char *label;
    std::string sent;   // bytes the peer writes before finishing its side
    int maxlen;
    int result;
    const char *errmsg; // UNCHANGED_MSG when it must stay
    // 0 when the stream ended early, since end of file is no system error; UNCHANGED_ERRNO when no
    // read failed, as with a refused length.
    int errno_after;
    std::string payload; // expected start of buf
    std::string left;    // bytes still unread in the stream afterwards
};

std::string bytes_of(size_t n, char c = 'x') { return std::string(n, c); }

TEST_F(Transport, RecvCases)
{
    // The limits come in pairs: with maxlen 999 a record of 999 is delivered and one of 1000
    // refused. Its 1000 payload bytes stay unread, so a further net_recv would take payload for a
    // length field. Lengths with the top bit set, from 0x8000 up, give another message than 0x7FFF
    // (32767), which is merely above maxlen.
    const recv_case cases[] = {
        {"closed at a record boundary", "", 999, -1, UNCHANGED_MSG, 0, "", ""},
        {"closed inside the length field", "\x00", 999, -1, UNCHANGED_MSG, 0, "", ""},
        {"payload cut short", length_field(10) + "abcd", 999, -2, "net_recv: read_nbytes error", 0,
         "abcd", ""},
        {"end record", record(""), 999, 0, UNCHANGED_MSG, UNCHANGED_ERRNO, "", ""},
        {"record of maxlen", record(bytes_of(999)), 999, 999, UNCHANGED_MSG, UNCHANGED_ERRNO,
         bytes_of(999), ""},
        {"record of maxlen + 1", record(bytes_of(1000)), 999, -2,
         "net_recv: record length too large", UNCHANGED_ERRNO, "", bytes_of(1000)},
        {"record of 499 with maxlen 499", record(bytes_of(499)), 499, 499, UNCHANGED_MSG,
         UNCHANGED_ERRNO, bytes_of(499), ""},
        {"record of 500 with maxlen 499", record(bytes_of(500)), 499, -2,
         "net_recv: record length too large", UNCHANGED_ERRNO, "", bytes_of(500)},
        {"length 0x8000", std::string("\x80\x00", 2) + "abc", 999, -2,
         "net_recv: read_nbytes error", UNCHANGED_ERRNO, "", "abc"},
        {"length 0xFFFF", std::string("\xFF\xFF", 2) + "abc", 999, -2,
         "net_recv: read_nbytes error", UNCHANGED_ERRNO, "", "abc"},
        {"length 0x7FFF is only too large", std::string("\x7F\xFF", 2) + "abc", 999, -2,
         "net_recv: record length too large", UNCHANGED_ERRNO, "", "abc"},
    };
    for (const recv_case &c : cases) {
        SCOPED_TRACE(c.label);
        // One test runs all rows, so the globals must be set again or a row would see its
        // predecessor's message.
        SetUp();
        socket_pair pair;
        pair.peer_writes(c.sent);
        // Without this a cut-off record, such as 4 bytes of an announced 10, would leave net_recv
        // waiting for ever instead of meeting end of stream.
        pair.peer_finishes();
        char buf[1100];
        std::memset(buf, '#', sizeof buf);

        EXPECT_EQ(net_recv(pair.client(), buf, c.maxlen), c.result);
        EXPECT_STREQ(net_errmsg, c.errmsg);
        EXPECT_EQ(net_errno, c.errno_after);
        EXPECT_EQ(std::string(buf, c.payload.size()), c.payload);
        // Nothing is written past the payload: no terminator is added.
        EXPECT_EQ(buf[c.payload.size()], '#');
        EXPECT_EQ(pair.client_pending(), c.left);
    }
}

TEST_F(Transport, RecvReadsConsecutiveRecords)
{
    socket_pair pair;
    // The stream holds 5 + 7 + 2 = 14 bytes at once, so each call has to stop exactly at its
    // record's end; one byte more and the next length field would be misread.
    pair.peer_writes(record("one") + record("three") + record(""));
    char buf[16];
    EXPECT_EQ(net_recv(pair.client(), buf, 15), 3);
    EXPECT_EQ(std::string(buf, 3), "one");
    EXPECT_EQ(net_recv(pair.client(), buf, 15), 5);
    EXPECT_EQ(std::string(buf, 5), "three");
    EXPECT_EQ(net_recv(pair.client(), buf, 15), 0);
}

TEST_F(Transport, SendFramesRecords)
{
    socket_pair pair;
    EXPECT_EQ(net_send(pair.client(), "status", 6), 6);
    EXPECT_EQ(pair.peer_reads(), std::string("\x00\x06status", 8));
    EXPECT_EQ(net_send(pair.client(), "ignored", 0), 0);
    EXPECT_EQ(pair.peer_reads(), std::string("\x00\x00", 2));
    EXPECT_STREQ(net_errmsg, UNCHANGED_MSG);
}

// Lengths the field cannot carry are refused before a byte goes out; the
// longest one it can carry goes out whole.
TEST_F(Transport, SendRefusesLengthsTheFieldCannotCarry)
{
    // 65541 is 65536 + 5: cut to 16 bits it would pass as a record of 5 bytes. 32768 is the first
    // length past 32767, and -1 would become 0xFFFF.
    const std::string big(65541, 'r');
    for (int len : {65541, 32768, -1}) {
        SCOPED_TRACE(len);
        socket_pair pair;
        net_errmsg = UNCHANGED_MSG;
        EXPECT_EQ(net_send(pair.client(), big.data(), len), -1);
        EXPECT_STREQ(net_errmsg, "net_send: record length too large");
        EXPECT_EQ(pair.peer_reads(), "");
        EXPECT_EQ(net_errno, UNCHANGED_ERRNO);
    }
    socket_pair pair;
    std::string got;
    // The record is 32767 + 2 = 32769 bytes, which the socket may not hold at once, so a thread
    // drains it while net_send writes. It stops by count, because the client's end stays open and
    // no end of stream comes. The test looks at got only after join.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while (got.size() < 32769 && (n = read(pair.ends[1], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_EQ(net_send(pair.client(), big.data(), 32767), 32767);
    reader.join();
    EXPECT_EQ(got, record(big.substr(0, 32767)));
}

// The peer has gone away: the write must fail with EPIPE rather than raise
// SIGPIPE, which would end this test process under its default action.
TEST_F(Transport, SendToVanishedPeerFailsWithoutSignal)
{
    // Set explicitly: had SIGPIPE been ignored, by the parent process say, a write that raises it
    // would pass unnoticed.
    std::signal(SIGPIPE, SIG_DFL);
    socket_pair pair;
    pair.peer_goes_away();
    EXPECT_EQ(net_send(pair.client(), "status", 6), -1);
    EXPECT_STREQ(net_errmsg, "net_send: write_nbytes error of length prefix");
    EXPECT_EQ(net_errno, EPIPE);

    // Cleared so that the EPIPE below must come from net_close, whose end record fails as well;
    // the descriptor must be closed all the same.
    net_errno = 0;
    int fd = pair.client();
    net_close(fd);
    pair.ends[0] = -1;
    EXPECT_EQ(net_errno, EPIPE);
    EXPECT_FALSE(descriptor_open(fd));
}

TEST_F(Transport, SendPayloadFailure)
{
    socket_pair pair;
    // A payload in unreadable memory: the length field goes out, the payload
    // write fails with EFAULT.
    long page = sysconf(_SC_PAGESIZE);
    // A PROT_NONE page is mapped but unreadable: the kernel's copy in write fails with EFAULT,
    // while a read by the library's own code would crash the test.
    void *unreadable = mmap(nullptr, static_cast<size_t>(page), PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    EXPECT_EQ(net_send(pair.client(), static_cast<const char *>(unreadable), 6), -1);
    munmap(unreadable, static_cast<size_t>(page));
    EXPECT_STREQ(net_errmsg, "net_send: write_nbytes error");
    EXPECT_EQ(net_errno, EFAULT);
    // The two bytes show that length field and payload go out in separate writes, so a failed
    // payload leaves the peer with a started record.
    EXPECT_EQ(pair.peer_reads(), std::string("\x00\x06", 2));
}

TEST_F(Transport, CloseSendsEndRecordThenCloses)
{
    socket_pair pair;
    int fd = pair.client();
    net_close(fd);
    pair.ends[0] = -1;
    EXPECT_FALSE(descriptor_open(fd));
    EXPECT_EQ(pair.peer_reads(), std::string("\x00\x00", 2));
    EXPECT_EQ(net_errno, UNCHANGED_ERRNO);
}

TEST_F(Transport, CountsOfZeroOrLessTouchNothing)
{
    socket_pair pair;
    pair.peer_writes("abc");
    char buf[4] = "###";
    // A stale errno, so the 0 below shows that read_nbytes clears it even when it has nothing to
    // read.
    errno = EIO;
    EXPECT_EQ(read_nbytes(pair.client(), buf, 0), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(read_nbytes(pair.client(), buf, -5), 0);
    EXPECT_STREQ(buf, "###");
    EXPECT_EQ(write_nbytes(pair.client(), "abc", 0), 0);
    EXPECT_EQ(write_nbytes(pair.client(), "abc", -1), 0);
    EXPECT_EQ(pair.peer_reads(), "");
    EXPECT_EQ(pair.client_pending(), "abc");
    EXPECT_EQ(net_errno, UNCHANGED_ERRNO);
}

std::atomic<int> signals_seen{0};
void count_signal(int) { ++signals_seen; }

// SIGUSR1 without SA_RESTART, so a blocked read or write returns EINTR.
void install_interrupting_handler()
{
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    signals_seen = 0;
}

TEST_F(Transport, InterruptedReadIsRepeated)
{
    install_interrupting_handler();
    socket_pair pair;
    pthread_t reader = pthread_self();
    std::thread daemon([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(reader, SIGUSR1);
            // A signal sent while the last one is still pending merges with
            // it; on a busy machine the reader may not have run yet.
            for (int waited = 0; signals_seen <= i && waited < 5000; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pair.peer_writes(record("whole"));
    });
    char buf[16];
    int got = net_recv(pair.client(), buf, 15);
    daemon.join();
    EXPECT_EQ(got, 5);
    EXPECT_EQ(std::string(buf, 5), "whole");
    EXPECT_EQ(signals_seen, 3);
}

// A caller's receive timeout ends the read with EAGAIN instead of a loop
// that retries at once for ever; so does a non-blocking socket with
// nothing to read.
TEST_F(Transport, ReadThatWouldBlockFails)
{
    socket_pair pair;
    timeval limit{0, 100 * 1000};
    ASSERT_EQ(setsockopt(pair.client(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    pair.peer_writes("ab");
    char buf[8];
    long long start = status_clock_ms();
    // Two of the four bytes arrive, then the wait runs out. The result is -1 although "ab" is
    // already in buf and gone from the socket, so a caller cannot simply start the read again.
    EXPECT_EQ(read_nbytes(pair.client(), buf, 4), -1);
    EXPECT_LT(status_clock_ms() - start, 2000);
    EXPECT_EQ(net_errno, EAGAIN);
    EXPECT_EQ(std::string(buf, 2), "ab");

    socket_pair idle;
    ASSERT_EQ(fcntl(idle.client(), F_SETFL, O_NONBLOCK), 0);
    net_errno = 0;
    // -1 and no message, as when the peer closes between records: not a byte of a record had come.
    // A record that breaks off in its payload gives -2.
    EXPECT_EQ(net_recv(idle.client(), buf, 7), -1);
    EXPECT_EQ(net_errno, EAGAIN);
    EXPECT_STREQ(net_errmsg, UNCHANGED_MSG);
}

TEST_F(Transport, InterruptedWriteFails)
{
    install_interrupting_handler();
    socket_pair pair;
    // Fill the socket so the next write blocks until a signal cuts it short.
    fcntl(pair.client(), F_SETFL, O_NONBLOCK);
    std::string chunk(4096, 'f');
    while (send(pair.client(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    // Blocking again, or the write below would fail with EAGAIN at once instead of waiting.
    fcntl(pair.client(), F_SETFL, 0);

    pthread_t writer = pthread_self();
    std::atomic<bool> done{false};
    std::thread nudger([&] {
        // Signals go on until the write returns, because a single one could arrive before the
        // write blocks and be wasted.
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pthread_kill(writer, SIGUSR1);
        }
    });
    int put = write_nbytes(pair.client(), chunk.data(), 100);
    done = true;
    nudger.join();
    // Unlike an interrupted read, an interrupted write is not repeated; the caller gets -1 and
    // EINTR.
    EXPECT_EQ(put, -1);
    EXPECT_EQ(net_errno, EINTR);
}

TEST_F(Transport, OpenFailures)
{
    // Nobody listens there: the allocator holds the address without listening.
    const std::string nobody = test_address();
    // glibc's dotted-address parser stops at a blank, so this is the same
    // address with a host text far longer than the message buffer.
    const std::string long_host = nobody + " " + std::string(300, 'h');
    const std::string long_msg = "tcp_open: cannot connect to server " + long_host + " on port 7000";
    const std::string refused = "tcp_open: cannot connect to server " + nobody + " on port 7000";
    struct open_case {
        const char *host;
        const char *errmsg;
    } cases[] = {
        {nobody.c_str(), refused.c_str()},
        {"no-such-host.invalid", "tcp_open: hostname error\n"},
    };
    // Counted before and after, so a socket left open by a failed attempt shows up.
    int before = open_descriptor_count();
    for (const open_case &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(tcp_open(c.host, 0, STATUS_PORT), -1);
        EXPECT_STREQ(net_errmsg, c.errmsg);
    }
    EXPECT_EQ(tcp_open(long_host.c_str(), 0, STATUS_PORT), -1);
    EXPECT_EQ(std::string(net_errmsg), long_msg.substr(0, 259));
    EXPECT_EQ(net_errno, UNCHANGED_ERRNO);
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(Transport, OpenWithoutDescriptorsLeft)
{
    const std::string nobody = test_address();
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit none = saved;
    // Only the soft limit drops to 0, so it can be raised again without privileges. Open
    // descriptors go on working; new ones fail.
    none.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &none);
    int fd = tcp_open(nobody.c_str(), 0, STATUS_PORT);
    // Restored before the checks, as reporting a failure may itself need a descriptor.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(fd, -1);
    EXPECT_STREQ(net_errmsg, "tcp_open: cannot open stream socket");
}

TEST_F(Transport, ExchangeWithPeer)
{
    test_peer peer({read_request(), send_record("hello"), send_end()});
    int fd = tcp_open(peer.address(), 0, STATUS_PORT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(net_send(fd, "status", 6), 6);
    char buf[16];
    EXPECT_EQ(net_recv(fd, buf, 15), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(net_recv(fd, buf, 15), 0);
    net_close(fd);
    peer.stop();
    EXPECT_EQ(peer.received(), record("status") + record(""));
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_STREQ(net_errmsg, UNCHANGED_MSG);
}

TEST_F(Transport, PeerResetDuringPayload)
{
    // The peer breaks off with a reset after 4 of 10 bytes. The result is -2 as for an orderly
    // close, but net_errno holds ECONNRESET, where the orderly close in RecvCases leaves 0.
    test_peer peer({read_request(), send_raw(length_field(10) + "abcd"), reset_connection()});
    int fd = tcp_open(peer.address(), 0, STATUS_PORT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(net_send(fd, "status", 6), 6);
    char buf[16];
    EXPECT_EQ(net_recv(fd, buf, 15), -2);
    EXPECT_STREQ(net_errmsg, "net_recv: read_nbytes error");
    EXPECT_EQ(net_errno, ECONNRESET);
    net_close(fd);
    EXPECT_FALSE(descriptor_open(fd));
}

} // namespace
