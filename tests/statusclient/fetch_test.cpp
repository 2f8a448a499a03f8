// Fetching the status report and the event log: every way a reply can fail,
// the one-host cache, and descriptors on every path.
#include "status_internal.h"
#include "status_queries.h"
#include "status_transport.h"
#include "client_support.h"
#include "test_peer.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A case that expects this text claims that the fetch never touched net_errmsg. That includes a
// failure: a reply closed without its end record returns 0 and leaves the message alone.
const char *const UNCHANGED_MSG = "earlier message";
// Planted in status_buffer before a fetch, so a case can tell a buffer left as it was from one
// that was emptied. A status fetch that cannot connect keeps this text, an events fetch that
// cannot connect clears it.
const char *const OLD_TEXT = "text of an earlier reply";
// Stands for the address a case gets from the allocator: its peer's, or
// one where nobody listens when it has no peer.
const char *const OWN = "<the case's own address>";

// One row of the tables below: what the peer does, then the return value and the module state
// expected once the fetch is over. The expected status_len has no field, since run_case derives it
// from result and buffer.
struct fetch_case {
    const char *label;
    std::optional<peer_script> script; // none: nothing listens
    const char *host;       // OWN, or a name
    int result;
    const char *errmsg;
    std::string buffer;     // status_buffer afterwards
    const char *host_after; // status_host afterwards: OWN, a name or ""
    const char *printed = ""; // standard output (fetch_events only)
};

// Repeats the alphabet up to n characters, so text_of(28) ends in "zab". Neither 900 nor 450 is a
// multiple of 26, so a lost or repeated record of that size shifts the letters and shows in the
// comparison.
std::string text_of(size_t n)
{
    std::string text;
    for (size_t i = 0; text.size() < n; ++i)
        text += static_cast<char>('a' + i % 26);
    return text;
}

