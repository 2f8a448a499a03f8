// The server loop: listeners, their connections, the records of the
// status service's wire format, deadlines and the dripping of a slow
// scenario.  What a listener answers is its scenario's business.
#include "simulator_server.h"

#include "simulator_scenarios.h"
#include "status_core.h"
#include "status_records.h"
#include "status_transport.h"
#include "text_helpers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Enough for a listener on every address of a /22 and then some.
constexpr int MAX_LISTENERS = SCENARIOS_MAX;
constexpr int MAX_CONNECTIONS = 4096;
// Longest request accepted; commands are single short words.
constexpr int REQUEST_MAX = 255;
constexpr long long DRIP_INTERVAL_MS = 1000;

struct listener {
    char address[INET6_ADDRSTRLEN]; // as given, checked to fit
    const char *scenario_text;      // as given after the comma, or null
    scenario play;
    int fd;
};

struct connection {
    int fd;
    const listener *origin;
    char request[STATUS_RECORD_FIELD + REQUEST_MAX]; // length field and payload
    int have;                               // bytes of the request read so far
    std::string reply;                      // records not yet sent
    size_t sent;
    bool close_after;                       // close once the reply is out
    long long deadline;                     // ms: dropped when reached
    long long next_byte;                    // ms: when a drip may write again
};

server_settings cfg;
listener listeners[MAX_LISTENERS];
int listener_count = 0;
connection connections[MAX_CONNECTIONS];
int connection_count = 0;
int connection_cap = MAX_CONNECTIONS;

volatile sig_atomic_t stop_requested = 0;

// --- Replies -----------------------------------------------------------

void append_record(std::string &out, const char *text, size_t len)
{
    char field[STATUS_RECORD_FIELD];
    record_field_put(field, static_cast<unsigned>(len));
    out.append(field, sizeof field);
    out.append(text, len);
}

// text as records of at most max bytes, one record per line where the line
// fits, then the end record.
void append_reply(std::string &out, const char *text, size_t len, size_t max)
{
    size_t pos = 0;
    while (pos < len) {
        const char *newline = static_cast<const char *>(std::memchr(text + pos, '\n', len - pos));
        size_t end = newline != nullptr ? static_cast<size_t>(newline - text) + 1 : len;
        size_t piece = end - pos;
        if (piece > max)
            piece = max;
        append_record(out, text + pos, piece);
        pos += piece;
    }
    append_record(out, "", 0);
}

void append_text(std::string &out, std::string_view text)
{
    append_reply(out, text.data(), text.size(), static_cast<size_t>(cfg.record_size));
}

// Queues the answer to one request; a silent listener answers nothing.
void answer(connection &c, std::string_view command)
{
    std::string text;
    if (scenario_answer(c.origin->play, command, status_clock_ms(), text))
        append_text(c.reply, text);
}

// --- Connections -------------------------------------------------------

void drop(connection &c)
{
    close(c.fd);
    c.fd = -1;
}

// Waiting for the next request: the client has the timeout to send it.
void await_request(connection &c, long long now)
{
    c.have = 0;
    c.reply.clear();
    c.sent = 0;
    c.deadline = now + cfg.timeout_ms;
}

// A whole request is in: queue its answer, or note the end of the
// conversation.
void take_request(connection &c, int len, long long now)
{
    if (len == 0) {
        drop(c); // the client's end record
        return;
    }
    answer(c, std::string_view(c.request + STATUS_RECORD_FIELD, static_cast<size_t>(len)));
    if (c.reply.empty()) {
        c.have = 0; // silent: read on, the deadline stands
        return;
    }
    c.deadline = now + cfg.timeout_ms;
    c.next_byte = now;
}

// Reads what the current request still lacks, and no more, so that a
// client's next request stays in the socket until this one is answered.
void read_request(connection &c, long long now)
{
    int need = STATUS_RECORD_FIELD;
    if (c.have >= STATUS_RECORD_FIELD)
        need += static_cast<int>(record_field_get(c.request));
    ssize_t got = read(c.fd, c.request + c.have, static_cast<size_t>(need - c.have));
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(c);
        return;
    }
    if (got < 0)
        return;
    c.have += static_cast<int>(got);
    if (c.have < STATUS_RECORD_FIELD)
        return;
    auto len = static_cast<int>(record_field_get(c.request));
    if (len > REQUEST_MAX) {
        append_text(c.reply, "ERR INVALID-ARGUMENT\n");
        c.close_after = true;
        c.deadline = now + cfg.timeout_ms;
        c.next_byte = now;
        return;
    }
    if (c.have == STATUS_RECORD_FIELD + len)
        take_request(c, len, now);
}

