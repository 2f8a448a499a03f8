// The reentrant status core.  A single fetch is a fleet of one, so there is
// one code path: a poll loop that drives a small state machine per host,
//   resolve -> connect -> send the request -> read records -> done.
//
// One loop in the calling thread rather than a thread per host: no stacks,
// locks or thread limits per host, 256 hosts fit in one process, and the
// deadline is checked in one place.  Name lookups run in the resolver's
// own background service (getaddrinfo_a) so a slow name cannot hold the
// loop; numeric addresses never wait for it.
#include "status_core.h"

#include "status_internal.h"
#include "status_transport.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Longest command word sent; the daemon's commands are a few letters.
constexpr size_t COMMAND_MAX = 64;
// While lookups are pending beside open connections, poll wakes this often
// to see whether one has finished; the resolver has no descriptor to poll.
constexpr int LOOKUP_CHECK_MS = 5;
// Lookups the resolver could not cancel at a deadline, kept here until they
// finish so their blocks can be freed by a later fetch.
constexpr int ORPHANS_MAX = 256;

enum class phase { resolving, connecting, sending, reading, done };

// One name lookup: the resolver reads the name, service and hints from this
// block until the request is finished, so it lives on the heap and outlives
// a fetch whose deadline passed while the request could not be cancelled.
struct lookup_block {
    gaicb request;
    addrinfo hints;
    char name[STATUS_HOST_SIZE];
    char service[8]; // strlen("65535") + 1, rounded up
};

struct host_fetch {
    status_report *report;
    phase step;
    lookup_block *lookup;   // pending name lookup, or null
    addrinfo *addresses;    // what the lookup found; freed at the end
    const addrinfo *next;   // the next address to try
    int fd;
    int last_errno;         // why the last address failed
    bool socket_failed;     // that failure was our own socket(), not the peer
    char request[2 + COMMAND_MAX];
    size_t request_len;
    size_t sent;
    record_stream stream;
    double started;
};

// The one piece of state fetches share, so it has a lock: fleets may run in
// several threads at once.
std::mutex orphans_lock;
lookup_block *orphans[ORPHANS_MAX];
int orphan_count = 0;

double now_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Frees the orphaned lookups that have finished since.
void reap_orphans()
{
    std::lock_guard<std::mutex> hold(orphans_lock);
    if (orphan_count == 0)
        return;
    for (lookup_block *&block : orphans) {
        if (block == nullptr || gai_error(&block->request) == EAI_INPROGRESS)
            continue;
        if (block->request.ar_result != nullptr)
            freeaddrinfo(block->request.ar_result);
        std::free(block);
        block = nullptr;
        --orphan_count;
    }
}

void keep_orphan(lookup_block *block)
{
    std::lock_guard<std::mutex> hold(orphans_lock);
    for (lookup_block *&slot : orphans) {
        if (slot == nullptr) {
            slot = block;
            ++orphan_count;
            return;
        }
    }
    // No room to remember it: the block is left to the resolver for good.
}

// Stops a pending lookup.  A request already being answered cannot be
// cancelled; it is left to finish on its own heap block.
void abandon_lookup(host_fetch &h)
{
    lookup_block *block = h.lookup;
    h.lookup = nullptr;
    if (block == nullptr)
        return;
    int rc = gai_cancel(&block->request);
    if (rc == EAI_NOTCANCELED) {
        keep_orphan(block);
        return;
    }
    if (rc == EAI_ALLDONE && block->request.ar_result != nullptr)
        freeaddrinfo(block->request.ar_result);
    std::free(block);
}