// Runs one case against a fresh peer with the module state set to a cached
// report of another host, so every change is visible.
void run_case(const fetch_case &c, int (*fetch)(const char *), const char *command)
{
    // The checks are shared by every row, so a failure needs the label to say which row it belongs
    // to.
    SCOPED_TRACE(c.label);
    reset_status_client();
    std::strcpy(status_buffer, OLD_TEXT);
    std::strcpy(status_host, "other-host");
    status_len = static_cast<int>(std::strlen(OLD_TEXT));
    net_errmsg = UNCHANGED_MSG;

    // Declared outside the branch so that the peer lives until its connections are checked, and
    // stays empty for rows without a script.
    std::optional<test_peer> peer;
    std::string host = c.host;
    if (c.script) {
        peer.emplace(*c.script);
        host = peer->address();
    } else if (host == OWN) {
        host = test_address();
    }
    // OWN is only known once the address is, so it is replaced here. Both comparisons go through
    // std::string and compare text, not pointers.
    const std::string host_after = c.host_after == std::string(OWN) ? host : c.host_after;
    // Counted after the peer is set up, so that its descriptors are not mistaken for a leak of the
    // fetch.
    int before = open_descriptor_count();
    int result = 0;
    std::string printed = capture_stdout([&] { result = fetch(host.c_str()); });

    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(net_errmsg, c.errmsg);
    EXPECT_EQ(std::string(status_buffer), c.buffer);
    EXPECT_EQ(std::string(status_host), host_after);
    // Only a successful status fetch leaves a length, which is what makes the report usable as a
    // cache: 4 for "abef". Failures, empty reports and every events fetch must end with 0,
    // whatever text is left in the buffer.
    EXPECT_EQ(status_len, command == std::string("status") && result ? static_cast<int>(c.buffer.size()) : 0);
    EXPECT_EQ(printed, c.printed);
    if (peer) {
        peer->stop();
        // Exactly one connection, so a failed reply must not be retried.
        EXPECT_EQ(peer->connections(), 1);
        // Both commands have six letters, which with the two-byte length field makes 8 bytes. The
        // empty record that follows the command is left to the cache tests.
        EXPECT_EQ(peer->received().substr(0, 8), record(command));
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

const std::string REPORT_LINE = "LINEV    : 229.6 Volts\n";

TEST(StatusFetch, ReplyCases)
{
    const char *a = OWN;
    const std::string big = text_of(5000);
    // The pairs 999/1000 and 4095/5000 sit on either side of a limit: too long a record fails the
    // fetch, too long a report is only cut. With records of 900, four fill 3600 characters and 495
    // of the fifth still fit. A failure after connecting empties status_host, while a failed
    // connect leaves the new name there with length 0. Strings holding a NUL are built with an
    // explicit size, or they would end at it.
    const fetch_case cases[] = {
        {"nothing listens", std::nullopt, a, 0, "upsfetch: tcp_open failed", OLD_TEXT, a},
        {"name does not resolve", std::nullopt, "no-such-host.invalid", 0, "upsfetch: tcp_open failed",
         OLD_TEXT, "no-such-host.invalid"},
        {"one record", serve_text(REPORT_LINE), a, 1, UNCHANGED_MSG, REPORT_LINE, a},
        {"dripped a byte at a time", peer_script{read_request(), drip(record(REPORT_LINE) + record(""))},
         a, 1, UNCHANGED_MSG, REPORT_LINE, a},
        {"only the end record", peer_script{read_request(), send_end()}, a, 1, UNCHANGED_MSG, "", a},
        {"text stops at a NUL in a record",
         peer_script{read_request(), send_record(std::string("ab\0cd", 5)), send_record("ef"), send_end()},
         a, 1, UNCHANGED_MSG, "abef", a},
        {"closed without end record",
         peer_script{read_request(), send_record(REPORT_LINE), close_connection()}, a, 0, UNCHANGED_MSG,
         REPORT_LINE, ""},
        {"payload cut short",
         peer_script{read_request(), send_record(REPORT_LINE), send_raw(length_field(10) + "abcd"),
                     close_connection()},
         a, 0, "net_recv: read_nbytes error", REPORT_LINE, ""},
        {"reset inside a record",
         peer_script{read_request(), send_record(REPORT_LINE), send_raw(length_field(10) + "ab"),
                     reset_connection()},
         a, 0, "net_recv: read_nbytes error", REPORT_LINE, ""},
        {"record of 999", serve_text(text_of(999)), a, 1, UNCHANGED_MSG, text_of(999), a},
        {"record of 1000", serve_text(text_of(1000)), a, 0, "net_recv: record length too large", "", ""},
        {"length with its top bit set", peer_script{read_request(), send_raw(std::string("\x80\x00", 2))}, a, 0,
         "net_recv: read_nbytes error", "", ""},
        {"report of exactly 4095", serve_in_records(big.substr(0, 4095), 900), a, 1, UNCHANGED_MSG,
         big.substr(0, 4095), a},
        // Cut at 4095 characters, but read on to the end record.
        {"report over 4095", serve_in_records(big, 900), a, 1, UNCHANGED_MSG, big.substr(0, 4095), a},
    };
    for (const fetch_case &c : cases)
        run_case(c, fetch_status, "status");
}

TEST(StatusEvents, ReplyCases)
{
    const char *a = OWN;
    const std::string log = "2026-11-01 17:42:55 +0100  Power failure: running on battery\n";
    // The record limit here is 499, not 999. A failed connect is printed and keeps the old
    // status_host; once connected, the host is emptied whether or not the reply succeeds, and a
    // broken reply prints nothing. In the last row nine records of 450 make 4050 characters, so 45
    // of the tenth fit.
    const fetch_case cases[] = {
        {"nothing listens", std::nullopt, a, 0, "upsfetch: tcp_open failed", "", "other-host",
         "upsfetch: tcp_open failed"},
        {"name does not resolve", std::nullopt, "no-such-host.invalid", 0, "upsfetch: tcp_open failed", "",
         "other-host", "upsfetch: tcp_open failed"},
        {"one record", serve_text(log), a, 1, UNCHANGED_MSG, log, ""},
        {"two records and a drip",
         peer_script{read_request(), send_record(log), drip(record(log) + record(""))}, a, 1, UNCHANGED_MSG,
         log + log, ""},
        {"closed without end record", peer_script{read_request(), send_record(log), close_connection()}, a,
         0, UNCHANGED_MSG, log, ""},
        {"reset inside a record",
         peer_script{read_request(), send_record(log), send_raw(length_field(10) + "ab"), reset_connection()},
         a, 0, "net_recv: read_nbytes error", log, ""},
        {"record of 499", serve_text(text_of(499)), a, 1, UNCHANGED_MSG, text_of(499), ""},
        {"record of 500", serve_text(text_of(500)), a, 0, "net_recv: record length too large", "", ""},
        {"length with its top bit set", peer_script{read_request(), send_raw("\xFF\xFE")}, a, 0,
         "net_recv: read_nbytes error", "", ""},
        {"log over 4095", serve_in_records(text_of(4500), 450), a, 1, UNCHANGED_MSG, text_of(4095), ""},
    };
    for (const fetch_case &c : cases)
        run_case(c, fetch_events, "events");
}

// A request that cannot be sent.  A socket pair whose far end is closed
// makes the send fail every time, which a TCP peer cannot promise.
TEST(StatusFetch, RequestCannotBeSent)
{
    // With the default action a SIGPIPE raised by the send would kill the test program. An
    // inherited "ignore" would hide that, so it is reset first.
    std::signal(SIGPIPE, SIG_DFL);
    reset_status_client();
    std::strcpy(status_buffer, OLD_TEXT);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    close(ends[1]);
    // fill_buffer leaves the descriptor open on failure, so the test closes it itself below.
    // read_events, tried next, closes the one it is given.
    EXPECT_EQ(fill_buffer(ends[0]), 0);
    EXPECT_STREQ(net_errmsg, "fill_buffer: writen error on socket\n");
    EXPECT_STREQ(status_buffer, "");
    EXPECT_EQ(status_len, 0);
    close(ends[0]);

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    close(ends[1]);
    std::strcpy(status_buffer, OLD_TEXT);
    // A stale length that the failing call has to reset to 0.
    status_len = 5;
    int result = -1;
    std::string printed = capture_stdout([&] { result = read_events(ends[0]); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "fill_buffer: writen error on socket\n");
    EXPECT_STREQ(net_errmsg, "fill_buffer: writen error on socket\n");
    EXPECT_STREQ(status_buffer, "");
    EXPECT_EQ(status_len, 0);
    // Nothing between the call and this check may open a descriptor, because the freed number
    // could be handed out again and look open.
    EXPECT_EQ(fcntl(ends[0], F_GETFD), -1); // closed by read_events
}

// Messages are written as they are, never used as a format.
// The failure texts are written as they are: one with conversions in it
// would print garbage or crash if it were ever used as a format.
TEST(StatusEvents, FailureTextIsNotAFormat)
{
    reset_status_client();
    // Static, so the lambda can use it without a capture and it outlives the pointer kept in
    // net_errmsg.
    static const char msg[] = "upsfetch: 100% %s%n%d failed";
    std::string printed = capture_stdout([] { report_events_failure(msg); });
    EXPECT_EQ(printed, msg);
    // Compares addresses, not text: the message is kept by pointer, so a caller's text must stay
    // alive as long as net_errmsg may be read.
    EXPECT_EQ(net_errmsg, msg);
    const std::string nobody = test_address();
    printed = capture_stdout([&] { fetch_events(nobody.c_str()); });
    EXPECT_EQ(printed, "upsfetch: tcp_open failed");
}

const std::string CACHED_REPORT = "BCHARGE  : 100.0 Percent\nLINEV    : 229.6 Volts\n";

// Returns the text the lookup wrote and, if asked, its result: 1 with the value, 0 with "Not
// found", -1 with "N/A". The value array starts uninitialised, so this relies on the lookup
// filling it in each of these outcomes.
std::string lookup(const std::string &host, const char *name, int *rc = nullptr)
{
    char value[64];
    int result = lookup_status_var(host.c_str(), name, value, sizeof value);
    if (rc != nullptr)
        *rc = result;
    return value;
}

TEST(StatusCache, SameHostConnectsOnce)
{
    reset_status_client();
    test_peer peer(serve_text(CACHED_REPORT));
    EXPECT_EQ(lookup(peer.address(), "battcap"), "100.0");
    EXPECT_EQ(lookup(peer.address(), "utility"), "229.6");
    // A name missing from a good report is answered from the cache too and causes no new fetch.
    EXPECT_EQ(lookup(peer.address(), "no-such-name"), "Not found");
    peer.stop();
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(peer.received(), record("status") + record(""));
}

TEST(StatusCache, HostChangeRefetches)
{
    reset_status_client();
    test_peer a(serve_text(CACHED_REPORT));
    test_peer b(serve_text("BCHARGE  : 42.0 Percent\n"));
    EXPECT_EQ(lookup(a.address(), "battcap"), "100.0");
    EXPECT_EQ(lookup(b.address(), "battcap"), "42.0");
    // Going back to the first host costs a second connection, since only the latest report is
    // held. The lookup after the unreachable host makes the third.
    EXPECT_EQ(lookup(a.address(), "battcap"), "100.0");
    // A host that cannot be reached also ends the cache of the one before.
    int rc = 0;
    EXPECT_EQ(lookup(test_address(), "battcap", &rc), "N/A");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(lookup(a.address(), "battcap"), "100.0");
    a.stop();
    b.stop();
    EXPECT_EQ(a.connections(), 3);
    EXPECT_EQ(b.connections(), 1);
}

TEST(StatusCache, EmptyOrFailedReportIsNotCached)
{
    reset_status_client();
    // One script per connection, in order: two empty replies, one broken off, one good. The fifth
    // lookup has no script because it must come from the cache.
    test_peer peer(std::vector<peer_script>{
        {read_request(), send_end()},
        {read_request(), send_end()},
        {read_request(), send_record(CACHED_REPORT), close_connection()},
        serve_text(CACHED_REPORT),
    });
    // A value no lookup returns here, so the 0 below proves that rc was written.
    int rc = 9;
    EXPECT_EQ(lookup(peer.address(), "battcap", &rc), "Not found");
    EXPECT_EQ(rc, 0);
    // The host matches after an empty report, yet the next lookup connects again: a matching name
    // is not enough without a non-zero length.
    EXPECT_STREQ(status_host, peer.address());
    EXPECT_EQ(lookup(peer.address(), "battcap", &rc), "Not found");
    // The broken reply did deliver the battcap line, but an incomplete report must not be used.
    EXPECT_EQ(lookup(peer.address(), "battcap", &rc), "N/A");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(lookup(peer.address(), "battcap", &rc), "100.0");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(lookup(peer.address(), "battcap", &rc), "100.0");
    peer.stop();
    EXPECT_EQ(peer.connections(), 4);
}

// The cache key is cut at 255 characters: a name of exactly 255 still
// matches itself, one of 256 never does.
TEST(StatusCache, HostNameAtTheCacheLimit)
{
    reset_status_client();
    test_peer peer(serve_text(CACHED_REPORT));
    // glibc's dotted-address parser stops at the blank: both texts connect
    // to the peer's address.
    std::string fits = std::string(peer.address()) + " ";
    fits.resize(255, 'p');
    std::string too_long = fits + "q";
    EXPECT_EQ(lookup(fits, "battcap"), "100.0");
    EXPECT_EQ(lookup(fits, "battcap"), "100.0");
    EXPECT_EQ(std::string(status_host), fits);
    // The stored key is the first 255 characters, equal to fits, so the 256-character name differs
    // from it both times. That gives two fetches on top of the single one for fits.
    EXPECT_EQ(lookup(too_long, "battcap"), "100.0");
    EXPECT_EQ(lookup(too_long, "battcap"), "100.0");
    EXPECT_EQ(std::string(status_host), fits);
    peer.stop();
    EXPECT_EQ(peer.connections(), 3);
}

TEST(StatusCache, EventsEmptyTheCache)
{
    reset_status_client();
    const std::string log = "2026-11-02 22:10:40 +0100  Line voltage low\n";
    test_peer peer(std::vector<peer_script>{serve_text(CACHED_REPORT), serve_text(log), serve_text(CACHED_REPORT)});
    EXPECT_EQ(lookup(peer.address(), "battcap"), "100.0");
    // Events use the same status_buffer as the report, so the host must be cleared or the next
    // lookup would search the log.
    EXPECT_EQ(fetch_events(peer.address()), 1);
    EXPECT_EQ(std::string(status_buffer), log);
    EXPECT_STREQ(status_host, "");
    EXPECT_EQ(status_len, 0);
    EXPECT_EQ(lookup(peer.address(), "battcap"), "100.0");
    peer.stop();
    EXPECT_EQ(peer.connections(), 3);
    EXPECT_EQ(peer.received(), record("status") + record("") + record("events") + record("") +
                                   record("status") + record(""));
}

// A thousand failing fetches of each kind leave no descriptor behind.
TEST(StatusDescriptors, FailingFetchesCloseEverything)
{
    std::signal(SIGPIPE, SIG_DFL);
    reset_status_client();
    // A single script serves every connection, here two thousand of them.
    test_peer broken({read_request(), send_raw(length_field(10) + "ab"), close_connection()});
    const std::string nobody = test_address();
    const char *refused = nobody.c_str();
    const char *cut = broken.address();
    int before = open_descriptor_count();
    std::string printed = capture_stdout([&] {
        for (int i = 0; i < 1000; ++i) {
            EXPECT_EQ(fetch_status(refused), 0);   // refused
            EXPECT_EQ(fetch_events(refused), 0);   // refused
            EXPECT_EQ(fetch_status(cut), 0);       // reply broken off
            EXPECT_EQ(fetch_events(cut), 0);       // reply broken off
            int ends[2];
            // A failed ASSERT leaves only the lambda, so the checks after the capture still run.
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
            close(ends[1]);
            EXPECT_EQ(read_events(ends[0]), 0);         // request not sent
            // Stops at the first bad pass instead of repeating the same failure up to a thousand
            // times.
            if (testing::Test::HasFailure())
                return;
        }
    });
    EXPECT_EQ(open_descriptor_count(), before);
    broken.stop();
    EXPECT_EQ(broken.connections(), 2000);
    // Each pass prints two messages, 25 and 36 characters, so 61000 in all. They come from the
    // refused events fetch and the unsent request; status fetches and broken replies print
    // nothing.
    EXPECT_EQ(printed.size(), 1000 * (std::strlen("upsfetch: tcp_open failed") +
                                      std::strlen("fill_buffer: writen error on socket\n")));
}

} // namespace
