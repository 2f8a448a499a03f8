// One host's fetch, as the status core drives it: the state the fleet
// loop (status_core.cpp) and the name lookups and connection attempts
// (status_connect.cpp) share.  Inside the library only; not installed.
#pragma once

#include "status_core.h"
#include "status_records.h"

#include <cstddef>
#include <netdb.h>
#include <netinet/in.h>

namespace status_fetch_host {

// Longest command word sent; the daemon's commands are a few letters.
constexpr size_t COMMAND_MAX = 64;
// Attempts one host has in flight at most; a further address waits until
// one of them fails.  Eight swallowing addresses take two seconds to start.
constexpr int ATTEMPTS_MAX = 8;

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

// ---- the host's life, status_core.cpp ----

void close_socket(host_fetch &h, int &fd);
void close_attempts(host_fetch &h);
// Ends the host's fetch with result: its sockets closed, its lookup given
// up, its time taken.
void finish(host_fetch &h, int result);
// finish with the reason in the report's error.
[[gnu::format(printf, 3, 4)]] void fail(host_fetch &h, int result, const char *format, ...);
// Appends text to a terminated buffer of size bytes, cut to fit.
void append_cut(char *buf, size_t size, const char *text);
// The numeric form of an address, e.g. "10.0.0.5" or "fe80::1".
void address_text(const addrinfo *a, char *out, size_t size);
// Whether the host is spelled as this address; messages name an address
// only where it is not.
bool is_host_itself(const host_fetch &h, const char *address);
// "ups1 (10.0.0.5) port 7000", or "10.0.0.5 port 7000" for the address itself.
void peer_phrase(const host_fetch &h, char *out, size_t size);
// Sends what is left of the request on the connection that won.
void on_writable(host_fetch &h);

// ---- names and connections, status_connect.cpp ----

// Frees the lookups abandoned at earlier deadlines that have finished since.
void reap_orphans();
// Stops a pending lookup; one the resolver is already answering is left to
// finish on its own heap block.
void abandon_lookup(host_fetch &h);
// Sockets a fleet may open at once: the room below the descriptor limit.
long long socket_limit();
// The addresses a numeric host or a finished lookup gave: on to connecting.
void take_addresses(host_fetch &h, addrinfo *found);
void fail_resolve(host_fetch &h, int rc);
// Hands a name to the resolver's block; submit_lookups sends it off.
void start_lookup(host_fetch &h, const addrinfo &hints, const char *service);
// Hands every pending name of the fleet to the resolver in one call.
void submit_lookups(host_fetch *hosts, int count, gaicb **list);
// Moves every finished lookup on to connecting; how many are still pending.
int collect_lookups(host_fetch *hosts, int count);
// Starts the host's next addresses that are due and have a descriptor.
void start_attempts(host_fetch &h, long long now);
// When the host's next attempt is due, or LLONG_MAX when none waits for time.
long long attempt_due(const host_fetch &h);
// An attempt's connection is up or has failed.
void on_attempt(host_fetch &h, int slot, long long now);
// "(connecting to 10.0.0.5, 10.0.0.6; 10.0.0.4: Connection refused)", for
// a deadline that passed while connecting.
void connecting_phrase(const host_fetch &h, char *out, size_t size);

} // namespace status_fetch_host
