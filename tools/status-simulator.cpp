// ohmsentry-simulator: a stand-in for the monitoring daemon's status service.
// It serves a status report and an event log from files on one address,
// one connection at a time, until SIGINT or SIGTERM.
#include "status_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef OHMSENTRY_SAMPLE_DIR
#define OHMSENTRY_SAMPLE_DIR "deploy/sample"
#endif

namespace {

constexpr int EXIT_USAGE = 64;
// A client that sends nothing for this long is dropped, so that one idle
// connection cannot hold up everybody else.
constexpr int IDLE_TIMEOUT_MS = 10000;
// Longest request accepted; commands are single short words.
constexpr int REQUEST_MAX = 255;

const char usage_text[] =
    "Usage: ohmsentry-simulator [OPTION]...\n"
    "Serve a UPS status report and event log from files, as the monitoring\n"
    "daemon's status service does, until SIGINT or SIGTERM.\n"
    "\n"
    "  -a, --address ADDR     IPv4 address to listen on (default 127.0.0.1)\n"
    "  -p, --port PORT        TCP port (default 7000)\n"
    "  -s, --status FILE      status report (default " OHMSENTRY_SAMPLE_DIR "/status.txt)\n"
    "  -e, --events FILE      event log (default " OHMSENTRY_SAMPLE_DIR "/events.txt)\n"
    "  -r, --record-size N    largest record sent, 1 to 32767 (default 256)\n"
    "  -x, --error TEXT       answer every command with TEXT (e.g. \"ERR ACCESS-DENIED\")\n"
    "  -h, --help             show this help\n"
    "\n"
    "Commands: \"status\" and \"events\"; anything else gets \"Unknown command\".\n"
    "The files are read afresh for every request.\n";

struct settings {
    const char *address = "127.0.0.1";
    int port = STATUS_PORT;
    const char *status_file = OHMSENTRY_SAMPLE_DIR "/status.txt";
    const char *events_file = OHMSENTRY_SAMPLE_DIR "/events.txt";
    int record_size = 256;
    const char *error_reply = nullptr;
};

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

// No SA_RESTART: a signal must wake poll so the loop can end.
void install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// 1 when fd has data, 0 on timeout or a stop request.
int wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (stop_requested)
            return 0;
        int rc = poll(&p, 1, timeout_ms);
        if (rc > 0)
            return 1;
        if (rc == 0 || errno != EINTR)
            return 0;
    }
}

// Reads exactly n bytes, giving up on an idle client or a stop request.
bool read_exactly(int fd, char *buf, int n)
{
    int have = 0;
    while (have < n) {
        if (!wait_readable(fd, IDLE_TIMEOUT_MS))
            return false;
        ssize_t got = read(fd, buf + have, static_cast<size_t>(n - have));
        if (got <= 0 && !(got < 0 && errno == EINTR))
            return false;
        if (got > 0)
            have += static_cast<int>(got);
    }
    return true;
}

// The request's length, -1 when the client is gone, 0 for its end record.
int read_request(int fd, char *request)
{
    unsigned char field[2];
    if (!read_exactly(fd, reinterpret_cast<char *>(field), 2))
        return -1;
    int len = (field[0] << 8) | field[1];
    if (len > REQUEST_MAX)
        return -2;
    if (len > 0 && !read_exactly(fd, request, len))
        return -1;
    request[len] = '\0';
    return len;
}

bool send_text(int fd, const char *text)
{
    return net_send(fd, text, static_cast<int>(std::strlen(text))) >= 0;
}

// Sends text as records of at most max bytes, one record per line where the
// line fits, then the end record.
bool send_reply(int fd, const char *text, size_t len, int max)
{
    size_t pos = 0;
    while (pos < len) {
        const char *newline = static_cast<const char *>(std::memchr(text + pos, '\n', len - pos));
        size_t piece = newline != nullptr ? static_cast<size_t>(newline - (text + pos)) + 1 : len - pos;
        if (piece > static_cast<size_t>(max))
            piece = static_cast<size_t>(max);
        if (net_send(fd, text + pos, static_cast<int>(piece)) < 0)
            return false;
        pos += piece;
    }
    return net_send(fd, "", 0) == 0;
}

