// The reentrant status core.  A single fetch is a fleet of one, so there is
// one code path: a poll loop that drives a small state machine per host,
//   resolve -> connect -> send the request -> read records -> done.
//
// One loop in the calling thread rather than a thread per host: no stacks,
// locks or thread limits per host, 256 hosts fit in one process, and the
// deadline is checked in one place.  Name lookups run in the resolver's
// own background service (getaddrinfo_a) so a slow name cannot hold the
// loop; numeric addresses never wait for it.
//
// A name's addresses are raced, within the descriptors the process has
// room for: status_connect.cpp.  This file is the host's life from start
// to finish and the fleet's loop.
#include "status_core.h"
#include "status_fetch_host.h"

#include "status_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace status_fetch_host;

namespace status_fetch_host {

void close_socket(host_fetch &h, int &fd)
{
    if (fd < 0)
        return;
    close(fd);
    fd = -1;
    --h.budget->open;
}

void close_attempts(host_fetch &h)
{
    for (attempt &a : h.attempts)
        close_socket(h, a.fd);
    h.attempting = 0;
}

void finish(host_fetch &h, int result)
{
    status_report &r = *h.report;
    if (h.fd >= 0 && result == STATUS_FETCH_OK) {
        // Best effort: the conversation's end record, never waited for.
        static const char end_record[STATUS_RECORD_FIELD] = {0, 0};
        (void)send(h.fd, end_record, sizeof end_record, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close_socket(h, h.fd);
    close_attempts(h);
    abandon_lookup(h);
    if (h.addresses != nullptr) {
        freeaddrinfo(h.addresses);
        h.addresses = nullptr;
    }
    r.result = result;
    r.seconds = static_cast<double>(status_clock_us() - h.started_us) / 1e6;
    h.step = phase::done;
}

[[gnu::format(printf, 3, 4)]] void fail(host_fetch &h, int result, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(h.report->error, sizeof h.report->error, format, args);
    va_end(args);
    finish(h, result);
}

// Appends text to a terminated buffer of size bytes, cut to fit.
void append_cut(char *buf, size_t size, const char *text)
{
    size_t used = std::strlen(buf);
    std::snprintf(buf + used, size - used, "%s", text);
}

// The numeric form of an address, e.g. "10.0.0.5" or "fe80::1".
void address_text(const addrinfo *a, char *out, size_t size)
{
    const void *where = nullptr;
    if (a->ai_family == AF_INET)
        where = &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6)
        where = &reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr;
    if (where == nullptr || inet_ntop(a->ai_family, where, out, static_cast<socklen_t>(size)) == nullptr)
        std::snprintf(out, size, "%s", "an address of unknown family");
}

// Whether the host is spelled as this address; messages name an address
// only where it is not.
bool is_host_itself(const host_fetch &h, const char *address)
{
    return std::strcmp(address, h.report->host) == 0;
}

// "ups1 (10.0.0.5) port 7000", or "10.0.0.5 port 7000" for the address itself.
void peer_phrase(const host_fetch &h, char *out, size_t size)
{
    const status_report &r = *h.report;
    if (h.address[0] == '\0' || is_host_itself(h, h.address))
        std::snprintf(out, size, "%s port %d", r.host, r.port);
    else
        std::snprintf(out, size, "%s (%s) port %d", r.host, h.address, r.port);
}

void on_writable(host_fetch &h)
{
    ssize_t put = send(h.fd, h.request + h.sent, h.request_len - h.sent, MSG_NOSIGNAL);
    if (put < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        char peer[STATUS_HOST_SIZE + INET6_ADDRSTRLEN + 16];
        peer_phrase(h, peer, sizeof peer);
        fail(h, STATUS_FETCH_BROKEN, "cannot send to %s: %s", peer, std::strerror(errno));
        return;
    }
    h.sent += static_cast<size_t>(put);
    if (h.sent == h.request_len)
        h.step = phase::reading;
}

} // namespace status_fetch_host

namespace {

// While lookups are pending beside open connections, poll wakes this often
// to see whether one has finished; the resolver has no descriptor to poll.
constexpr int LOOKUP_CHECK_MS = 5;
// The same with nothing but lookups to wait for.
constexpr int LOOKUP_ONLY_CHECK_MS = 1;

// The request record: the command's length, then its letters.
bool frame_request(host_fetch &h, const char *command)
{
    size_t command_len = std::strlen(command);
    if (command_len > COMMAND_MAX)
        return false;
    record_field_put(h.request, static_cast<unsigned>(command_len));
    std::memcpy(h.request + STATUS_RECORD_FIELD, command, command_len);
    h.request_len = STATUS_RECORD_FIELD + command_len;
    return true;
}

void clear_report(status_report &r)
{
    r.text[0] = '\0';
    r.len = 0;
    r.truncated = 0;
    r.error[0] = '\0';
    r.result = STATUS_FETCH_OK;
    r.seconds = 0;
}

// Sets a host on its way: a numeric address is ready to connect to, a
// name gets a lookup block for the resolver.
void start_host(host_fetch &h, status_report &r, socket_budget &budget, const char *command,
                long long started_us)
{
    h = host_fetch{};
    h.report = &r;
    h.budget = &budget;
    h.fd = -1;
    for (attempt &a : h.attempts)
        a.fd = -1;
    h.started_us = started_us;
    h.step = phase::resolving;
    // The daemon sends its event log oldest first; the newest events matter.
    h.stream.keep_newest = std::strcmp(command, "events") == 0;
    clear_report(r);
    if (!frame_request(h, command)) {
        fail(h, STATUS_FETCH_SYSTEM, "command too long for %s port %d", r.host, r.port);
        return;
    }
    if (r.port < 1 || r.port > 65535) {
        fail(h, STATUS_FETCH_CONNECT, "cannot connect to %s port %d: no such port", r.host, r.port);
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof service, "%d", r.port);
    addrinfo *found = nullptr;
    int rc = getaddrinfo(r.host, service, &hints, &found);
    if (rc == 0)
        take_addresses(h, found);
    else if (rc == EAI_NONAME)
        start_lookup(h, hints, service);
    else
        fail_resolve(h, rc);
}

// One recv may hold many records; buf is the loop's scratch space, shared
// by every host since they are served one at a time.
void on_readable(host_fetch &h, char *buf, size_t size)
{
    char peer[STATUS_HOST_SIZE + INET6_ADDRSTRLEN + 16];
    peer_phrase(h, peer, sizeof peer);
    ssize_t got = recv(h.fd, buf, size, 0);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        fail(h, STATUS_FETCH_BROKEN, "%s closed the connection before the reply ended: %s", peer,
             std::strerror(errno));
        return;
    }
    if (got == 0) {
        fail(h, STATUS_FETCH_BROKEN, "%s closed the connection before the reply ended", peer);
        return;
    }
    int rc = status_take_records(&h.stream, h.report, buf, static_cast<size_t>(got), nullptr);
    if (rc == STATUS_RECORDS_END)
        finish(h, STATUS_FETCH_OK);
    else if (rc == STATUS_RECORDS_BROKEN)
        fail(h, STATUS_FETCH_BROKEN, "%s sent a record length of 32768 or more", peer);
}

void time_out(host_fetch &h, double budget)
{
    const status_report &r = *h.report;
    char waiting[STATUS_ERROR_SIZE];
    switch (h.step) {
    case phase::resolving:
        fail(h, STATUS_FETCH_TIMEOUT, "timed out after %.1f s resolving %s", budget, r.host);
        return;
    case phase::connecting: connecting_phrase(h, waiting, sizeof waiting); break;
    case phase::sending: std::snprintf(waiting, sizeof waiting, "%s", "(sending)"); break;
    case phase::reading:
        std::snprintf(waiting, sizeof waiting, "%s",
                      h.stream.taken > 0 ? "(reply incomplete)" : "(no reply)");
        break;
    case phase::done: return;
    }
    char peer[STATUS_HOST_SIZE + INET6_ADDRSTRLEN + 16];
    peer_phrase(h, peer, sizeof peer);
    fail(h, STATUS_FETCH_TIMEOUT, "timed out after %.1f s waiting for %s %s", budget, peer, waiting);
}

// The workspace of one fleet, one allocation for all of it.  A host has a
// poll entry per attempt while connecting, one for its connection after.
struct fleet {
    host_fetch *hosts;
    pollfd *fds;
    int *owner;          // fds[k] belongs to hosts[owner[k] / ATTEMPTS_MAX]
    gaicb **submit;
    socket_budget budget;
};

bool fleet_alloc(fleet &f, int count)
{
    auto n = static_cast<size_t>(count);
    f.hosts = static_cast<host_fetch *>(std::calloc(n, sizeof(host_fetch)));
    f.fds = static_cast<pollfd *>(std::calloc(n * ATTEMPTS_MAX, sizeof(pollfd)));
    f.owner = static_cast<int *>(std::calloc(n * ATTEMPTS_MAX, sizeof(int)));
    f.submit = static_cast<gaicb **>(std::calloc(n, sizeof(gaicb *)));
    return f.hosts && f.fds && f.owner && f.submit;
}

void fleet_free(fleet &f)
{
    std::free(f.hosts);
    std::free(f.fds);
    std::free(f.owner);
    std::free(f.submit);
}

int wait_ms(long long until_ms)
{
    long long left = until_ms - status_clock_ms();
    if (left < 0)
        return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits a moment for the lookups when no connection is open yet.  Not
// with gai_suspend: it leaves its waiting entry, on its own stack, linked
// to a request that finishes while it returns, and the resolver's thread
// then writes through it.
void await_lookups(long long deadline_ms)
{
    int ms = wait_ms(deadline_ms);
    (void)poll(nullptr, 0, ms < LOOKUP_ONLY_CHECK_MS ? ms : LOOKUP_ONLY_CHECK_MS);
}

// Lists what each host waits for: an entry per attempt in flight (slot
// s of host i is owner i * ATTEMPTS_MAX + s) or one for its connection
// (slot 0).  Returns the number of entries.
int build_poll_set(fleet &f, int count)
{
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const host_fetch &h = f.hosts[i];
        if (h.step == phase::connecting) {
            for (int s = 0; s < ATTEMPTS_MAX; ++s) {
                if (h.attempts[s].fd < 0)
                    continue;
                f.fds[n] = pollfd{h.attempts[s].fd, POLLOUT, 0};
                f.owner[n++] = i * ATTEMPTS_MAX + s;
            }
        } else if (h.step == phase::sending || h.step == phase::reading) {
            f.fds[n] = pollfd{h.fd, h.step == phase::sending ? short{POLLOUT} : short{POLLIN}, 0};
            f.owner[n++] = i * ATTEMPTS_MAX;
        }
    }
    return n;
}

// Serves a ready entry, unless what it stood for has changed since the
// set was built (a winner closes its host's other attempts).
void on_ready(host_fetch &h, int slot, const pollfd &p, char *buf, size_t size, long long now)
{
    if (p.revents == 0)
        return;
    if (h.step == phase::connecting) {
        if (h.attempts[slot].fd == p.fd)
            on_attempt(h, slot, now);
        return;
    }
    if (h.fd != p.fd)
        return;
    if (h.step == phase::sending)
        on_writable(h);
    else if (h.step == phase::reading)
        on_readable(h, buf, size);
}

// Starts what may start, in list order; returns when the next attempt of
// any host is due.
long long start_due_attempts(fleet &f, int count, long long now)
{
    long long due = LLONG_MAX;
    for (int i = 0; i < count; ++i) {
        start_attempts(f.hosts[i], now);
        long long at = attempt_due(f.hosts[i]);
        due = at < due ? at : due;
    }
    return due;
}

void run_fleet(fleet &f, int count, long long deadline_ms, double budget)
{
    char buf[16384];
    for (;;) {
        int lookups = collect_lookups(f.hosts, count);
        long long due = start_due_attempts(f, count, status_clock_ms());
        int n = build_poll_set(f, count);
        if (n == 0 && lookups == 0)
            return;
        if (status_clock_ms() >= deadline_ms)
            break;
        if (n == 0) {
            await_lookups(deadline_ms);
            continue;
        }
        int ms = wait_ms(due < deadline_ms ? due : deadline_ms);
        if (lookups > 0 && ms > LOOKUP_CHECK_MS)
            ms = LOOKUP_CHECK_MS;
        if (poll(f.fds, static_cast<nfds_t>(n), ms) < 0 && errno != EINTR)
            break;
        long long now = status_clock_ms();
        for (int k = 0; k < n; ++k)
            on_ready(f.hosts[f.owner[k] / ATTEMPTS_MAX], f.owner[k] % ATTEMPTS_MAX, f.fds[k], buf,
                     sizeof buf, now);
    }
    for (int i = 0; i < count; ++i)
        time_out(f.hosts[i], budget);
}

} // namespace

