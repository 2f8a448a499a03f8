// A daemon that misbehaves in every way the wire allows: replies cut at any
// byte, impossible lengths, floods of tiny records, replies trickled a byte
// at a time, resets, a peer that hangs up before the request, reports at
// the buffer's edge, and NUL bytes inside records.  Each case must end with
// the documented result and message, the process alive (SIGPIPE stays at
// its default action) and every descriptor closed.
#include "status_internal.h"
#include "status_queries.h"
#include "status_transport.h"
#include "client_support.h"
#include "test_peer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char *const SENTINEL = "message before the fetch";
const char *const OLD_TEXT = "text of an earlier reply";
const char *const OLD_HOST = "other-host";
const char *const WRITE_FAILED = "fill_buffer: writen error on socket\n";
const char *const CONNECT_FAILED = "upsfetch: tcp_open failed";
const char *const PAYLOAD_CUT = "net_recv: read_nbytes error";
const char *const TOO_LARGE = "net_recv: record length too large";

// The two queries, with the largest record each accepts.
struct query {
    const char *command;
    int (*fetch)(const char *);
    size_t record_max;
};
const query STATUS{"status", fetch_status, 999};
const query EVENTS{"events", fetch_events, 499};
const query QUERIES[] = {STATUS, EVENTS};

struct outcome {
    int result;
    const char *errmsg; // SENTINEL when the fetch must leave it alone
    std::string buffer; // status_buffer afterwards
};

class HostileDaemon : public testing::Test {
protected:
    // A write to a vanished peer must fail, not end this process.
    void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }
};

// A cached report of another host, so every change a fetch makes shows.
void prime_state()
{
    reset_status_client();
    std::strcpy(status_buffer, OLD_TEXT);
    std::strcpy(status_host, OLD_HOST);
    status_len = static_cast<int>(std::strlen(OLD_TEXT));
    net_errmsg = SENTINEL;
}

int lookup(const char *host, const char *name, std::string *value)
{
    char result[64] = "caller's text";
    int rc = lookup_status_var(host, name, result, sizeof result);
    *value = result;
    return rc;
}

bool errmsg_is(const char *text)
{
    return net_errmsg != nullptr && std::strcmp(net_errmsg, text) == 0;
}

// After a failed fetch the cache is empty, so a lookup connects again; the
// peer plays the same broken script, and the lookup must answer "N/A".
// A peer that closes the moment it accepts can beat the client's connect:
// under load the reset arrives before connect returns, and the connection
// itself fails.  The fetch then keeps the host it tried (connect_may_fail).
void expect_lookup_fails(const char *host, bool connect_may_fail = false)
{
    // A failed read leaves net_errmsg alone: clear what the fetch before
    // left there, so that only this lookup's own failure shows.
    if (connect_may_fail)
        net_errmsg = SENTINEL;
    std::string value;
    EXPECT_EQ(lookup(host, "battcap", &value), -1);
    EXPECT_EQ(value, "N/A");
    EXPECT_EQ(status_len, 0);
    bool connect_failed = connect_may_fail && errmsg_is(CONNECT_FAILED);
    EXPECT_STREQ(status_host, connect_failed ? host : "");
}