bool send_single(int fd, const char *text)
{
    return send_text(fd, text) && net_send(fd, "", 0) == 0;
}

// Reads the whole file into buf (cut to its size); -1 when unreadable.
long read_file(const char *path, char *buf, size_t size)
{
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    size_t got = std::fread(buf, 1, size, f);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? -1 : static_cast<long>(got);
}

bool serve_file(int fd, const char *path, int max)
{
    static char content[65536];
    long len = read_file(path, content, sizeof content);
    if (len < 0)
        return send_single(fd, "ERR DATA-UNAVAILABLE\n");
    return send_reply(fd, content, static_cast<size_t>(len), max);
}

bool answer(int fd, const char *request, const settings &cfg)
{
    if (cfg.error_reply != nullptr)
        return send_single(fd, cfg.error_reply);
    if (std::strcmp(request, "status") == 0)
        return serve_file(fd, cfg.status_file, cfg.record_size);
    if (std::strcmp(request, "events") == 0)
        return serve_file(fd, cfg.events_file, cfg.record_size);
    return send_single(fd, "Unknown command\n");
}

// Answers requests until the client's end record, its departure, an idle
// timeout or a stop request.
void serve_connection(int fd, const settings &cfg)
{
    char request[REQUEST_MAX + 1];
    for (;;) {
        int len = read_request(fd, request);
        if (len == -2)
            send_single(fd, "ERR INVALID-ARGUMENT\n");
        if (len <= 0 || !answer(fd, request, cfg))
            break;
    }
    close(fd);
}

int open_listener(const settings &cfg)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
    if (inet_pton(AF_INET, cfg.address, &addr.sin_addr) != 1) {
        std::fprintf(stderr, "ohmsentry-simulator: not an IPv4 address: %s\n", cfg.address);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        std::perror("ohmsentry-simulator: socket");
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        std::fprintf(stderr, "ohmsentry-simulator: cannot listen on %s port %d: %s\n", cfg.address,
                     cfg.port, std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void serve(int listener, const settings &cfg)
{
    while (!stop_requested) {
        if (!wait_readable(listener, -1))
            continue;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Every record goes out as two small writes; without this, Nagle's
        // algorithm and delayed acknowledgements stall each reply.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve_connection(fd, cfg);
    }
}

// A number within [low, high], or -1.
int parse_number(const char *text, int low, int high)
{
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high)
        return -1;
    return static_cast<int>(value);
}

bool readable(const char *path)
{
    return access(path, R_OK) == 0;
}

// 0 to run, 1 after --help, -1 for a usage error.
int parse_options(int argc, char **argv, settings &cfg)
{
    static const option long_options[] = {
        {"address", required_argument, nullptr, 'a'},
        {"port", required_argument, nullptr, 'p'},
        {"status", required_argument, nullptr, 's'},
        {"events", required_argument, nullptr, 'e'},
        {"record-size", required_argument, nullptr, 'r'},
        {"error", required_argument, nullptr, 'x'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "a:p:s:e:r:x:h", long_options, nullptr)) != -1) {
        switch (c) {
        case 'a': cfg.address = optarg; break;
        case 'p': cfg.port = parse_number(optarg, 1, 65535); break;
        case 's': cfg.status_file = optarg; break;
        case 'e': cfg.events_file = optarg; break;
        case 'r': cfg.record_size = parse_number(optarg, 1, 32767); break;
        case 'x': cfg.error_reply = optarg; break;
        case 'h': return 1;
        default: return -1;
        }
    }
    if (optind < argc || cfg.port < 0 || cfg.record_size < 0)
        return -1;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    settings cfg;
    int parsed = parse_options(argc, argv, cfg);
    if (parsed > 0) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (parsed < 0) {
        std::fputs(usage_text, stderr);
        return EXIT_USAGE;
    }
    const char *inputs[] = {cfg.status_file, cfg.events_file};
    for (const char *path : inputs) {
        if (!readable(path)) {
            std::fprintf(stderr, "ohmsentry-simulator: cannot read %s\n", path);
            return 1;
        }
    }
    install_stop_handlers();
    int listener = open_listener(cfg);
    if (listener < 0)
        return 1;
    serve(listener, cfg);
    close(listener);
    return 0;
}
