// Record transport: length-prefixed records over a blocking TCP socket.
#include "status_transport.h"

#include "status_records.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
const char *net_errmsg = nullptr;
int net_errno = 0;
}

namespace {

sockaddr_in net_peer_addr;
// "tcp_open: cannot connect to server %s on port %d" with a long host is cut
// to 259 characters so the whole message fits.
char net_connect_msg[260];

// Fills net_peer_addr with the host's IPv4 address; 0 on success, -1 with
// net_errmsg set.  A dotted address is used as it is, without a lookup.
int resolve_peer(const char *host, int port)
{
    std::memset(&net_peer_addr, 0, sizeof net_peer_addr);
    net_peer_addr.sin_family = AF_INET;
    net_peer_addr.sin_port = htons(static_cast<uint16_t>(port));

    in_addr_t numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        net_peer_addr.sin_addr.s_addr = numeric;
        return 0;
    }
    const hostent *entry = gethostbyname(host);
    if (entry == nullptr) {
        net_errmsg = "tcp_open: hostname error\n";
        return -1;
    }
    if (entry->h_length != 4 || entry->h_addrtype != AF_INET) {
        net_errmsg = "tcp_open: funny gethostbyname value";
        return -1;
    }
    // Only the first address is tried.
    std::memcpy(&net_peer_addr.sin_addr, entry->h_addr_list[0], 4);
    return 0;
}

} // namespace

extern "C" {

int read_nbytes(int fd, char *buf, int n)
{
    errno = 0;
    if (n <= 0)
        return 0;
    int have = 0;
    while (have < n) {
        ssize_t got = read(fd, buf + have, static_cast<size_t>(n - have));
        // Only a signal is a reason to read again at once.  EAGAIN means the
        // caller's receive timeout (SO_RCVTIMEO) ran out, or a non-blocking
        // socket has nothing yet: repeating would spin.
        if (got == -1 && errno == EINTR)
            continue;
        if (got <= 0) {
            net_errno = errno;
            return static_cast<int>(got);
        }
        have += static_cast<int>(got);
    }
    return n;
}

int write_nbytes(int fd, const char *buf, int n)
{
    if (n <= 0)
        return 0;
    int done = 0;
    while (done < n) {
        // MSG_NOSIGNAL: a vanished peer gives EPIPE here, not a SIGPIPE that
        // would end the calling program.  EINTR is not repeated on purpose.
        ssize_t put = send(fd, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (put <= 0) {
            net_errno = errno;
            return static_cast<int>(put);
        }
        done += static_cast<int>(put);
    }
    return n;
}

int net_recv(int fd, char *buf, int maxlen)
{
    char field[STATUS_RECORD_FIELD];
    if (read_nbytes(fd, field, STATUS_RECORD_FIELD) <= 0)
        return -1;
    // This reader takes the length as signed 16 bits, unlike the core's:
    // 0x8000 and up are negative, pass the maxlen test and then fail the
    // payload read without consuming it.
    auto len = static_cast<int16_t>(record_field_get(field));
    if (len > maxlen) {
        net_errmsg = "net_recv: record length too large";
        return -2;
    }
    if (len == 0)
        return 0;
    if (read_nbytes(fd, buf, len) != len) {
        net_errmsg = "net_recv: read_nbytes error";
        return -2;
    }
    return len;
}

int net_send(int fd, const char *buf, int len)
{
    // The length field carries 0..32767; anything else would be sent as its
    // low 16 bits followed by the whole payload, and the payload's tail
    // would then be read as further records.
    if (len < 0 || len > STATUS_RECORD_MAX) {
        net_errmsg = "net_send: record length too large";
        return -1;
    }
    char field[STATUS_RECORD_FIELD];
    record_field_put(field, static_cast<unsigned>(len));
    if (write_nbytes(fd, field, STATUS_RECORD_FIELD) != STATUS_RECORD_FIELD) {
        net_errmsg = "net_send: write_nbytes error of length prefix";
        return -1;
    }
    if (write_nbytes(fd, buf, len) != len) {
        net_errmsg = "net_send: write_nbytes error";
        return -1;
    }
    return len;
}

int tcp_open(const char *host, int unused, int port)
{
    (void)unused;
    if (resolve_peer(host, port) != 0)
        return -1;
    // Close-on-exec: a program that starts another must not hand it the
    // connection to the daemon.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        net_errmsg = "tcp_open: cannot open stream socket";
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&net_peer_addr), sizeof net_peer_addr) == 0)
        return fd;
    close(fd);
    std::snprintf(net_connect_msg, sizeof net_connect_msg,
                  "tcp_open: cannot connect to server %s on port %d", host, port);
    net_errmsg = net_connect_msg;
    return -1;
}

void net_close(int fd)
{
    static const char end_record[STATUS_RECORD_FIELD] = {0, 0};
    write_nbytes(fd, end_record, STATUS_RECORD_FIELD);
    close(fd);
}

} // extern "C"
