/*
 * Plays scripted exchanges to a client over real TCP, from one background thread that serves one
 * connection at a time. The constructor opens the listening socket and the wake pipe before it
 * starts run(), which accepts and passes each connection to play(); play() works through the steps
 * and closes the descriptor on every way out. Bytes from the client go through keep() under lock_,
 * so received() may be called while the thread runs. stop() writes one byte to the pipe and joins
 * the thread; replay() takes that byte out again before it starts a new one.
 */
#include "test_peer.h"

#include "status_core.h"
#include "status_records.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr int PEER_PORT = TEST_STATUS_PORT;
// A client that neither sends nor closes within this time is a test fault;
// the peer gives up on it rather than hang the suite.
constexpr int STALL_MS = 5000;

// A send may take only part of the bytes, so the loop carries on from where it ended. MSG_NOSIGNAL
// matters: without it, writing to a client that has gone would raise SIGPIPE and end the whole
// test program. A failed send just returns, and the script goes on with its next step.
void send_all(int fd, const char *bytes, size_t n)
{
    while (n > 0) {
        ssize_t put = send(fd, bytes, n, MSG_NOSIGNAL);
        if (put <= 0)
            return;
        bytes += put;
        n -= static_cast<size_t>(put);
    }
}

} // namespace

std::string length_field(unsigned len)
{
    char field[STATUS_RECORD_FIELD];
    record_field_put(field, len);
    return std::string(field, sizeof field);
}

// "OK\n" becomes five bytes, 00 03 and the text; an empty payload becomes 00 00, the end record.
// The payload must not pass 65535 bytes, the most a 2-byte length can announce.
std::string record(const std::string &payload)
{
    return length_field(static_cast<unsigned>(payload.size())) + payload;
}

peer_step read_request() { return {peer_step::kind::read_request, {}}; }
peer_step await_request() { return {peer_step::kind::await_request, {}}; }
peer_step send_raw(const std::string &bytes) { return {peer_step::kind::send, bytes}; }
peer_step send_record(const std::string &payload) { return send_raw(record(payload)); }
peer_step send_end() { return send_raw(record("")); }
peer_step drip(const std::string &bytes) { return {peer_step::kind::drip, bytes}; }
peer_step trickle(const std::string &bytes, int pause_ms)
{
    return {peer_step::kind::trickle, bytes, pause_ms};
}
peer_step stall() { return {peer_step::kind::stall, {}}; }
peer_step close_connection() { return {peer_step::kind::close, {}}; }
peer_step reset_connection() { return {peer_step::kind::reset, {}}; }

peer_script serve_text(const std::string &text)
{
    return {read_request(), send_record(text), send_end()};
}

// Ten bytes with size 4 give records of 4, 4 and 2 bytes, then the end record; an empty text gives
// the end record alone. size must be above 0, or the position would never move on.
peer_script serve_in_records(const std::string &text, size_t size)
{
    peer_script script{read_request()};
    for (size_t pos = 0; pos < text.size(); pos += size)
        script.push_back(send_record(text.substr(pos, size)));
    script.push_back(send_end());
    return script;
}

// A temporary string behind c_str() lives until the delegated constructor returns, and listen_on()
// copies the text into address_ by then.
test_peer::test_peer(std::vector<peer_script> scripts)
    : test_peer(test_address(PEER_PORT).c_str(), std::move(scripts))
{
}

test_peer::test_peer(peer_script script) : test_peer(std::vector<peer_script>{std::move(script)}) {}

test_peer::test_peer(const char *address, peer_script script)
    : test_peer(address, std::vector<peer_script>{std::move(script)})
{
}

test_peer::test_peer(const char *address, std::vector<peer_script> scripts)
    : scripts_(std::move(scripts))
{
    listen_on(address);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        ADD_FAILURE() << "test peer: pipe: " << strerror(errno);
    // Started last, since run() picks up the listening socket and the pipe as it begins. The
    // socket already listens, so a client may connect as soon as the constructor returns; the
    // kernel queues it until the thread accepts.
    thread_ = std::thread([this] { run(); });
}

void test_peer::listen_on(const char *address)
{
    std::snprintf(address_, sizeof address_, "%s", address);
    listen_fd_ = test_server_socket(address, PEER_PORT);
    if (listen_fd_ < 0)
        ADD_FAILURE() << "test peer cannot listen on " << address << ": " << test_net_error();
    else if (listen(listen_fd_, 16) != 0)
        ADD_FAILURE() << "test peer cannot listen on " << address << ": " << strerror(errno);
}

test_peer::~test_peer()
{
    // The thread must be joined before the descriptors are closed, because run() and hold() poll
    // them.
    stop();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

void test_peer::stop()
{
    // Makes a second stop() do nothing, so at most one byte waits in the pipe. replay() counts on
    // that when it takes out a single byte.
    if (!thread_.joinable())
        return;
    char byte = 1;
    if (write(wake_[1], &byte, 1) != 1)
        ADD_FAILURE() << "test peer: cannot wake";
    thread_.join();
}

void test_peer::replay(std::vector<peer_script> scripts)
{
    // The thread reads scripts_ without a lock, so it has to be joined before they are replaced.
    stop();
    scripts_ = std::move(scripts);
    replay();
}

void test_peer::replay()
{
    stop();
    // The stop request is still in the pipe, where run() only looked at it.
    char byte = 0;
    // Left in the pipe, the byte would end the new thread as soon as no connection was pending,
    // and would cut short every hold().
    if (read(wake_[0], &byte, 1) != 1)
        ADD_FAILURE() << "test peer: stop request lost";
    accepted_ = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        received_.clear();
    }
    thread_ = std::thread([this] { run(); });
}

