// A scripted stand-in for the status service.  It listens on one loopback
// address at the status port and plays a script on every connection it
// accepts: records, raw bytes, a drip of one byte at a time, a close or a
// reset at any point.  It keeps every byte the client sent and counts the
// connections, so tests can check the exchange from the other side.
#pragma once

#include "test_net.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct peer_step {
    enum class kind { read_request, await_request, send, drip, trickle, stall, close, reset };
    kind what;
    std::string bytes;
    int pause_ms = 0;
};
using peer_script = std::vector<peer_step>;

// The wire form of one record: 2-byte big-endian length, then the payload.
std::string record(const std::string &payload);
// A record header announcing len bytes, with no payload after it.
std::string length_field(unsigned len);

peer_step read_request();                 // reads one record from the client
// Waits until one whole record from the client has arrived and leaves it
// unread, so a close that follows is abortive (the kernel answers the
// unread bytes with a reset) and the client's send has surely succeeded.
peer_step await_request();
peer_step send_raw(const std::string &bytes);
peer_step send_record(const std::string &payload);
peer_step send_end();                     // the end record
peer_step drip(const std::string &bytes); // one byte per write, pausing between
// One byte every pause_ms, then a stall; gives up when the client closes
// or the peer stops.
peer_step trickle(const std::string &bytes, int pause_ms);
// Holds the connection without a word until the client closes it or the
// peer stops: a daemon that accepted and hung.
peer_step stall();
peer_step close_connection();             // orderly close (FIN)
peer_step reset_connection();             // abortive close (RST)

// The common reply: read the request, send text as one record, end record.
peer_script serve_text(const std::string &text);
// The same with the text split into records of at most size bytes.
peer_script serve_in_records(const std::string &text, size_t size);

class test_peer {
public:
    // Connection i plays scripts[i], the last script repeating for the rest.
    // On an address of its own from the allocator (address()).
    explicit test_peer(std::vector<peer_script> scripts);
    explicit test_peer(peer_script script);
    // On address: one this process reserved and holds (the peer listens on
    // the allocator's socket), or one the machine shares, such as 127.0.0.1
    // or ::1, which it waits for while another holds it.  An address serves
    // one peer: the allocator's addresses are never handed out again.
    test_peer(const char *address, std::vector<peer_script> scripts);
    test_peer(const char *address, peer_script script);
    ~test_peer();
    test_peer(const test_peer &) = delete;
    test_peer &operator=(const test_peer &) = delete;

    // Lets the connection in progress finish (until the client closes), then
    // stops accepting.  received() and connections() are final afterwards.
    void stop();
    // Plays the scripts again from the first connection on, with the count
    // and the bytes received emptied: a new peer on the same address.
    void replay();
    // The same with other scripts.
    void replay(std::vector<peer_script> scripts);
    int connections() const { return accepted_; }
    std::string received();
    const char *address() const { return address_; }

private:
    void listen_on(const char *address);
    void run();
    void play(int fd, const peer_script &script);
    bool read_exact(int fd, char *buf, size_t n);
    bool await_unread(int fd, size_t n);
    bool hold(int fd, int ms);
    void drain(int fd);
    void keep(const char *bytes, size_t n);

    std::vector<peer_script> scripts_;
    char address_[TEST_ADDRESS_SIZE] = "";
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    std::string received_;
    std::thread thread_;
};
