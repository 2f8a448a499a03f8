// The simulator's server: listeners on any number of addresses, each
// playing its scenario, and their clients served from one poll loop with
// the length-prefixed records of the status service, until a stop signal.
//
// Clients are served from one poll loop, not a thread each: the scenarios
// that misbehave are timers (a byte a second, a deadline per connection),
// which one loop with one clock handles without locks, and a few hundred
// listeners with their clients cost one pollfd each instead of a stack each.
#pragma once

#include "tool_options.h"

#include <csignal>

struct server_settings {
    int port;
    int record_size;       // largest record sent
    long long timeout_ms;  // a client's time to ask, and to take a reply
};

// ADDR[,SCENARIO] as the next listener; its scenario is parsed later, by
// server_parse_scenarios.
parse_result server_add_listener(const char *arg);
int server_listener_count();
// Every listener's scenario, once the options are all known; false (and a
// message) at the first that is not one.
bool server_parse_scenarios();
// Whether every file a listener's scenario serves can be read.
bool server_files_readable();
// The handler of the signals that stop the server.
void server_request_stop(int signal);
// Listens on every address and serves until server_request_stop runs
// (wait_mask lets its signals through while the loop waits): 0, or 1 when
// an address cannot be listened on.
int server_run(const server_settings &settings, const sigset_t &wait_mask);
