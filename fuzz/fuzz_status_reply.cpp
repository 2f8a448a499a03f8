// A daemon's reply bytes through fetch_status, every variable lookup and
// fetch_events. The connection is one end of a socket pair whose other end
// already holds the reply (the target is linked with --wrap=tcp_open), so no
// thread or network is involved. Each call's outcome is checked against a small
// model of the record stream, and every descriptor handed out must be closed
// when the call returns.
//
// Input: flags, result size, host length, then (flags bits 4-5) that many
// extra variable names each ended by a newline; the rest is the reply.
//   flags bit 0  every connection fails
//   flags bit 1  the peer is gone before the request is sent
//   flags bit 2  host length + 256
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fuzz_input.h"
#include "status_internal.h"
#include "status_queries.h"
#include "status_transport.h"

namespace {

constexpr size_t REPLY_MAX = 1 << 16;  // fits the peer's send buffer in one go
const char *const untouched_msg = "fuzz: net_errmsg untouched";

struct connection_plan {
    bool refuse = false;
    bool peer_gone = false;
    const uint8_t *reply = nullptr;
    size_t reply_len = 0;
    int opens = 0;              // tcp_open calls during the current query
    std::vector<int> handed_out;  // client ends given to the library
    std::vector<int> peers;       // our ends, closed after each query
};
connection_plan plan;

void write_reply(int peer)
{
    int size = 1 << 20;
    setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    fcntl(peer, F_SETFL, O_NONBLOCK);
    size_t done = 0;
    while (done < plan.reply_len) {
        ssize_t put = write(peer, plan.reply + done, plan.reply_len - done);
        check(put > 0, "reply does not fit the socket buffer");
        done += static_cast<size_t>(put);
    }
    shutdown(peer, SHUT_WR);
}

// After a query: the library must have closed every descriptor it was given.
void end_query()
{
    for (int fd : plan.handed_out)
        check(fcntl(fd, F_GETFD) == -1 && errno == EBADF, "descriptor left open");
    for (int fd : plan.peers)
        close(fd);
    plan.handed_out.clear();
    plan.peers.clear();
}

void begin_query()
{
    plan.opens = 0;
    net_errmsg = untouched_msg;
}

// What a reply stream must give a query that accepts records of at most
// record_max bytes: the text gathered and, on failure, the message left.
struct reply_outcome {
    bool ok = false;
    std::string text;
    const char *errmsg = nullptr;  // null: net_errmsg left as it was
};

reply_outcome expected_outcome(int record_max)
{
    reply_outcome out;
    if (plan.refuse) {
        out.errmsg = "upsfetch: tcp_open failed";
        return out;
    }
    if (plan.peer_gone) {
        out.errmsg = "fill_buffer: writen error on socket\n";
        return out;
    }
    const uint8_t *r = plan.reply;
    size_t n = plan.reply_len, pos = 0;
    for (;;) {
        if (n - pos < 2)
            return out;  // no length field: the message is left alone
        auto len = static_cast<int16_t>((r[pos] << 8) | r[pos + 1]);
        pos += 2;
        if (len > record_max) {
            out.errmsg = "net_recv: record length too large";
            return out;
        }
        if (len == 0) {
            out.ok = true;
            return out;
        }
        if (len < 0 || n - pos < static_cast<size_t>(len)) {
            out.errmsg = "net_recv: read_nbytes error";
            return out;
        }
        const char *payload = reinterpret_cast<const char *>(r + pos);
        out.text.append(payload, strnlen(payload, static_cast<size_t>(len)));
        if (out.text.size() > sizeof status_buffer - 1)
            out.text.resize(sizeof status_buffer - 1);
        pos += static_cast<size_t>(len);
    }
}

void check_buffer_terminated()
{
    check(memchr(status_buffer, '\0', sizeof status_buffer) != nullptr, "status_buffer not terminated");
    check(memchr(status_host, '\0', sizeof status_host) != nullptr, "status_host not terminated");
    check(status_len == 0 || static_cast<size_t>(status_len) == strlen(status_buffer),
          "status_len differs from the report's length");
}

void check_errmsg(const reply_outcome &want)
{
    const char *msg = want.errmsg ? want.errmsg : untouched_msg;
    check(net_errmsg != nullptr && strcmp(net_errmsg, msg) == 0, "net_errmsg differs");
}

// True when the report for host is now cached, so lookups make no connection.
bool check_fetch_status(const std::string &host, const reply_outcome &want)
{
    status_len = 0;  // start every input from an empty cache
    begin_query();
    int ok = fetch_status(host.c_str());
    end_query();
    check_buffer_terminated();
    check(plan.opens == 1, "fetch_status did not connect exactly once");
    check(ok == (want.ok ? 1 : 0), "fetch_status result differs");
    if (!want.ok) {
        check(status_len == 0, "failed fetch left a cached report");
        check_errmsg(want);
        if (plan.refuse) {
            // Nothing was received: the buffer keeps the previous reply.
            check(host.compare(0, 255, status_host) == 0, "status_host is not the host cut to 255");
            return false;
        }
        check(status_host[0] == '\0', "failed fetch left status_host");
        check(strcmp(status_buffer, want.text.c_str()) == 0, "status_buffer differs");
        return false;
    }
    check(strcmp(status_buffer, want.text.c_str()) == 0, "status_buffer differs");
    check(status_len == static_cast<int>(want.text.size()), "status_len differs");
    check(net_errmsg == untouched_msg, "successful fetch changed net_errmsg");
    check(host.compare(0, 255, status_host) == 0, "status_host is not the host cut to 255");
    return status_len != 0 && host.size() < sizeof status_host;
}

bool known_name(const char *name)
{
    for (const status_var *row = status_vars; row->name != nullptr; ++row)
        if (strcmp(row->name, name) == 0)
            return true;
    return false;
}

bool is_cut_of(const char *stored, const char *text, size_t result_size)
{
    size_t keep = strlen(text) < result_size - 1 ? strlen(text) : result_size - 1;
    return strlen(stored) == keep && strncmp(stored, text, keep) == 0;
}

void check_lookup(const std::string &host, const char *name, size_t result_size, bool cached,
                  bool fetch_ok)
{
    // An exact-size heap buffer: a write past result_size is caught. Size 0
    // gets one guard byte that must stay as it is.
    char *result = static_cast<char *>(malloc(result_size ? result_size : 1));
    memset(result, '#', result_size ? result_size : 1);
    begin_query();
    int rc = lookup_status_var(host.c_str(), name, result, result_size);
    end_query();
    check_buffer_terminated();
    check(plan.opens == (cached ? 0 : 1), "lookup connected when cached, or not at all when not");
    check(rc >= -1 && rc <= 1, "lookup result outside -1..1");
    if (result_size == 0) {
        check(result[0] == '#', "lookup wrote into a buffer of size 0");
    } else {
        check(memchr(result, '\0', result_size) != nullptr, "result not terminated within result_size");
        if (!fetch_ok)
            check(rc == -1 && is_cut_of(result, "N/A", result_size), "no report, yet not -1 and N/A");
        else if (!known_name(name))
            check(rc == 0 && is_cut_of(result, "Not found", result_size), "unknown name, yet not 0 and Not found");
        else if (rc == 1)
            check(strstr(status_buffer, result) != nullptr, "value is not text of the report");
        else
            check(rc == 0 && (is_cut_of(result, "Not found", result_size) || is_cut_of(result, "N/A", result_size)),
                  "0 without Not found or N/A");
    }
    free(result);
}

void check_fetch_events(const std::string &host)
{
    reply_outcome want = expected_outcome(EVENTS_QUERY_RECORD_MAX);
    status_len = 1;  // a cached report must be dropped on every path
    begin_query();
    int ok = fetch_events(host.c_str());
    end_query();
    check_buffer_terminated();
    check(ok == (want.ok ? 1 : 0), "fetch_events result differs");
    check(status_len == 0, "fetch_events left a cached report");
    check(strcmp(status_buffer, want.text.c_str()) == 0, "event log text differs");
    check_errmsg(want);
    if (!plan.refuse && !plan.peer_gone)
        check(status_host[0] == '\0', "fetch_events left status_host");
}

struct fuzz_case {
    size_t result_size;
    std::string host;
    std::vector<std::string> extra_names;
};

bool parse_case(const uint8_t *data, size_t size, fuzz_case &c)
{
    if (size < 3)
        return false;
    uint8_t flags = data[0];
    plan.refuse = flags & 1;
    plan.peer_gone = flags & 2;
    c.result_size = data[1];
    c.host.assign(data[2] + ((flags & 4) ? 256u : 0u), 'h');
    size_t pos = 3;
    for (int k = (flags >> 4) & 3; k > 0 && pos < size; --k) {
        const void *nl = memchr(data + pos, '\n', size - pos);
        size_t end = nl ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - data) : size;
        std::string name(reinterpret_cast<const char *>(data + pos), end - pos);
        c.extra_names.emplace_back(name.c_str());  // a C string: up to its first NUL
        pos = nl ? end + 1 : size;
    }
    plan.reply = data + pos;
    plan.reply_len = size - pos < REPLY_MAX ? size - pos : REPLY_MAX;
    return true;
}

}  // namespace

extern "C" int __wrap_tcp_open(const char *, int, int)
{
    ++plan.opens;
    if (plan.refuse)
        return -1;
    int sv[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair failed");
    write_reply(sv[1]);
    if (plan.peer_gone)
        close(sv[1]);
    else
        plan.peers.push_back(sv[1]);
    plan.handed_out.push_back(sv[0]);
    return sv[0];
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // fetch_events reports two of its failures on standard output.
    check(freopen("/dev/null", "w", stdout) != nullptr, "cannot silence standard output");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_case c;
    if (!parse_case(data, size, c))
        return 0;

    reply_outcome want = expected_outcome(STATUS_QUERY_RECORD_MAX);
    bool cached = check_fetch_status(c.host, want);
    for (const status_var *row = status_vars; row->name != nullptr; ++row)
        check_lookup(c.host, row->name, c.result_size, cached, want.ok);
    for (const std::string &name : c.extra_names)
        check_lookup(c.host, name.c_str(), c.result_size, cached, want.ok);
    check_fetch_events(c.host);
    return 0;
}