// Plays script on a fresh peer for one fetch of q and checks the result,
// the message and the module state the fetch leaves.
void expect_fetch(const query &q, const peer_script &script, const outcome &want)
{
    SCOPED_TRACE(q.command);
    prime_state();
    const int before = open_descriptor_count();
    {
        test_peer peer(script);
        const char *address = peer.address();
        int result = -1;
        std::string printed = capture_stdout([&] { result = q.fetch(address); });
        EXPECT_EQ(result, want.result);
        EXPECT_STREQ(net_errmsg, want.errmsg);
        EXPECT_EQ(std::string(status_buffer), want.buffer);
        // fetch_events writes only its connect and send failures.
        EXPECT_EQ(printed, "");
        const bool cached = q.fetch == fetch_status && result == 1;
        EXPECT_EQ(status_len, cached ? static_cast<int>(want.buffer.size()) : 0);
        EXPECT_STREQ(status_host, cached ? address : "");
        if (result == 0)
            expect_lookup_fails(address);
        peer.stop();
        EXPECT_EQ(peer.connections(), result == 0 ? 2 : 1);
        EXPECT_EQ(peer.received().substr(0, 8), record(q.command));
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

// A reply of three data records and the end record.  The second record is
// longer than 255 bytes, so both bytes of its length field are nonzero.
struct cut_reply {
    std::vector<std::string> records;
    std::string wire;
    std::vector<size_t> starts; // offset of each record's length field
};

cut_reply make_cut_reply()
{
    cut_reply r;
    r.records = {"LINEV    : 229.6 Volts\n", std::string(260, 'p'), "ok"};
    for (const std::string &text : r.records) {
        r.starts.push_back(r.wire.size());
        r.wire += record(text);
    }
    r.starts.push_back(r.wire.size());
    r.wire += record("");
    return r;
}

// What a fetch of a reply cut after `offset` bytes must give: a cut at a
// record boundary or inside a length field is "no record" from net_recv
// (message unchanged), a cut inside a payload is a short payload.
outcome expected_for_cut(const cut_reply &r, size_t offset)
{
    std::string text;
    for (size_t i = 0; i < r.records.size(); ++i) {
        const size_t payload = r.starts[i] + 2;
        if (offset < payload)
            return {0, SENTINEL, text};
        if (offset < payload + r.records[i].size())
            return {0, PAYLOAD_CUT, text};
        text += r.records[i];
    }
    return {offset == r.wire.size() ? 1 : 0, SENTINEL, text};
}

TEST_F(HostileDaemon, ReplyCutAtEveryOffset)
{
    const cut_reply reply = make_cut_reply();
    for (const query &q : QUERIES) {
        for (size_t offset = 0; offset <= reply.wire.size(); ++offset) {
            SCOPED_TRACE("cut after " + std::to_string(offset) + " bytes");
            peer_script script{read_request(), send_raw(reply.wire.substr(0, offset))};
            // Stopping short, the peer hangs up in an orderly way; the whole
            // reply is followed by the usual wait for the client's end record.
            if (offset < reply.wire.size())
                script.push_back(close_connection());
            net_errno = 0;
            expect_fetch(q, script, expected_for_cut(reply, offset));
            // An orderly end of stream: no read failed with an error.
            EXPECT_EQ(net_errno, 0);
            if (HasFailure())
                return;
        }
    }
}

// Lengths no reply of either query may carry.  0x7FFF is merely too large;
// 0x8000 and up read as negative and fail the payload read at once, without
// consuming a byte.  The peer then keeps the connection open: a client that
// waited for a payload would hang.
TEST_F(HostileDaemon, ImpossibleLengths)
{
    const std::string first = "LINEV    : 229.6 Volts\n";
    struct length_case {
        unsigned length;
        const char *errmsg;
    } cases[] = {
        {0x7FFF, TOO_LARGE},   {0x8000, PAYLOAD_CUT}, {0x8001, PAYLOAD_CUT},
        {0xA5A5, PAYLOAD_CUT}, {0xFFFE, PAYLOAD_CUT}, {0xFFFF, PAYLOAD_CUT},
    };
    for (const query &q : QUERIES) {
        for (const length_case &c : cases) {
            SCOPED_TRACE("length " + std::to_string(c.length));
            peer_script script{read_request(), send_record(first),
                               send_raw(length_field(c.length) + std::string(600, 'z') + record(""))};
            expect_fetch(q, script, {0, c.errmsg, first});
        }
    }
}

std::string report_text(size_t n)
{
    const std::string line = "BCHARGE  : 100.0 Percent\n";
    std::string text;
    while (text.size() < n)
        text += line;
    text.resize(n);
    return text;
}

// Every payload one byte: 10,000 records of one character each.
peer_script one_byte_records(const std::string &text)
{
    std::string wire;
    for (char c : text)
        wire += record(std::string(1, c));
    return {read_request(), send_raw(wire + record(""))};
}

// Records of the given texts, then the end record, all trickled out one
// byte per write, so every length field arrives split.
peer_script dripped(const std::vector<std::string> &texts)
{
    std::string wire;
    for (const std::string &text : texts)
        wire += record(text);
    return {read_request(), drip(wire + record(""))};
}

peer_script records_of(const std::vector<std::string> &texts)
{
    peer_script script{read_request()};
    for (const std::string &text : texts)
        script.push_back(send_record(text));
    script.push_back(send_end());
    return script;
}

std::string nul(const char *text, size_t n) { return std::string(text, n); }

TEST_F(HostileDaemon, CompleteButHostileReplies)
{
    const std::string flood = report_text(10000);
    for (const query &q : QUERIES) {
        // 4095 = 5 * 819 = 9 * 455: the buffer fills exactly at a record's end.
        const size_t piece = q.record_max == 999 ? 819 : 455;
        const std::string full = report_text(4095);
        const std::string over = report_text(4096);
        struct reply_case {
            const char *label;
            peer_script script;
            std::string buffer;
        } cases[] = {
            {"10,000 one-byte records", one_byte_records(flood), flood.substr(0, 4095)},
            {"dripped, several records",
             dripped({"LINEV    : 229.6 Volts\n", std::string(300, 'd'), nul("x\0y", 3), "z"}),
             "LINEV    : 229.6 Volts\n" + std::string(300, 'd') + "xz"},
            {"exactly 4095", serve_in_records(full, piece), full},
            {"4096, the last character alone in a record", serve_in_records(over, piece), full},
            {"4096, cut inside a record", serve_in_records(over, 900 % q.record_max), full},
            // Only the text before a record's first NUL counts; the records
            // after it are still appended.
            {"NUL bytes in records",
             records_of({nul("ab\0cd", 5), nul("\0zzz", 4), "ef", std::string(5, '\0'), nul("gh\0", 3),
                         std::string(q.record_max, '\0'), "ij"}),
             "abefghij"},
        };
        for (const reply_case &c : cases) {
            SCOPED_TRACE(c.label);
            expect_fetch(q, c.script, {1, SENTINEL, c.buffer});
        }
    }
}

// Text past 4095 characters is dropped, but the records are still read to
// the end: a reply that breaks off after the buffer is full still fails.
TEST_F(HostileDaemon, ReplyBreaksOffAfterTheBufferIsFull)
{
    const std::string text = report_text(4095 + 400);
    for (const query &q : QUERIES) {
        peer_script script = serve_in_records(text, 400);
        script.pop_back(); // no end record
        peer_script closed = script;
        closed.push_back(close_connection());
        expect_fetch(q, closed, {0, SENTINEL, text.substr(0, 4095)});
        script.push_back(send_raw(length_field(0xFFFF)));
        expect_fetch(q, script, {0, PAYLOAD_CUT, text.substr(0, 4095)});
    }
}

// A reset while the client waits for the rest of a length field is "no
// record" (message unchanged); inside a payload it is a short payload.
TEST_F(HostileDaemon, ResetInsideARecord)
{
    const std::string first = "LINEV    : 229.6 Volts\n";
    const std::string second = std::string(300, 'r');
    struct reset_case {
        const char *label;
        std::string sent;
        outcome want;
    } cases[] = {
        {"first length byte", record(first).substr(0, 1), {0, SENTINEL, ""}},
        {"second record's first length byte", record(first) + record(second).substr(0, 1),
         {0, SENTINEL, first}},
        {"payload, after its first byte", record(first) + record(second).substr(0, 3), {0, PAYLOAD_CUT, first}},
        {"payload, one byte short", record(first) + record(second).substr(0, 301), {0, PAYLOAD_CUT, first}},
    };
    for (const query &q : QUERIES) {
        for (const reset_case &c : cases) {
            SCOPED_TRACE(c.label);
            expect_fetch(q, {read_request(), send_raw(c.sent), reset_connection()}, c.want);
        }
    }
}

// The peer hangs up before it reads the request.  Depending on timing the
// request still goes out (the reset or end of stream then meets the read:
// "no record", message unchanged) or the send itself fails; both fail the
// fetch, and neither may raise SIGPIPE or leave a descriptor open.
TEST_F(HostileDaemon, PeerClosesBeforeReadingRequest)
{
    struct close_case {
        const char *label;
        peer_script script;
        bool on_accept; // the connection or the send may fail as well
    } cases[] = {
        {"closes on accept", {close_connection()}, true},
        {"resets on accept", {reset_connection()}, true},
        // The request has arrived and lies unread: the close resets.
        {"closes with the request unread", {await_request(), close_connection()}, false},
    };
    for (const query &q : QUERIES) {
        for (const close_case &c : cases) {
            SCOPED_TRACE(std::string(q.command) + ": " + c.label);
            const int before = open_descriptor_count();
            {
                test_peer peer(c.script);
                const char *address = peer.address();
                for (int round = 0; round < 20; ++round) {
                    prime_state();
                    int result = -1;
                    std::string printed = capture_stdout([&] { result = q.fetch(address); });
                    EXPECT_EQ(result, 0);
                    const bool events = q.fetch == fetch_events;
                    if (errmsg_is(CONNECT_FAILED)) {
                        // The reset beat connect (see expect_lookup_fails).
                        EXPECT_TRUE(c.on_accept);
                        EXPECT_EQ(printed, events ? CONNECT_FAILED : "");
                        EXPECT_STREQ(status_buffer, events ? "" : OLD_TEXT);
                        EXPECT_EQ(status_len, 0);
                        EXPECT_STREQ(status_host, events ? OLD_HOST : address);
                        expect_lookup_fails(address, c.on_accept);
                        if (HasFailure())
                            break;
                        continue;
                    }
                    const bool send_failed = net_errmsg != SENTINEL;
                    if (send_failed) {
                        EXPECT_TRUE(c.on_accept);
                        EXPECT_STREQ(net_errmsg, WRITE_FAILED);
                    }
                    EXPECT_EQ(printed, events && send_failed ? WRITE_FAILED : "");
                    EXPECT_STREQ(status_buffer, "");
                    EXPECT_EQ(status_len, 0);
                    // fetch_events returns before it empties the host name
                    // when the send fails.
                    EXPECT_STREQ(status_host, events && send_failed ? OLD_HOST : "");
                    expect_lookup_fails(address, c.on_accept);
                    if (HasFailure())
                        break;
                }
                peer.stop();
            }
            EXPECT_EQ(open_descriptor_count(), before);
        }
    }
}

// Waits until the connection on fd has been reset by the peer, at most
// 30 s: the peer's thread may be slow to run on a loaded machine.
bool wait_for_reset(int fd)
{
    pollfd p{fd, POLLERR | POLLHUP, 0};
    return poll(&p, 1, 30000) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// A connection to address; *connects counts the tries, each of them a
// connection the peer accepted.  A peer that resets the moment it accepts
// can beat connect itself (see expect_lookup_fails), which then fails with
// ECONNRESET: that try is made again, any other failure is the test's.
int open_before_the_reset(const char *address, int *connects)
{
    for (int tries = 0; tries < 100; ++tries) {
        ++*connects;
        int fd = tcp_open(address, 0, STATUS_PORT);
        if (fd >= 0)
            return fd;
        if (errno != ECONNRESET) {
            ADD_FAILURE() << "cannot connect to " << address << ": " << std::strerror(errno);
            return -1;
        }
    }
    ADD_FAILURE() << "the reset beat connect 100 times";
    return -1;
}

// The send failure made certain: the reset has arrived before the request
// is written, which a whole fetch (connect and send at once) cannot wait
// for.  The exchange on the open connection is what each fetch runs.
TEST_F(HostileDaemon, RequestMeetsAReset)
{
    const int before = open_descriptor_count();
    {
        test_peer peer({reset_connection()});
        const char *address = peer.address();
        int connects = 0;
        for (const query &q : QUERIES) {
            SCOPED_TRACE(q.command);
            int fd = open_before_the_reset(address, &connects);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(wait_for_reset(fd)) << "no reset from the peer within 30 s";
            prime_state();
            int result = -1;
            std::string printed;
            if (q.fetch == fetch_status) {
                result = fill_buffer(fd);
                net_close(fd);
            } else {
                printed = capture_stdout([&] { result = read_events(fd); });
            }
            EXPECT_EQ(result, 0);
            EXPECT_STREQ(net_errmsg, WRITE_FAILED);
            EXPECT_TRUE(net_errno == ECONNRESET || net_errno == EPIPE) << std::strerror(net_errno);
            EXPECT_EQ(printed, q.fetch == fetch_events ? WRITE_FAILED : "");
            EXPECT_STREQ(status_buffer, "");
            EXPECT_EQ(status_len, 0);
        }
        peer.stop();
        EXPECT_EQ(peer.connections(), connects);
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

} // namespace