extern "C" {

long long status_deadline_in(double seconds)
{
    long long now = status_clock_ms();
    if (!(seconds > 0))
        return now;
    // A year is as good as forever and keeps the sum far from overflow.
    if (seconds > 31536000.0)
        seconds = 31536000.0;
    // Rounded up to the millisecond, without libm: C programs link the
    // library with the C library alone.
    double ms = seconds * 1000.0;
    long long whole = static_cast<long long>(ms);
    return now + (static_cast<double>(whole) < ms ? whole + 1 : whole);
}

void status_report_init(struct status_report *report, const char *host)
{
    std::snprintf(report->host, sizeof report->host, "%s", host);
    report->port = STATUS_PORT;
    clear_report(*report);
}

int status_fetch(struct status_report *report, const char *command, long long deadline_ms)
{
    status_fetch_fleet(report, 1, command, deadline_ms);
    return report->result;
}

int status_fetch_fleet(struct status_report *reports, int count, const char *command,
                       long long deadline_ms)
{
    if (count <= 0)
        return 0;
    reap_orphans();
    long long start_ms = status_clock_ms();
    double budget = deadline_ms > start_ms ? static_cast<double>(deadline_ms - start_ms) / 1000.0 : 0.0;
    fleet f{};
    if (!fleet_alloc(f, count)) {
        fleet_free(f);
        for (int i = 0; i < count; ++i) {
            status_report &r = reports[i];
            clear_report(r);
            r.result = STATUS_FETCH_SYSTEM;
            std::snprintf(r.error, sizeof r.error, "no memory to fetch from %s", r.host);
        }
        return 0;
    }
    f.budget = socket_budget{0, socket_limit()};
    long long started_us = status_clock_us();
    for (int i = 0; i < count; ++i)
        start_host(f.hosts[i], reports[i], f.budget, command, started_us);
    submit_lookups(f.hosts, count, f.submit);
    run_fleet(f, count, deadline_ms, budget);

    int ok = 0;
    for (int i = 0; i < count; ++i)
        ok += reports[i].result == STATUS_FETCH_OK ? 1 : 0;
    fleet_free(f);
    return ok;
}

} // extern "C"