void write_reply(connection &c, long long now)
{
    size_t left = c.reply.size() - c.sent;
    size_t chunk = c.origin->play.drip ? 1 : left;
    ssize_t put = send(c.fd, c.reply.data() + c.sent, chunk, MSG_NOSIGNAL);
    if (put < 0) {
        if (errno != EAGAIN && errno != EINTR)
            drop(c);
        return;
    }
    c.sent += static_cast<size_t>(put);
    c.next_byte = now + DRIP_INTERVAL_MS;
    c.deadline = (c.origin->play.drip ? c.next_byte : now) + cfg.timeout_ms;
    if (c.sent < c.reply.size())
        return;
    if (c.close_after)
        drop(c);
    else
        await_request(c, now);
}

bool dripping_later(const connection &c, long long now)
{
    return c.origin->play.drip && c.next_byte > now;
}

void add_connection(int fd, const listener &l, long long now)
{
    // Every record goes out as its own small write; without this, Nagle's
    // algorithm and delayed acknowledgements stall each reply.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection &c = connections[connection_count++];
    c.fd = fd;
    c.origin = &l;
    c.close_after = false;
    c.next_byte = now;
    await_request(c, now);
}

void accept_clients(const listener &l, long long now)
{
    while (connection_count < connection_cap) {
        int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        add_connection(fd, l, now);
    }
}

// Drops the connections past their deadline and closes the gaps that
// dropped connections leave, keeping the table dense.
void sweep_connections(long long now)
{
    int kept = 0;
    for (int i = 0; i < connection_count; ++i) {
        connection &c = connections[i];
        if (c.fd >= 0 && now >= c.deadline)
            drop(c);
        if (c.fd < 0)
            continue;
        if (kept != i)
            std::swap(connections[kept], c);
        ++kept;
    }
    for (int i = kept; i < connection_count; ++i)
        connections[i].reply = std::string();
    connection_count = kept;
}

// Milliseconds until the next deadline or drip, -1 when nothing waits.
long long next_wakeup(long long now)
{
    long long soonest = -1;
    for (int i = 0; i < connection_count; ++i) {
        const connection &c = connections[i];
        long long at = c.deadline;
        if (!c.reply.empty() && dripping_later(c, now) && c.next_byte < at)
            at = c.next_byte;
        if (soonest < 0 || at < soonest)
            soonest = at;
    }
    return soonest < 0 ? -1 : (soonest > now ? soonest - now : 0);
}

// --- The loop ----------------------------------------------------------

pollfd poll_set[MAX_LISTENERS + MAX_CONNECTIONS];

// Listeners first, then the connections in table order; a listener sits
// out (fd -1) while the table is full, leaving new clients in its backlog.
int build_poll_set(long long now)
{
    bool full = connection_count >= connection_cap;
    for (int i = 0; i < listener_count; ++i)
        poll_set[i] = {full ? -1 : listeners[i].fd, POLLIN, 0};
    for (int i = 0; i < connection_count; ++i) {
        const connection &c = connections[i];
        short events = POLLIN;
        if (!c.reply.empty())
            events = dripping_later(c, now) ? short{0} : short{POLLOUT};
        poll_set[listener_count + i] = {c.fd, events, 0};
    }
    return listener_count + connection_count;
}

void serve_ready(int polled)
{
    long long now = status_clock_ms();
    for (int i = listener_count; i < polled; ++i) {
        connection &c = connections[i - listener_count];
        short ready = poll_set[i].revents;
        if ((ready & POLLNVAL) || ((ready & (POLLERR | POLLHUP)) && !(ready & (POLLIN | POLLOUT))))
            drop(c);
        else if (ready & POLLOUT)
            write_reply(c, now);
        else if (ready & POLLIN)
            read_request(c, now);
    }
    for (int i = 0; i < listener_count; ++i)
        if (poll_set[i].revents & POLLIN)
            accept_clients(listeners[i], now);
    sweep_connections(now);
}

