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
// A name's addresses are raced: the next one is tried 250 ms after the one
// before while that is still connecting, at once when it fails, and the
// first to connect wins.  An address that swallows connection attempts (a
// broken route, a full backlog) so costs a quarter of a second, not the
// deadline.  The sockets a fleet opens stay below the process's descriptor
// limit; hosts past it wait for a socket to close, within the same deadline.
#include "status_core.h"

#include "status_records.h"
#include "status_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Longest command word sent; the daemon's commands are a few letters.
constexpr size_t COMMAND_MAX = 64;
// While lookups are pending beside open connections, poll wakes this often
// to see whether one has finished; the resolver has no descriptor to poll.
constexpr int LOOKUP_CHECK_MS = 5;
// The same with nothing but lookups to wait for.
constexpr int LOOKUP_ONLY_CHECK_MS = 1;
// Lookups the resolver could not cancel at a deadline, kept here until they
// finish so their blocks can be freed by a later fetch.
constexpr int ORPHANS_MAX = 256;
// How long an attempt may connect before the next address starts beside
// it: RFC 8305's connection attempt delay.
constexpr long long ATTEMPT_DELAY_MS = 250;
// Attempts one host has in flight at most; a further address waits until
// one of them fails.  Eight swallowing addresses take two seconds to start.
constexpr int ATTEMPTS_MAX = 8;
// Descriptors left free below the limit: the resolver's sockets and what
// the program opens meanwhile in other threads.
constexpr long long DESCRIPTOR_MARGIN = 16;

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

// The sockets of one fleet: how many are open and how many may be.
struct socket_budget {
    long long open;
    long long limit;
};

// One connection attempt to one address of a host.
struct attempt {
    int fd; // -1 when the slot is free
    const addrinfo *address;
};

struct host_fetch {
    status_report *report;
    socket_budget *budget;
    phase step;
    lookup_block *lookup;   // pending name lookup, or null
    addrinfo *addresses;    // what the lookup found; freed at the end
    const addrinfo *next;   // the next address to try
    attempt attempts[ATTEMPTS_MAX];
    int attempting;         // attempts in flight
    long long next_attempt_ms; // when the next address may start beside them
    bool connect_failed;    // a connect() failed, not only our own socket()
    char failures[STATUS_ERROR_SIZE]; // "ADDRESS: reason; ..." of failed attempts
    int fd;                 // the connection that won
    char address[INET6_ADDRSTRLEN]; // its address, numeric
    char request[STATUS_RECORD_FIELD + COMMAND_MAX];
    size_t request_len;
    size_t sent;
    record_stream stream;
    long long started_us;
};

// The one piece of state fetches share, so it has a lock: fleets may run in
// several threads at once.  A POSIX mutex, not the C++ library's, so that a
// C program links the library with nothing but the C library.
pthread_mutex_t orphans_lock = PTHREAD_MUTEX_INITIALIZER;
lookup_block *orphans[ORPHANS_MAX];
int orphan_count = 0;

// Holds orphans_lock for as long as it lives.
struct orphans_held {
    orphans_held() { pthread_mutex_lock(&orphans_lock); }
    ~orphans_held() { pthread_mutex_unlock(&orphans_lock); }
    orphans_held(const orphans_held &) = delete;
    orphans_held &operator=(const orphans_held &) = delete;
};

// Frees the orphaned lookups that have finished since.
void reap_orphans()
{
    orphans_held hold;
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
    orphans_held hold;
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

// Descriptors this process has open, or -1 when that cannot be seen.
long long descriptors_in_use()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    long long count = 0;
    while (const dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return count - 1; // the directory's own
}

// Sockets a fleet may open at once: the room below the descriptor limit.
// Where the use cannot be seen, the limit alone counts, and a socket()
// that fails for want of descriptors lowers the budget then.
long long socket_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(LLONG_MAX / 2))
        return LLONG_MAX;
    long long in_use = descriptors_in_use();
    long long room = static_cast<long long>(limit.rlim_cur) - (in_use > 0 ? in_use : 0) -
                     DESCRIPTOR_MARGIN;
    return room > 1 ? room : 1;
}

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

void note_failure(host_fetch &h, const addrinfo *a, int error)
{
    char address[INET6_ADDRSTRLEN];
    address_text(a, address, sizeof address);
    if (h.failures[0] != '\0')
        append_cut(h.failures, sizeof h.failures, "; ");
    if (!is_host_itself(h, address)) {
        append_cut(h.failures, sizeof h.failures, address);
        append_cut(h.failures, sizeof h.failures, ": ");
    }
    append_cut(h.failures, sizeof h.failures, std::strerror(error));
}

// Every address failed: each one with its reason.  Only our own socket()
// failing (a family this machine lacks) is a failure on this side.
void fail_connect(host_fetch &h)
{
    const status_report &r = *h.report;
    if (h.failures[0] == '\0') // the lookup gave no address at all
        fail(h, STATUS_FETCH_CONNECT, "cannot connect to %s port %d: %s", r.host, r.port,
             std::strerror(EADDRNOTAVAIL));
    else if (!h.connect_failed)
        fail(h, STATUS_FETCH_SYSTEM, "cannot open a socket for %s port %d: %s", r.host, r.port,
             h.failures);
    else
        fail(h, STATUS_FETCH_CONNECT, "cannot connect to %s port %d: %s", r.host, r.port, h.failures);
}