void finish(host_fetch &h, int result)
{
    status_report &r = *h.report;
    if (h.fd >= 0) {
        if (result == STATUS_FETCH_OK) {
            // Best effort: the conversation's end record, never waited for.
            static const char end_record[2] = {0, 0};
            (void)send(h.fd, end_record, sizeof end_record, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        close(h.fd);
        h.fd = -1;
    }
    abandon_lookup(h);
    if (h.addresses != nullptr) {
        freeaddrinfo(h.addresses);
        h.addresses = nullptr;
    }
    r.result = result;
    r.seconds = now_seconds() - h.started;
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

void fail_connect(host_fetch &h)
{
    const status_report &r = *h.report;
    if (h.last_errno == 0) // the lookup gave no address at all
        h.last_errno = EADDRNOTAVAIL;
    if (h.socket_failed)
        fail(h, STATUS_FETCH_SYSTEM, "cannot open a socket for %s port %d: %s", r.host, r.port,
             std::strerror(h.last_errno));
    else
        fail(h, STATUS_FETCH_CONNECT, "cannot connect to %s port %d: %s", r.host, r.port,
             std::strerror(h.last_errno));
}

// Starts a connection to the next address that does not fail at once.
void try_next_address(host_fetch &h)
{
    while (h.next != nullptr) {
        const addrinfo *a = h.next;
        h.next = a->ai_next;
        int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // What a peer said about another address tells more than a
            // family this machine lacks.
            if (h.socket_failed || h.last_errno == 0) {
                h.last_errno = errno;
                h.socket_failed = true;
            }
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
            h.fd = fd;
            h.step = phase::connecting;
            return;
        }
        // Refused at once (loopback does that): the next address may listen.
        h.last_errno = errno;
        h.socket_failed = false;
        close(fd);
    }
    fail_connect(h);
}

void take_addresses(host_fetch &h, addrinfo *found)
{
    h.addresses = found;
    h.next = found;
    h.last_errno = 0;
    try_next_address(h);
}

void fail_resolve(host_fetch &h, int rc)
{
    const char *why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    fail(h, STATUS_FETCH_RESOLVE, "cannot resolve %s: %s", h.report->host, why);
}

// The request record: the command's length, then its letters.
bool frame_request(host_fetch &h, const char *command)
{
    size_t command_len = std::strlen(command);
    if (command_len > COMMAND_MAX)
        return false;
    h.request[0] = static_cast<char>(command_len >> 8);
    h.request[1] = static_cast<char>(command_len & 0xFF);
    std::memcpy(h.request + 2, command, command_len);
    h.request_len = 2 + command_len;
    return true;
}

// Hands a name to the resolver's block; submit_lookups sends it off.
void start_lookup(host_fetch &h, const addrinfo &hints, const char *service)
{
    auto *block = static_cast<lookup_block *>(std::calloc(1, sizeof(lookup_block)));
    if (block == nullptr) {
        fail(h, STATUS_FETCH_SYSTEM, "cannot resolve %s: out of memory", h.report->host);
        return;
    }
    std::snprintf(block->name, sizeof block->name, "%s", h.report->host);
    std::snprintf(block->service, sizeof block->service, "%s", service);
    block->hints = hints;
    block->hints.ai_flags = AI_NUMERICSERV;
    block->request.ar_name = block->name;
    block->request.ar_service = block->service;
    block->request.ar_request = &block->hints;
    h.lookup = block;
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

// Sets a host on its way: a numeric address is connected to at once, a
// name gets a lookup block for the resolver.
void start_host(host_fetch &h, status_report &r, const char *command, double started)
{
    h = host_fetch{};
    h.report = &r;
    h.fd = -1;
    h.started = started;
    h.step = phase::resolving;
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

// Hands every pending name of the fleet to the resolver in one call.
void submit_lookups(host_fetch *hosts, int count, gaicb **list)
{
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (hosts[i].lookup != nullptr)
            list[n++] = &hosts[i].lookup->request;
    if (n == 0)
        return;
    int rc = getaddrinfo_a(GAI_NOWAIT, list, n, nullptr);
    if (rc == 0)
        return;
    // Some or all were not queued; those are failures now.
    for (int i = 0; i < count; ++i) {
        host_fetch &h = hosts[i];
        if (h.lookup == nullptr)
            continue;
        int state = gai_error(&h.lookup->request);
        if (state == EAI_INPROGRESS || state == 0)
            continue;
        std::free(h.lookup);
        h.lookup = nullptr;
        fail_resolve(h, rc);
    }
}

// Moves every finished lookup on to connecting.  Returns how many are still
// pending, their requests listed in pending.
int collect_lookups(host_fetch *hosts, int count, const gaicb **pending)
{
    int n = 0;
    for (int i = 0; i < count; ++i) {
        host_fetch &h = hosts[i];
        if (h.lookup == nullptr)
            continue;
        int rc = gai_error(&h.lookup->request);
        if (rc == EAI_INPROGRESS) {
            pending[n++] = &h.lookup->request;
            continue;
        }
        lookup_block *block = h.lookup;
        h.lookup = nullptr;
        addrinfo *found = block->request.ar_result;
        std::free(block);
        if (rc == 0)
            take_addresses(h, found);
        else
            fail_resolve(h, rc);
    }
    return n;
}

void on_connected(host_fetch &h)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(h.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        error = errno;
    if (error == EINPROGRESS)
        return;
    if (error != 0) {
        h.last_errno = error;
        h.socket_failed = false;
        close(h.fd);
        h.fd = -1;
        try_next_address(h);
        return;
    }
    h.step = phase::sending;
}

void on_writable(host_fetch &h)
{
    ssize_t put = send(h.fd, h.request + h.sent, h.request_len - h.sent, MSG_NOSIGNAL);
    if (put < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        fail(h, STATUS_FETCH_BROKEN, "cannot send to %s port %d: %s", h.report->host, h.report->port,
             std::strerror(errno));
        return;
    }
    h.sent += static_cast<size_t>(put);
    if (h.sent == h.request_len)
        h.step = phase::reading;
}

// One recv may hold many records; buf is the loop's scratch space, shared
// by every host since they are served one at a time.
void on_readable(host_fetch &h, char *buf, size_t size)
{
    const status_report &r = *h.report;
    ssize_t got = recv(h.fd, buf, size, 0);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        fail(h, STATUS_FETCH_BROKEN, "%s port %d closed the connection before the reply ended: %s",
             r.host, r.port, std::strerror(errno));
        return;
    }
    if (got == 0) {
        fail(h, STATUS_FETCH_BROKEN, "%s port %d closed the connection before the reply ended",
             r.host, r.port);
        return;
    }
    int rc = status_take_records(&h.stream, h.report, buf, static_cast<size_t>(got), nullptr);
    if (rc == STATUS_RECORDS_END)
        finish(h, STATUS_FETCH_OK);
    else if (rc == STATUS_RECORDS_BROKEN)
        fail(h, STATUS_FETCH_BROKEN, "%s port %d sent a record length of 32768 or more", r.host,
             r.port);
}

void time_out(host_fetch &h, double budget)
{
    const status_report &r = *h.report;
    const char *waiting = "(no reply)";
    switch (h.step) {
    case phase::resolving:
        fail(h, STATUS_FETCH_TIMEOUT, "timed out after %.1f s resolving %s", budget, r.host);
        return;
    case phase::connecting: waiting = "(connecting)"; break;
    case phase::sending: waiting = "(sending)"; break;
    case phase::reading: waiting = h.stream.taken > 0 ? "(reply incomplete)" : "(no reply)"; break;
    case phase::done: return;
    }
    fail(h, STATUS_FETCH_TIMEOUT, "timed out after %.1f s waiting for %s port %d %s", budget, r.host,
         r.port, waiting);
}

short wanted_events(const host_fetch &h)
{
    switch (h.step) {
    case phase::connecting:
    case phase::sending: return POLLOUT;
    case phase::reading: return POLLIN;
    default: return 0;
    }
}

void on_ready(host_fetch &h, short revents, char *buf, size_t size)
{
    if (revents == 0)
        return;
    switch (h.step) {
    case phase::connecting:
        on_connected(h);
        // A connection that is up can take its request at once.
        if (h.step == phase::sending)
            on_writable(h);
        return;
    case phase::sending: on_writable(h); return;
    case phase::reading: on_readable(h, buf, size); return;
    default: return;
    }
}

// The workspace of one fleet, one allocation for all of it.
struct fleet {
    host_fetch *hosts;
    pollfd *fds;
    int *owner;          // fds[k] belongs to hosts[owner[k]]
    gaicb **submit;
    const gaicb **pending;
};

bool fleet_alloc(fleet &f, int count)
{
    auto n = static_cast<size_t>(count);
    f.hosts = static_cast<host_fetch *>(std::calloc(n, sizeof(host_fetch)));
    f.fds = static_cast<pollfd *>(std::calloc(n, sizeof(pollfd)));
    f.owner = static_cast<int *>(std::calloc(n, sizeof(int)));
    f.submit = static_cast<gaicb **>(std::calloc(n, sizeof(gaicb *)));
    f.pending = static_cast<const gaicb **>(std::calloc(n, sizeof(gaicb *)));
    return f.hosts && f.fds && f.owner && f.submit && f.pending;
}

void fleet_free(fleet &f)
{
    std::free(f.hosts);
    std::free(f.fds);
    std::free(f.owner);
    std::free(f.submit);
    std::free(f.pending);
}

int wait_ms(long long deadline_ms)
{
    long long left = deadline_ms - status_clock_ms();
    if (left < 0)
        return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for the lookups alone when no connection is open yet.
void await_lookups(const gaicb **pending, int n, long long deadline_ms)
{
    int ms = wait_ms(deadline_ms);
    timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    (void)gai_suspend(pending, n, &wait);
}

void run_fleet(fleet &f, int count, long long deadline_ms, double budget)
{
    char buf[16384];
    for (;;) {
        int lookups = collect_lookups(f.hosts, count, f.pending);
        int n = 0;
        for (int i = 0; i < count; ++i) {
            short events = wanted_events(f.hosts[i]);
            if (events == 0)
                continue;
            f.fds[n] = pollfd{f.hosts[i].fd, events, 0};
            f.owner[n++] = i;
        }
        if (n == 0 && lookups == 0)
            return;
        if (status_clock_ms() >= deadline_ms)
            break;
        if (n == 0) {
            await_lookups(f.pending, lookups, deadline_ms);
            continue;
        }
        int ms = wait_ms(deadline_ms);
        if (lookups > 0 && ms > LOOKUP_CHECK_MS)
            ms = LOOKUP_CHECK_MS;
        if (poll(f.fds, static_cast<nfds_t>(n), ms) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < n; ++k)
            on_ready(f.hosts[f.owner[k]], f.fds[k].revents, buf, sizeof buf);
    }
    for (int i = 0; i < count; ++i)
        time_out(f.hosts[i], budget);
}

void append_text(record_stream *stream, status_report *report, const char *bytes, size_t n)
{
    if (stream->text_ended)
        return;
    const void *nul = std::memchr(bytes, '\0', n);
    if (nul != nullptr) {
        n = static_cast<size_t>(static_cast<const char *>(nul) - bytes);
        stream->text_ended = 1;
    }
    size_t used = report->len > 0 ? static_cast<size_t>(report->len) : 0;
    size_t room = sizeof report->text - 1 - used;
    if (n > room) {
        n = room;
        report->truncated = 1;
    }
    std::memcpy(report->text + used, bytes, n);
    used += n;
    report->text[used] = '\0';
    report->len = static_cast<int>(used);
}

} // namespace

extern "C" {

long long status_clock_ms(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long status_deadline_in(double seconds)
{
    long long now = status_clock_ms();
    if (!(seconds > 0))
        return now;
    // A year is as good as forever and keeps the sum far from overflow.
    if (seconds > 31536000.0)
        seconds = 31536000.0;
    return now + static_cast<long long>(std::ceil(seconds * 1000.0));
}

void status_report_init(struct status_report *report, const char *host)
{
    std::snprintf(report->host, sizeof report->host, "%s", host);
    report->port = STATUS_PORT;
    report->result = STATUS_FETCH_OK;
    report->text[0] = '\0';
    report->len = 0;
    report->truncated = 0;
    report->error[0] = '\0';
    report->seconds = 0;
}

int status_take_records(struct record_stream *stream, struct status_report *report,
                        const char *bytes, size_t n, size_t *used)
{
    size_t pos = 0;
    int rc = STATUS_RECORDS_MORE;
    while (pos < n && rc == STATUS_RECORDS_MORE) {
        if (stream->left > 0) {
            size_t take = n - pos;
            if (take > static_cast<size_t>(stream->left))
                take = static_cast<size_t>(stream->left);
            append_text(stream, report, bytes + pos, take);
            pos += take;
            stream->left -= static_cast<int>(take);
            continue;
        }
        stream->field[stream->field_have++] = static_cast<unsigned char>(bytes[pos++]);
        if (stream->field_have < 2)
            continue;
        stream->field_have = 0;
        int len = (stream->field[0] << 8) | stream->field[1];
        if (len & 0x8000)
            rc = STATUS_RECORDS_BROKEN;
        else if (len == 0)
            rc = STATUS_RECORDS_END;
        stream->left = len;
        stream->text_ended = 0;
    }
    stream->taken += static_cast<long long>(pos);
    if (used != nullptr)
        *used = pos;
    return rc;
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
    double started = now_seconds();
    for (int i = 0; i < count; ++i)
        start_host(f.hosts[i], reports[i], command, started);
    submit_lookups(f.hosts, count, f.submit);
    run_fleet(f, count, deadline_ms, budget);

    int ok = 0;
    for (int i = 0; i < count; ++i)
        ok += reports[i].result == STATUS_FETCH_OK ? 1 : 0;
    fleet_free(f);
    return ok;
}

} // extern "C"
