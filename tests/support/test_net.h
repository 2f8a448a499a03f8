// Loopback addresses for test servers, so that the suite runs beside the
// demo, beside a user's own servers and beside a second copy of itself on
// one machine.
//
// The addresses come from 127.200.0.0 to 127.239.255.255, far from
// 127.0.0.x and 127.1.x where the demo (its UPSes on 127.1.1.N, its web
// server on 127.0.0.1:8080) and users run servers; none ends in .0 or .255.
// One environment variable moves the range: OHMSENTRY_TEST_NET=127.210 is
// 127.210.0.0/16 alone, OHMSENTRY_TEST_NET=127.210-219 ten such blocks.
//
// An address is handed out only once this process holds it: the allocator
// has bound the port on it itself, without SO_REUSEADDR, so that no other
// socket on the machine can bind it, and keeps that socket until the
// process ends or a server takes it over (take_test_socket: the test peer
// listens on it).  Bound but not listening, the address refuses
// connections, which is what a test of a host where nobody listens wants.
// Each process starts its walk through the range at a point picked from
// its pid and the time, and never hands out an address twice.
//
// The shell tests take their addresses from the test-net command, built
// from this code (tests/support/test_net.sh).  The calls keep their state
// in the module: one thread at a time.
#pragma once

#include <cstddef>
#include <string>

constexpr int TEST_STATUS_PORT = 7000;
// How long a test waits for an address the machine shares: a test of a
// second copy of the suite holds it for moments.
constexpr int TEST_EXACT_WAIT_MS = 10000;
// Long enough for any IPv6 text (INET6_ADDRSTRLEN) and so for IPv4.
constexpr size_t TEST_ADDRESS_SIZE = 46;

// Why the last call failed.
const char *test_net_error();

// A fresh address of the range with port held on it, or nullptr.  The text
// lives as long as the process.
const char *reserve_test_address(int port);
// count addresses PREFIX.1 to PREFIX.count of one /24, each with port held;
// PREFIX ("127.213.4") goes into prefix.  0, or -1.
int reserve_test_block(int count, int port, char *prefix, size_t size);
// An address the machine shares, such as 127.0.0.1 or ::1: waits up to
// wait_ms while another socket holds it (a test of a second copy of the
// suite, done in moments), then fails naming the address and its holder.
// 0; TEST_ADDRESS_TAKEN when it is still held at the end of the wait (a
// daemon of the machine's own may listen there: a test can skip); -1 for
// any other failure.
constexpr int TEST_ADDRESS_TAKEN = -2;
int reserve_exact_address(const char *address, int port, int wait_ms);

// Hands the socket holding address:port to the caller, who listens on it
// or closes it; -1 when this process holds none.
int take_test_socket(const char *address, int port);
// Closes the socket holding address:port, for a program that binds the
// address itself and is started next.  In the moments between, another
// process could bind it; that is accepted, since it would have to reach
// this very address in a walk that starts at a pseudo-random point of 2.6
// million addresses, and that process's test would then fail loudly.
void release_test_address(const char *address, int port);
// 1 when this process handed address out of the range, held or not.
int test_address_handed_out(const char *address);
// The socket a server of this process listens on at address:port: the one
// this process holds there, or, for an address the machine shares, one
// that reserve_exact_address got.  -1 (test_net_error() says why), also
// for an address of the range handed out before and no longer held: an
// address serves one server.
int test_server_socket(const char *address, int port);

// A holder is named by its whole command line, which a long build folder
// makes long (the test binary's path, then its --gtest_filter): room for
// that with a wide margin, and a cut beyond it.
constexpr size_t TEST_COMMAND_LINE_SIZE = 1024;
constexpr size_t TEST_HOLDER_SIZE = TEST_COMMAND_LINE_SIZE + 32; // "pid N (...)"

// What holds address:port on this machine, into out: "pid 123 (command
// line)", or "unknown" when no listening or connected socket there belongs
// to a process this one can see.  A socket that is only bound, such as
// another test's reservation, is not listed by the kernel: "unknown".
void describe_address_holder(const char *address, int port, char *out, size_t size);

// For tests: reserve_test_address, or the process ends with the reason on
// standard error, since a test without its addresses cannot run at all.
std::string test_address(int port = TEST_STATUS_PORT);
// The same for reserve_test_block on the status port: the prefix of count
// addresses where nobody listens.
std::string test_block(int count);