void serve(const sigset_t &wait_mask)
{
    while (!stop_requested) {
        long long now = status_clock_ms();
        int polled = build_poll_set(now);
        long long wait = next_wakeup(now);
        timespec ts{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
        int rc = ppoll(poll_set, static_cast<nfds_t>(polled), wait < 0 ? nullptr : &ts, &wait_mask);
        if (rc < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", SIMULATOR_PROGRAM, std::strerror(errno));
            return;
        }
        if (rc < 0)
            continue;
        serve_ready(polled);
    }
}

void close_all()
{
    for (int i = 0; i < connection_count; ++i)
        close(connections[i].fd);
    for (int i = 0; i < listener_count; ++i)
        if (listeners[i].fd >= 0)
            close(listeners[i].fd);
}

// --- Start-up ----------------------------------------------------------

bool open_listener(listener &l)
{
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    auto port = htons(static_cast<uint16_t>(cfg.port));
    if (inet_pton(AF_INET, l.address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        addr_len = sizeof *v4;
    } else {
        inet_pton(AF_INET6, l.address, &v6->sin6_addr); // checked when parsed
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        addr_len = sizeof *v6;
    }
    l.fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (l.fd < 0) {
        std::fprintf(stderr, "%s: socket: %s\n", SIMULATOR_PROGRAM, std::strerror(errno));
        return false;
    }
    int on = 1;
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (addr.ss_family == AF_INET6)
        setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(l.fd, reinterpret_cast<sockaddr *>(&addr), addr_len) != 0 || listen(l.fd, SOMAXCONN) != 0) {
        std::fprintf(stderr, "%s: cannot listen on %s port %d: %s\n", SIMULATOR_PROGRAM, l.address, cfg.port,
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Room for every listener and as many clients as the table holds, as far
// as the hard limit allows; the table shrinks to what is left.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t wanted = static_cast<rlim_t>(listener_count + MAX_CONNECTIONS + 16);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    long room = static_cast<long>(limit.rlim_cur) - listener_count - 16;
    connection_cap = room < MAX_CONNECTIONS ? (room > 1 ? static_cast<int>(room) : 1) : MAX_CONNECTIONS;
}

} // namespace

void server_request_stop(int)
{
    stop_requested = 1;
}

// ADDR[,SCENARIO] as the next listener.
parse_result server_add_listener(const char *arg)
{
    if (listener_count >= MAX_LISTENERS)
        return usage_error(SIMULATOR_PROGRAM, "more than %d addresses", MAX_LISTENERS);
    listener &l = listeners[listener_count];
    const char *comma = std::strchr(arg, ',');
    size_t len = comma != nullptr ? static_cast<size_t>(comma - arg) : std::strlen(arg);
    unsigned char probe[sizeof(in6_addr)];
    if (len >= sizeof l.address)
        return usage_error(SIMULATOR_PROGRAM, "not an IP address: '%s'", arg);
    copy_cut(l.address, sizeof l.address, std::string_view(arg, len));
    if (inet_pton(AF_INET, l.address, probe) != 1 && inet_pton(AF_INET6, l.address, probe) != 1)
        return usage_error(SIMULATOR_PROGRAM, "not an IP address: '%s'", l.address);
    l.scenario_text = comma != nullptr ? comma + 1 : nullptr;
    l.fd = -1;
    ++listener_count;
    return parse_result::run;
}

int server_listener_count()
{
    return listener_count;
}

bool server_parse_scenarios()
{
    for (int i = 0; i < listener_count; ++i)
        if (!scenario_parse(listeners[i].scenario_text, listeners[i].play))
            return false;
    return true;
}

bool server_files_readable()
{
    for (int i = 0; i < listener_count; ++i)
        if (!scenario_readable(listeners[i].play))
            return false;
    return true;
}

int server_run(const server_settings &settings, const sigset_t &wait_mask)
{
    cfg = settings;
    raise_descriptor_limit();
    scenarios_start(status_clock_ms(), std::time(nullptr));
    for (int i = 0; i < listener_count; ++i) {
        if (!open_listener(listeners[i])) {
            close_all();
            return 1;
        }
    }
    serve(wait_mask);
    close_all();
    return 0;
}