int free_attempt_slot(const host_fetch &h)
{
    for (int i = 0; i < ATTEMPTS_MAX; ++i)
        if (h.attempts[i].fd < 0)
            return i;
    return -1;
}

void win(host_fetch &h, int slot)
{
    attempt &a = h.attempts[slot];
    address_text(a.address, h.address, sizeof h.address);
    h.fd = a.fd;
    a.fd = -1;
    --h.attempting;
    close_attempts(h);
    h.step = phase::sending;
}

enum class opened { started, failed, no_room };

// Opens a socket to a and starts connecting.
opened start_attempt(host_fetch &h, const addrinfo *a, long long now)
{
    socket_budget &budget = *h.budget;
    int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && budget.open > 0) {
        // Others hold descriptors the count did not see: wait for ours.
        budget.limit = budget.open;
        return opened::no_room;
    }
    if (fd < 0) {
        note_failure(h, a, errno);
        h.next_attempt_ms = now;
        return opened::failed;
    }
    ++budget.open;
    int slot = free_attempt_slot(h);
    h.attempts[slot] = attempt{fd, a};
    ++h.attempting;
    h.next_attempt_ms = now + ATTEMPT_DELAY_MS;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        win(h, slot);
        return opened::started;
    }
    if (errno == EINPROGRESS)
        return opened::started;
    // Refused at once (loopback does that): the next address may listen.
    note_failure(h, a, errno);
    h.connect_failed = true;
    --h.attempting;
    close_socket(h, h.attempts[slot].fd);
    h.next_attempt_ms = now;
    return opened::failed;
}

// Starts the host's next addresses that are due and have a descriptor:
// the first at once, each further one when the attempts before it have
// connected for ATTEMPT_DELAY_MS or failed.  Fails the host when every
// address has failed.
void start_attempts(host_fetch &h, long long now)
{
    if (h.step != phase::connecting)
        return;
    while (h.next != nullptr && h.attempting < ATTEMPTS_MAX &&
           (h.attempting == 0 || now >= h.next_attempt_ms) && h.budget->open < h.budget->limit) {
        opened rc = start_attempt(h, h.next, now);
        if (rc == opened::no_room)
            return;
        h.next = h.next->ai_next;
        if (h.step != phase::connecting)
            return; // connected at once
        if (rc == opened::started)
            break; // the next one is due a delay later
    }
    if (h.attempting == 0 && h.next == nullptr)
        fail_connect(h);
}

// When the host's next attempt is due, or LLONG_MAX when none is waiting
// for time (rather than for a descriptor or a result).
long long attempt_due(const host_fetch &h)
{
    if (h.step != phase::connecting || h.next == nullptr || h.attempting == 0 ||
        h.attempting >= ATTEMPTS_MAX)
        return LLONG_MAX;
    return h.next_attempt_ms;
}

void take_addresses(host_fetch &h, addrinfo *found)
{
    h.addresses = found;
    h.next = found;
    h.step = phase::connecting;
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
    record_field_put(h.request, static_cast<unsigned>(command_len));
    std::memcpy(h.request + STATUS_RECORD_FIELD, command, command_len);
    h.request_len = STATUS_RECORD_FIELD + command_len;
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
// pending.
int collect_lookups(host_fetch *hosts, int count)
{
    int n = 0;
    for (int i = 0; i < count; ++i) {
        host_fetch &h = hosts[i];
        if (h.lookup == nullptr)
            continue;
        int rc = gai_error(&h.lookup->request);
        if (rc == EAI_INPROGRESS) {
            ++n;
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

// An attempt's connection is up or has failed.
void on_attempt(host_fetch &h, int slot, long long now)
{
    attempt &a = h.attempts[slot];
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        error = errno;
    if (error == EINPROGRESS)
        return;
    if (error == 0) {
        win(h, slot);
        // A connection that is up can take its request at once.
        on_writable(h);
        return;
    }
    note_failure(h, a.address, error);
    h.connect_failed = true;
    close_socket(h, a.fd);
    --h.attempting;
    h.next_attempt_ms = now; // a failure lets the next address start at once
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

// "(connecting to 10.0.0.5, 10.0.0.6; 10.0.0.4: Connection refused)": the
// attempts in flight and those that failed, for a deadline that passed
// while connecting.
void connecting_phrase(const host_fetch &h, char *out, size_t size)
{
    char address[INET6_ADDRSTRLEN];
    std::snprintf(out, size, "%s", h.attempting == 0 ? "(waiting for a free descriptor" : "(connecting");
    const char *joint = " to ";
    for (const attempt &a : h.attempts) {
        if (a.fd < 0)
            continue;
        address_text(a.address, address, sizeof address);
        if (is_host_itself(h, address))
            continue;
        append_cut(out, size, joint);
        append_cut(out, size, address);
        joint = ", ";
    }
    if (h.failures[0] != '\0') {
        append_cut(out, size, "; ");
        append_cut(out, size, h.failures);
    }
    append_cut(out, size, ")");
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
