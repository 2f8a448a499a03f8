// Name lookups and connection attempts of the status core: a name goes to
// the resolver's background service (getaddrinfo_a), and its addresses are
// raced, the next started 250 ms after the one before while that is still
// connecting, at once when it fails, the first to connect winning.  The
// sockets of a fleet stay below the process's descriptor limit.
#include "status_fetch_host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace status_fetch_host {

namespace {

// Lookups the resolver could not cancel at a deadline, kept here until they
// finish so their blocks can be freed by a later fetch.
constexpr int ORPHANS_MAX = 256;
// How long an attempt may connect before the next address starts beside
// it: RFC 8305's connection attempt delay.
constexpr long long ATTEMPT_DELAY_MS = 250;
// Descriptors left free below the limit: the resolver's sockets and what
// the program opens meanwhile in other threads.
constexpr long long DESCRIPTOR_MARGIN = 16;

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

} // namespace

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

} // namespace status_fetch_host
