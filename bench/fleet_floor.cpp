// The floor of any fleet view: a process that does only the protocol work
// of one request for N hosts at once — connect to every host, send the
// status command, read every record to the end record, all in one poll
// loop — and writes nothing but a header.  No host list, no report
// reading, no page: what a view costs above this is what the view adds.
// Of the status client it takes only the record codec's inline functions.
// Exit status 0 when every host's reply came to its end record, 1 when
// one did not, so a benchmark never times a floor that fetched less.
//   fleet_floor ADDRESS...        (port 7000 on each)
#include "status_records.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int MAX_HOSTS = 512;
constexpr int PORT = 7000;
constexpr int TIMEOUT_MS = 5000;
constexpr char COMMAND[] = "status";

struct host {
    int fd = -1;
    bool sent = false;
    char field[STATUS_RECORD_FIELD];
    int field_have = 0;
    int body_left = 0;
    bool ended = false; // the end record came
};

host hosts[MAX_HOSTS];

int open_host(const char *address)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(PORT);
    if (inet_pton(AF_INET, address, &sa.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what has arrived; false once the end record came or the host failed.
bool read_records(host &h)
{
    char buf[16384];
    ssize_t n = recv(h.fd, buf, sizeof buf, 0);
    if (n <= 0)
        return n < 0 && errno == EAGAIN;
    for (ssize_t i = 0; i < n;) {
        if (h.body_left > 0) {
            ssize_t take = n - i < h.body_left ? n - i : h.body_left;
            h.body_left -= static_cast<int>(take);
            i += take;
            continue;
        }
        h.field[h.field_have++] = buf[i++];
        if (h.field_have == STATUS_RECORD_FIELD) {
            h.field_have = 0;
            h.body_left = static_cast<int>(record_field_get(h.field));
            if (h.body_left == 0) {
                h.ended = true;
                return false;
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int count = argc - 1 < MAX_HOSTS ? argc - 1 : MAX_HOSTS;
    pollfd fds[MAX_HOSTS];
    for (int i = 0; i < count; ++i) {
        hosts[i].fd = open_host(argv[i + 1]);
        fds[i] = {hosts[i].fd, POLLOUT, 0};
    }
    char request[STATUS_RECORD_FIELD + sizeof COMMAND - 1];
    record_field_put(request, sizeof COMMAND - 1);
    std::memcpy(request + STATUS_RECORD_FIELD, COMMAND, sizeof COMMAND - 1);
    for (int open = count; open > 0;) {
        if (poll(fds, static_cast<nfds_t>(count), TIMEOUT_MS) <= 0)
            break;
        open = 0;
        for (int i = 0; i < count; ++i) {
            host &h = hosts[i];
            if (fds[i].fd < 0)
                continue;
            bool going = true;
            if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP) && !h.sent) {
                going = send(h.fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request;
                h.sent = true;
                fds[i].events = POLLIN;
            } else if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                going = read_records(h);
            }
            if (!going) {
                close(h.fd);
                fds[i].fd = -1;
            } else {
                ++open;
            }
        }
    }
    std::fputs("Content-type: text/plain\n\n", stdout);
    for (int i = 0; i < count; ++i)
        if (!hosts[i].ended)
            return 1;
    return 0;
}