std::string test_peer::received()
{
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
}

void test_peer::keep(const char *bytes, size_t n)
{
    std::lock_guard<std::mutex> hold(lock_);
    received_.append(bytes, n);
}

void test_peer::run()
{
    pollfd watch[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        if (poll(watch, 2, -1) < 0 && errno != EINTR)
            return;
        // A pending connection is served before the stop request counts, so
        // a client that already connected is never left unanswered.
        if (watch[0].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Counted before the script plays, so connections() includes the one being served.
                int index = accepted_++;
                // With three scripts, connections 0, 1 and 2 play their own and connection 5 plays
                // script 2. There must be at least one script, since size() - 1 wraps around for
                // an empty list.
                size_t pick = std::min(static_cast<size_t>(index), scripts_.size() - 1);
                play(fd, scripts_[pick]);
            }
            continue;
        }
        if (watch[1].revents & POLLIN)
            return;
    }
}

// Reads n bytes however they are split up on the way. STALL_MS limits each wait, not the whole
// read, and bytes that arrived before a failure have already been kept.
bool test_peer::read_exact(int fd, char *buf, size_t n)
{
    size_t have = 0;
    while (have < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, STALL_MS) <= 0)
            return false;
        ssize_t got = read(fd, buf + have, n - have);
        if (got <= 0)
            return false;
        keep(buf + have, static_cast<size_t>(got));
        have += static_cast<size_t>(got);
    }
    return true;
}

// Waits until at least n bytes sit unread in fd's receive queue.
bool test_peer::await_unread(int fd, size_t n)
{
    for (int waited = 0; waited < STALL_MS; ++waited) {
        int unread = 0;
        // poll() would report the first byte already; FIONREAD gives the number waiting, which is
        // what must reach n. With 1 ms between looks, the wait ends after roughly STALL_MS.
        if (ioctl(fd, FIONREAD, &unread) != 0)
            return false;
        if (static_cast<size_t>(unread) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Keeps what the client sends until it closes (its end record, normally).
void test_peer::drain(int fd)
{
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, STALL_MS) <= 0)
            return;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0)
            return;
        keep(buf, static_cast<size_t>(got));
    }
}

// Waits ms (forever for -1) while keeping what the client sends; false once
// the client has closed or the peer is told to stop.  The stop request is
// only looked at, not taken, so the accept loop sees it too.
bool test_peer::hold(int fd, int ms)
{
    long long until = status_clock_ms() + ms;
    for (;;) {
        int wait = -1;
        if (ms >= 0) {
            // Worked out afresh on every round, so that data from the client does not stretch the
            // pause: bytes arriving 15 ms into a 20 ms hold leave 5 ms to wait.
            long long left = until - status_clock_ms();
            if (left <= 0)
                return true;
            wait = static_cast<int>(left);
        }
        pollfd watch[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(watch, 2, wait) < 0 && errno != EINTR)
            return false;
        if (watch[1].revents & POLLIN)
            return false;
        // A hangup or an error goes through read() as well, which then returns 0 or -1 and ends
        // the hold.
        if (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0)
                return false;
            keep(buf, static_cast<size_t>(got));
        }
    }
}

void test_peer::play(int fd, const peer_script &script)
{
    int on = 1;
    // Otherwise the kernel could gather the single bytes of a drip or trickle into larger segments
    // while earlier ones are unacknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (const peer_step &step : script) {
        switch (step.what) {
        case peer_step::kind::read_request: {
            char field[STATUS_RECORD_FIELD];
            // This break leaves the switch, not the script: after a failed read the next step is
            // still played.
            if (!read_exact(fd, field, sizeof field))
                break;
            std::string payload(record_field_get(field), '\0');
            read_exact(fd, payload.data(), payload.size());
            break;
        }
        case peer_step::kind::await_request: {
            char field[STATUS_RECORD_FIELD];
            // The length field is peeked at, so it stays in the queue and counts in the wait that
            // follows: for "status" that is 2 + 6 = 8 bytes.
            if (!await_unread(fd, sizeof field) || recv(fd, field, sizeof field, MSG_PEEK) != STATUS_RECORD_FIELD)
                break;
            await_unread(fd, sizeof field + record_field_get(field));
            break;
        }
        case peer_step::kind::send:
            send_all(fd, step.bytes.data(), step.bytes.size());
            break;
        case peer_step::kind::drip:
            for (char c : step.bytes) {
                send_all(fd, &c, 1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            break;
        case peer_step::kind::trickle:
            for (char c : step.bytes) {
                send_all(fd, &c, 1);
                // Leaves the byte loop only. The hold(fd, -1) after it returns at once, since a
                // closed connection and an untaken stop request both stay visible.
                if (!hold(fd, step.pause_ms))
                    break;
            }
            hold(fd, -1);
            close(fd);
            return;
        case peer_step::kind::stall:
            hold(fd, -1);
            close(fd);
            return;
        case peer_step::kind::close:
            close(fd);
            return;
        case peer_step::kind::reset: {
            // Lingering switched on with a time of zero makes close() drop the connection with a
            // reset instead of an orderly end.
            linger abort_now{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
            close(fd);
            return;
        }
        }
    }
    // A script that ends without closing leaves the first close to the client, so its last bytes,
    // the end record included, still reach received().
    drain(fd);
    close(fd);
}
