// ohmsentry-simulator: a stand-in for the monitoring daemon's status service.
// One process listens on any number of addresses, each playing a scenario
// (a normal report, a UPS on battery, a daemon that never answers, ...), and
// serves all their clients at once until SIGINT or SIGTERM.
//
// Clients are served from one poll loop, not a thread each: the scenarios
// that misbehave are timers (a byte a second, a deadline per connection),
// which one loop with one clock handles without locks, and a few hundred
// listeners with their clients cost one pollfd each instead of a stack each.
#include "status_core.h"
#include "status_records.h"
#include "text_helpers.h"
#include "status_transport.h"
#include "tool_options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char PROGRAM[] = "ohmsentry-simulator";

// Enough for a listener on every address of a /22 and then some.
constexpr int MAX_LISTENERS = 1024;
constexpr int MAX_CONNECTIONS = 4096;
// Longest request accepted; commands are single short words.
constexpr int REQUEST_MAX = 255;
// Longest file served; a report is about 1.5 KiB.
constexpr size_t FILE_MAX = 65536;
constexpr long long DRIP_INTERVAL_MS = 1000;
constexpr double DEFAULT_TIMEOUT_S = 10.0;
constexpr char DEFAULT_ERROR_REPLY[] = "ERR ACCESS-DENIED";
// Room for a sample directory and a scenario file name.
constexpr size_t SAMPLE_PATH_SIZE = 4096;
// Phases of one cycle scenario, and the event lines it keeps: the newest,
// as the daemon keeps a window of its log.
constexpr int CYCLE_PHASES_MAX = 16;
constexpr int CYCLE_LINES_MAX = 100;

const char usage_text[] =
    "Usage: ohmsentry-simulator [OPTION]...\n"
    "Serve UPS status reports and event logs from files, as the monitoring\n"
    "daemon's status service does, on one or more addresses at once, each with\n"
    "its own scenario, until SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  -a, --address ADDR[,SCENARIO]\n"
    "                         listen on ADDR (IPv4 or IPv6) and play SCENARIO\n"
    "                         there; repeat for more addresses (default\n"
    "                         127.0.0.1, scenario online, or error with -x)\n"
    "  -p, --port PORT        TCP port of every address (default 7000)\n"
    "  -s, --status FILE      status report of the online scenario\n"
    "                         (default SAMPLES/status.txt)\n"
    "  -e, --events FILE      event log of every scenario\n"
    "                         (default SAMPLES/events.txt)\n"
    "  -d, --samples DIR      directory of the sample files, SAMPLES above\n"
    "                         (default " OHMSENTRY_SAMPLES_DIR ")\n"
    "  -r, --record-size N    largest record sent, 1 to 32767 (default 256)\n"
    "  -x, --error TEXT       answer every command with TEXT (e.g. \"ERR\n"
    "                         ACCESS-DENIED\") on the addresses given without a\n"
    "                         scenario\n"
    "  -t, --timeout SECONDS  drop a client that has not sent a whole request\n"
    "                         within SECONDS of connecting or of its last reply,\n"
    "                         or that takes no reply data for SECONDS (default\n"
    "                         10, 0.1 to 86400)\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Scenarios:\n"
    "  online                 the status report of -s (STATUS ONLINE in the\n"
    "                         sample)\n"
    "  onbatt                 SAMPLES/onbatt.txt: running on battery\n"
    "  lowbatt                SAMPLES/lowbatt.txt: on battery, charge low\n"
    "  commlost               SAMPLES/commlost.txt: the daemon has lost its UPS\n"
    "  error[:TEXT]           TEXT (default the text of -x, else \"ERR\n"
    "                         ACCESS-DENIED\") as the answer to every command\n"
    "  silent                 accept connections and read requests, never\n"
    "                         answer; the connection is dropped after the\n"
    "                         timeout\n"
    "  slow                   the online scenario, one byte per second\n"
    "  cycle:PHASE=SECONDS,...\n"
    "                         the reports of the PHASEs (online, onbatt,\n"
    "                         lowbatt, commlost) in turn, each for its SECONDS\n"
    "                         (0.1 to 86400), over and over; the event log gains\n"
    "                         a line, stamped with the time, at every change,\n"
    "                         as the daemon's does; a PHASE alone needs no\n"
    "                         SECONDS and stays\n"
    "  FILE                   a SCENARIO holding a '/' is a status report file\n"
    "\n"
    "A report from SAMPLES carries the time it is served at in its DATE; a\n"
    "file given with -s or as a SCENARIO goes out as written.\n"
    "\n"
    "Commands: \"status\" (the report) and \"events\" (the event log); anything\n"
    "else gets \"Unknown command\".  Replies go out one record per line, cut to\n"
    "the record size, then the end record.  The files are read afresh for every\n"
    "request; one that cannot be read gets \"ERR DATA-UNAVAILABLE\".  Clients of\n"
    "every address are served at the same time.\n"
    "\n"
    "Examples:\n"
    "  ohmsentry-simulator\n"
    "      the sample report on 127.0.0.1 port 7000\n"
    "  ohmsentry-simulator -a 127.0.0.2,onbatt -a 127.0.0.3,silent -a ::1\n"
    "      a UPS on battery, a daemon that hangs and the sample on IPv6\n"
    "  ohmsentry-simulator -a 127.0.0.2,cycle:online=150,onbatt=60,lowbatt=30\n"
    "      an outage every four minutes: on battery, low battery, on line\n"
    "\n"
    "Exit status:\n"
    "  0   stopped by SIGINT or SIGTERM\n"
    "  1   a file cannot be read or an address cannot be listened on\n"
    "  64  usage error\n";

enum class scenario_kind { report, error, silent, slow, cycle };

// The named scenarios; those with a sample file serve it as the report.
struct scenario_name {
    const char *name;
    scenario_kind kind;
    const char *sample;
};
const scenario_name scenario_names[] = {
    {"online", scenario_kind::report, nullptr},
    {"onbatt", scenario_kind::report, "onbatt.txt"},
    {"lowbatt", scenario_kind::report, "lowbatt.txt"},
    {"commlost", scenario_kind::report, "commlost.txt"},
    {"error", scenario_kind::error, nullptr},
    {"silent", scenario_kind::silent, nullptr},
    {"slow", scenario_kind::report, nullptr},
};

// A cycle scenario: phases that follow each other on the monotonic clock
// from the simulator's start, and the event lines their changes wrote.
struct cycle_phase {
    const scenario_name *scenario;
    const char *status_file;
    long long ms;
};
struct cycle_state {
    cycle_phase phases[CYCLE_PHASES_MAX];
    int count;
    long long period_ms;
    long long started_ms;   // monotonic, at the start
    time_t started_wall;    // the wall clock then, for the lines' stamps
    int next_phase;         // the phase that begins at next_change_ms
    long long next_change_ms;
    std::string lines;      // the event lines written so far, newest last
    int line_count;
};

struct listener {
    char address[INET6_ADDRSTRLEN]; // as given, checked to fit
    const char *scenario;           // as given after the comma, or null
    scenario_kind kind;
    bool drip;                      // one byte a second
    const char *status_file;
    const char *error_text;
    cycle_state *cycle;             // the cycle scenario's state, or null
    int fd;
};

struct connection {
    int fd;
    const listener *origin;
    char request[STATUS_RECORD_FIELD + REQUEST_MAX]; // length field and payload
    int have;                               // bytes of the request read so far
    std::string reply;                      // records not yet sent
    size_t sent;
    bool close_after;                       // close once the reply is out
    long long deadline;                     // ms: dropped when reached
    long long next_byte;                    // ms: when a drip may write again
};

struct settings {
    int port = STATUS_PORT;
    const char *sample_dir = OHMSENTRY_SAMPLES_DIR;
    const char *status_file = nullptr; // default from the sample dir
    const char *events_file = nullptr;
    int record_size = 256;
    const char *error_reply = nullptr;
    long long timeout_ms = static_cast<long long>(DEFAULT_TIMEOUT_S * 1000);
};

settings cfg;
listener listeners[MAX_LISTENERS];
cycle_state cycles[MAX_LISTENERS];
int cycle_count = 0;
int listener_count = 0;
connection connections[MAX_CONNECTIONS];
int connection_count = 0;
int connection_cap = MAX_CONNECTIONS;
// Paths in the sample directory: one per scenario, then the default report
// and event log.
char sample_paths[std::size(scenario_names) + 2][SAMPLE_PATH_SIZE];

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

// --- Replies -----------------------------------------------------------

void append_record(std::string &out, const char *text, size_t len)
{
    char field[STATUS_RECORD_FIELD];
    record_field_put(field, static_cast<unsigned>(len));
    out.append(field, sizeof field);
    out.append(text, len);
}

// text as records of at most max bytes, one record per line where the line
// fits, then the end record.
void append_reply(std::string &out, const char *text, size_t len, size_t max)
{
    size_t pos = 0;
    while (pos < len) {
        const char *newline = static_cast<const char *>(std::memchr(text + pos, '\n', len - pos));
        size_t end = newline != nullptr ? static_cast<size_t>(newline - text) + 1 : len;
        size_t piece = end - pos;
        if (piece > max)
            piece = max;
        append_record(out, text + pos, piece);
        pos += piece;
    }
    append_record(out, "", 0);
}

void append_single(std::string &out, const char *text)
{
    append_reply(out, text, std::strlen(text), static_cast<size_t>(cfg.record_size));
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

void append_file(std::string &out, const char *path)
{
    static char content[FILE_MAX];
    long len = read_file(path, content, sizeof content);
    if (len < 0)
        append_single(out, "ERR DATA-UNAVAILABLE\n");
    else
        append_reply(out, content, static_cast<size_t>(len), static_cast<size_t>(cfg.record_size));
}

// "2026-11-03 14:22:07 +0100" of wall in local time, as the daemon stamps
// its reports and log lines; empty when it has no local time.
void write_stamp(char *stamp, size_t size, time_t wall)
{
    tm local{};
    if (localtime_r(&wall, &local) == nullptr || std::strftime(stamp, size, "%Y-%m-%d %H:%M:%S %z", &local) == 0)
        stamp[0] = '\0';
}

// A report of the sample directory, not one named on the command line.
bool is_sample(const char *path)
{
    for (const char *sample : sample_paths)
        if (path == sample)
            return true;
    return false;
}

// report with the value of its DATE line made now: a sample stands for a
// report the daemon has just written.
std::string stamped_now(std::string report)
{
    size_t line = report.starts_with("DATE ") ? 0 : report.find("\nDATE ");
    if (line == std::string::npos)
        return report;
    line += report[line] == '\n' ? 1 : 0;
    size_t end = report.find('\n', line);
    end = end == std::string::npos ? report.size() : end;
    size_t colon = report.find(':', line);
    if (colon >= end)
        return report;
    char stamp[64];
    write_stamp(stamp, sizeof stamp, std::time(nullptr));
    report.replace(colon, end - colon, std::string(": ") + stamp);
    return report;
}

// The status report in path: a sample carries the time it is served at
// in DATE, so that it never looks stale; a file named on the command line
// goes out as written (a scenario can fix its DATE there).
void append_report(std::string &out, const char *path)
{
    static char content[FILE_MAX];
    long len = is_sample(path) ? read_file(path, content, sizeof content) : -1;
    if (len < 0) {
        append_file(out, path);
        return;
    }
    std::string report = stamped_now(std::string(content, static_cast<size_t>(len)));
    append_reply(out, report.data(), report.size(), static_cast<size_t>(cfg.record_size));
}

// --- Cycles ------------------------------------------------------------

// The event lines a change from one phase's status to the next writes, as
// the daemon would: none when nothing the log speaks of changed.
void change_lines(std::string_view from, std::string_view to, const char *lines[2])
{
    lines[0] = lines[1] = nullptr;
    bool on_battery_before = from == "onbatt" || from == "lowbatt";
    if (to == "online")
        lines[0] = from == "commlost" ? "Communications with UPS restored"
                   : on_battery_before ? "Mains returned: running on line power" : nullptr;
    else if (to == "commlost")
        lines[0] = "Communications with UPS lost";
    else if (!on_battery_before)
        lines[0] = "Power failure: running on battery";
    if (to == "lowbatt" && from != "lowbatt")
        lines[lines[0] != nullptr ? 1 : 0] = "Battery low: shutdown imminent";
}

void add_cycle_line(cycle_state &c, long long at_ms, const char *text)
{
    time_t wall = c.started_wall + static_cast<time_t>((at_ms - c.started_ms) / 1000);
    char stamp[64];
    write_stamp(stamp, sizeof stamp, wall);
    c.lines.append(stamp).append("  ").append(text).append("\n");
    if (++c.line_count > CYCLE_LINES_MAX) {
        c.lines.erase(0, c.lines.find('\n') + 1);
        --c.line_count;
    }
}

// Writes the lines of every change up to now.  Far behind (nobody asked for
// hours), whole periods are skipped: only the newest lines are kept anyway.
void advance_cycle(cycle_state &c, long long now)
{
    long long behind = now - c.next_change_ms;
    if (c.count > 1 && behind > c.period_ms * CYCLE_LINES_MAX)
        c.next_change_ms += (behind / c.period_ms - CYCLE_LINES_MAX) * c.period_ms;
    while (c.next_change_ms <= now) {
        int index = c.next_phase;
        // Before the first phase the log is the sample's, which ends on line power.
        const char *from = c.next_change_ms == c.started_ms
                               ? "online"
                               : c.phases[(index + c.count - 1) % c.count].scenario->name;
        const char *lines[2];
        change_lines(from, c.phases[index].scenario->name, lines);
        for (const char *line : lines)
            if (line != nullptr)
                add_cycle_line(c, c.next_change_ms, line);
        if (c.count == 1) {
            c.next_change_ms = LLONG_MAX; // a phase alone stays
            return;
        }
        c.next_change_ms += c.phases[index].ms;
        c.next_phase = (index + 1) % c.count;
    }
}

const cycle_phase &current_phase(const cycle_state &c, long long now)
{
    if (c.count == 1)
        return c.phases[0];
    long long offset = (now - c.started_ms) % c.period_ms;
    int i = 0;
    while (offset >= c.phases[i].ms) {
        offset -= c.phases[i].ms;
        ++i;
    }
    return c.phases[i];
}

// The sample event log followed by the lines the cycle wrote.
void append_cycle_events(std::string &out, cycle_state &c)
{
    static char content[FILE_MAX];
    long len = read_file(cfg.events_file, content, sizeof content);
    if (len < 0) {
        append_single(out, "ERR DATA-UNAVAILABLE\n");
        return;
    }
    advance_cycle(c, status_clock_ms());
    std::string text(content, static_cast<size_t>(len));
    if (!text.empty() && text.back() != '\n')
        text.push_back('\n');
    text += c.lines;
    append_reply(out, text.data(), text.size(), static_cast<size_t>(cfg.record_size));
}

// Queues the answer to one request; a silent listener answers nothing.
void answer(connection &c, std::string_view command)
{
    const listener &l = *c.origin;
    switch (l.kind) {
    case scenario_kind::silent:
        return;
    case scenario_kind::error:
        append_single(c.reply, l.error_text);
        return;
    default:
        break;
    }
    if (command == "status")
        append_report(c.reply, l.cycle != nullptr ? current_phase(*l.cycle, status_clock_ms()).status_file
                                                  : l.status_file);
    else if (command == "events" && l.cycle != nullptr)
        append_cycle_events(c.reply, *l.cycle);
    else if (command == "events")
        append_file(c.reply, cfg.events_file);
    else
        append_single(c.reply, "Unknown command\n");
}

// --- Connections -------------------------------------------------------

void drop(connection &c)
{
    close(c.fd);
    c.fd = -1;
}

// Waiting for the next request: the client has the timeout to send it.
void await_request(connection &c, long long now)
{
    c.have = 0;
    c.reply.clear();
    c.sent = 0;
    c.deadline = now + cfg.timeout_ms;
}

// A whole request is in: queue its answer, or note the end of the
// conversation.
void take_request(connection &c, int len, long long now)
{
    if (len == 0) {
        drop(c); // the client's end record
        return;
    }
    answer(c, std::string_view(c.request + STATUS_RECORD_FIELD, static_cast<size_t>(len)));
    if (c.reply.empty()) {
        c.have = 0; // silent: read on, the deadline stands
        return;
    }
    c.deadline = now + cfg.timeout_ms;
    c.next_byte = now;
}

// Reads what the current request still lacks, and no more, so that a
// client's next request stays in the socket until this one is answered.
void read_request(connection &c, long long now)
{
    int need = STATUS_RECORD_FIELD;
    if (c.have >= STATUS_RECORD_FIELD)
        need += static_cast<int>(record_field_get(c.request));
    ssize_t got = read(c.fd, c.request + c.have, static_cast<size_t>(need - c.have));
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(c);
        return;
    }
    if (got < 0)
        return;
    c.have += static_cast<int>(got);
    if (c.have < STATUS_RECORD_FIELD)
        return;
    auto len = static_cast<int>(record_field_get(c.request));
    if (len > REQUEST_MAX) {
        append_single(c.reply, "ERR INVALID-ARGUMENT\n");
        c.close_after = true;
        c.deadline = now + cfg.timeout_ms;
        c.next_byte = now;
        return;
    }
    if (c.have == STATUS_RECORD_FIELD + len)
        take_request(c, len, now);
}

void write_reply(connection &c, long long now)
{
    size_t left = c.reply.size() - c.sent;
    size_t chunk = c.origin->drip ? 1 : left;
    ssize_t put = send(c.fd, c.reply.data() + c.sent, chunk, MSG_NOSIGNAL);
    if (put < 0) {
        if (errno != EAGAIN && errno != EINTR)
            drop(c);
        return;
    }
    c.sent += static_cast<size_t>(put);
    c.next_byte = now + DRIP_INTERVAL_MS;
    c.deadline = (c.origin->drip ? c.next_byte : now) + cfg.timeout_ms;
    if (c.sent < c.reply.size())
        return;
    if (c.close_after)
        drop(c);
    else
        await_request(c, now);
}

bool dripping_later(const connection &c, long long now)
{
    return c.origin->drip && c.next_byte > now;
}

void add_connection(int fd, const listener &l, long long now)
{
    // Every record goes out as its own small write; without this, Nagle's
    // algorithm and delayed acknowledgements stall each reply.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection &c = connections[connection_count++];
    c.fd = fd;
    c.origin = &l;
    c.close_after = false;
    c.next_byte = now;
    await_request(c, now);
}

void accept_clients(const listener &l, long long now)
{
    while (connection_count < connection_cap) {
        int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        add_connection(fd, l, now);
    }
}

// Drops the connections past their deadline and closes the gaps that
// dropped connections leave, keeping the table dense.
void sweep_connections(long long now)
{
    int kept = 0;
    for (int i = 0; i < connection_count; ++i) {
        connection &c = connections[i];
        if (c.fd >= 0 && now >= c.deadline)
            drop(c);
        if (c.fd < 0)
            continue;
        if (kept != i)
            std::swap(connections[kept], c);
        ++kept;
    }
    for (int i = kept; i < connection_count; ++i)
        connections[i].reply = std::string();
    connection_count = kept;
}

// Milliseconds until the next deadline or drip, -1 when nothing waits.
long long next_wakeup(long long now)
{
    long long soonest = -1;
    for (int i = 0; i < connection_count; ++i) {
        const connection &c = connections[i];
        long long at = c.deadline;
        if (!c.reply.empty() && dripping_later(c, now) && c.next_byte < at)
            at = c.next_byte;
        if (soonest < 0 || at < soonest)
            soonest = at;
    }
    return soonest < 0 ? -1 : (soonest > now ? soonest - now : 0);
}

// --- The loop ----------------------------------------------------------

pollfd poll_set[MAX_LISTENERS + MAX_CONNECTIONS];

// Listeners first, then the connections in table order; a listener sits
// out (fd -1) while the table is full, leaving new clients in its backlog.
int build_poll_set(long long now)
{
    bool full = connection_count >= connection_cap;
    for (int i = 0; i < listener_count; ++i)
        poll_set[i] = {full ? -1 : listeners[i].fd, POLLIN, 0};
    for (int i = 0; i < connection_count; ++i) {
        const connection &c = connections[i];
        short events = POLLIN;
        if (!c.reply.empty())
            events = dripping_later(c, now) ? short{0} : short{POLLOUT};
        poll_set[listener_count + i] = {c.fd, events, 0};
    }
    return listener_count + connection_count;
}

void serve_ready(int polled)
{
    long long now = status_clock_ms();
    for (int i = listener_count; i < polled; ++i) {
        connection &c = connections[i - listener_count];
        short ready = poll_set[i].revents;
        if ((ready & POLLNVAL) || ((ready & (POLLERR | POLLHUP)) && !(ready & (POLLIN | POLLOUT))))
            drop(c);
        else if (ready & POLLOUT)
            write_reply(c, now);
        else if (ready & POLLIN)
            read_request(c, now);
    }
    for (int i = 0; i < listener_count; ++i)
        if (poll_set[i].revents & POLLIN)
            accept_clients(listeners[i], now);
    sweep_connections(now);
}

void serve(const sigset_t &wait_mask)
{
    while (!stop_requested) {
        long long now = status_clock_ms();
        int polled = build_poll_set(now);
        long long wait = next_wakeup(now);
        timespec ts{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
        int rc = ppoll(poll_set, static_cast<nfds_t>(polled), wait < 0 ? nullptr : &ts, &wait_mask);
        if (rc < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", PROGRAM, std::strerror(errno));
            return;
        }
        if (rc < 0)
            continue;
        serve_ready(polled);
    }
}

void close_all()
{
    for (int i = 0; i < connection_count; ++i)
        close(connections[i].fd);
    for (int i = 0; i < listener_count; ++i)
        if (listeners[i].fd >= 0)
            close(listeners[i].fd);
}

// --- Start-up ----------------------------------------------------------

bool open_listener(listener &l)
{
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    auto port = htons(static_cast<uint16_t>(cfg.port));
    if (inet_pton(AF_INET, l.address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        addr_len = sizeof *v4;
    } else {
        inet_pton(AF_INET6, l.address, &v6->sin6_addr); // checked when parsed
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        addr_len = sizeof *v6;
    }
    l.fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (l.fd < 0) {
        std::fprintf(stderr, "%s: socket: %s\n", PROGRAM, std::strerror(errno));
        return false;
    }
    int on = 1;
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (addr.ss_family == AF_INET6)
        setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(l.fd, reinterpret_cast<sockaddr *>(&addr), addr_len) != 0 || listen(l.fd, SOMAXCONN) != 0) {
        std::fprintf(stderr, "%s: cannot listen on %s port %d: %s\n", PROGRAM, l.address, cfg.port,
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Room for every listener and as many clients as the table holds, as far
// as the hard limit allows; the table shrinks to what is left.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t wanted = static_cast<rlim_t>(listener_count + MAX_CONNECTIONS + 16);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    long room = static_cast<long>(limit.rlim_cur) - listener_count - 16;
    connection_cap = room < MAX_CONNECTIONS ? (room > 1 ? static_cast<int>(room) : 1) : MAX_CONNECTIONS;
}

// DIR/NAME in slot, built on first use so that every listener of a
// scenario shares one path; null (and a message) when it does not fit.
const char *sample_path(size_t slot, const char *name)
{
    char *path = sample_paths[slot];
    if (path[0] != '\0')
        return path;
    int n = std::snprintf(path, SAMPLE_PATH_SIZE, "%s/%s", cfg.sample_dir, name);
    if (n >= 0 && static_cast<size_t>(n) < SAMPLE_PATH_SIZE)
        return path;
    path[0] = '\0';
    std::fprintf(stderr, "%s: sample directory name too long: %s\n", PROGRAM, cfg.sample_dir);
    return nullptr;
}

const scenario_name *find_scenario(std::string_view name)
{
    for (const scenario_name &s : scenario_names)
        if (name == s.name)
            return &s;
    return nullptr;
}

// Seconds as milliseconds, -1 outside 0.1 to 86400.
long long parse_seconds(const char *text);

// One PHASE[=SECONDS] of a cycle; false when it is not one.
bool add_cycle_phase(cycle_state &c, std::string_view item)
{
    size_t equals = item.find('=');
    const scenario_name *s = find_scenario(item.substr(0, equals));
    if (s == nullptr || s->kind != scenario_kind::report || std::string_view(s->name) == "slow" ||
        c.count == CYCLE_PHASES_MAX)
        return false;
    cycle_phase &phase = c.phases[c.count++];
    phase.scenario = s;
    phase.ms = 0;
    if (equals != std::string_view::npos) {
        char seconds[32];
        std::string_view text = item.substr(equals + 1);
        if (text.size() >= sizeof seconds)
            return false;
        copy_cut(seconds, sizeof seconds, text);
        if ((phase.ms = parse_seconds(seconds)) < 0)
            return false;
    }
    phase.status_file = s->sample != nullptr ? sample_path(static_cast<size_t>(s - scenario_names), s->sample)
                                             : cfg.status_file;
    return phase.status_file != nullptr;
}

// cycle:PHASE=SECONDS,... into the listener's cycle state; a single PHASE
// may go without SECONDS.
bool parse_cycle(listener &l, const char *phase_list)
{
    cycle_state &c = cycles[cycle_count];
    c = cycle_state{};
    std::string_view rest = phase_list;
    bool valid = true;
    while (valid) {
        size_t comma = rest.find(',');
        valid = add_cycle_phase(c, rest.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    for (int i = 0; valid && i < c.count; ++i) {
        valid = c.phases[i].ms > 0 || c.count == 1;
        c.period_ms += c.phases[i].ms;
    }
    if (!valid) {
        usage_error(PROGRAM, "invalid cycle '%s': give PHASE=SECONDS,... (PHASE online, onbatt, lowbatt or "
                             "commlost; SECONDS 0.1 to 86400)", phase_list);
        return false;
    }
    l.kind = scenario_kind::cycle;
    l.cycle = &c;
    ++cycle_count;
    return true;
}

// Starts every cycle now.
void start_cycles()
{
    long long now = status_clock_ms();
    time_t wall = std::time(nullptr);
    for (int i = 0; i < cycle_count; ++i) {
        cycles[i].started_ms = cycles[i].next_change_ms = now;
        cycles[i].started_wall = wall;
    }
}

// Settles a listener's scenario once all options are known: -s, -e and -x
// may follow the -a they apply to.
bool resolve_scenario(listener &l)
{
    const char *name = l.scenario != nullptr ? l.scenario : cfg.error_reply != nullptr ? "error" : "online";
    l.kind = scenario_kind::report;
    l.drip = false;
    l.status_file = cfg.status_file;
    l.error_text = cfg.error_reply != nullptr ? cfg.error_reply : DEFAULT_ERROR_REPLY;
    l.cycle = nullptr;
    if (std::string_view(name).starts_with("cycle:"))
        return parse_cycle(l, name + 6);
    if (std::strchr(name, '/') != nullptr) {
        l.status_file = name;
        return true;
    }
    std::string_view text = name;
    if (text.starts_with("error:")) {
        l.kind = scenario_kind::error;
        l.error_text = name + 6;
        return true;
    }
    const scenario_name *s = find_scenario(text);
    if (s == nullptr) {
        usage_error(PROGRAM, "unknown scenario '%s'", name);
        return false;
    }
    l.kind = s->kind;
    l.drip = text == "slow";
    if (s->sample != nullptr)
        l.status_file = sample_path(static_cast<size_t>(s - scenario_names), s->sample);
    return l.status_file != nullptr;
}

bool readable(const char *path)
{
    if (access(path, R_OK) == 0)
        return true;
    std::fprintf(stderr, "%s: cannot read %s: %s\n", PROGRAM, path, std::strerror(errno));
    return false;
}

// Every file some scenario serves must be readable at the start.
bool check_files()
{
    if (!readable(cfg.events_file))
        return false;
    for (int i = 0; i < listener_count; ++i) {
        const listener &l = listeners[i];
        if (l.kind == scenario_kind::report && !readable(l.status_file))
            return false;
        for (int p = 0; l.cycle != nullptr && p < l.cycle->count; ++p)
            if (!readable(l.cycle->phases[p].status_file))
                return false;
    }
    return true;
}

// --- Command line ------------------------------------------------------

// Seconds as milliseconds, -1 outside 0.1 to 86400: the seconds' rule of
// every program (tool_options.h).
long long parse_seconds(const char *text)
{
    double value = 0;
    if (!parse_plain_seconds(text, value) || value < 0.1 || value > 86400)
        return -1;
    return std::llround(value * 1000);
}

// ADDR[,SCENARIO] as the next listener.
parse_result add_listener(const char *arg)
{
    if (listener_count >= MAX_LISTENERS)
        return usage_error(PROGRAM, "more than %d addresses", MAX_LISTENERS);
    listener &l = listeners[listener_count];
    const char *comma = std::strchr(arg, ',');
    size_t len = comma != nullptr ? static_cast<size_t>(comma - arg) : std::strlen(arg);
    unsigned char probe[sizeof(in6_addr)];
    if (len >= sizeof l.address)
        return usage_error(PROGRAM, "not an IP address: '%s'", arg);
    copy_cut(l.address, sizeof l.address, std::string_view(arg, len));
    if (inet_pton(AF_INET, l.address, probe) != 1 && inet_pton(AF_INET6, l.address, probe) != 1)
        return usage_error(PROGRAM, "not an IP address: '%s'", l.address);
    l.scenario = comma != nullptr ? comma + 1 : nullptr;
    l.fd = -1;
    ++listener_count;
    return parse_result::run;
}

parse_result parse_option(int c, int argc, char **argv)
{
    switch (c) {
    case 'a': return add_listener(optarg);
    case 'p': return parse_port(PROGRAM, optarg, cfg.port);
    case 's': cfg.status_file = optarg; return parse_result::run;
    case 'e': cfg.events_file = optarg; return parse_result::run;
    case 'd': cfg.sample_dir = optarg; return parse_result::run;
    case 'r':
        if ((cfg.record_size = parse_number(optarg, 1, STATUS_RECORD_MAX)) < 0)
            return usage_error(PROGRAM, "invalid record size '%s' (1 to 32767)", optarg);
        return parse_result::run;
    case 'x': cfg.error_reply = optarg; return parse_result::run;
    case 't':
        if ((cfg.timeout_ms = parse_seconds(optarg)) < 0)
            return usage_error(PROGRAM, "invalid timeout '%s' (0.1 to 86400 seconds)", optarg);
        return parse_result::run;
    case 'h': return parse_result::help;
    case 'V': return parse_result::version;
    case ':': return option_error(PROGRAM, argc, argv, true);
    default: return option_error(PROGRAM, argc, argv, false);
    }
}

parse_result parse_options(int argc, char **argv)
{
    static const option long_options[] = {
        {"address", required_argument, nullptr, 'a'},
        {"port", required_argument, nullptr, 'p'},
        {"status", required_argument, nullptr, 's'},
        {"events", required_argument, nullptr, 'e'},
        {"samples", required_argument, nullptr, 'd'},
        {"record-size", required_argument, nullptr, 'r'},
        {"error", required_argument, nullptr, 'x'},
        {"timeout", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":a:p:s:e:d:r:x:t:hV", long_options, nullptr)) != -1) {
        parse_result r = parse_option(c, argc, argv);
        if (r != parse_result::run)
            return r;
    }
    if (optind < argc)
        return usage_error(PROGRAM, "unexpected argument '%s'", argv[optind]);
    return parse_result::run;
}

// Defaults that depend on other options, and every listener's scenario.
bool settle_settings()
{
    if (listener_count == 0 && add_listener("127.0.0.1") != parse_result::run)
        return false;
    constexpr size_t status_slot = std::size(scenario_names), events_slot = status_slot + 1;
    if (cfg.status_file == nullptr && (cfg.status_file = sample_path(status_slot, "status.txt")) == nullptr)
        return false;
    if (cfg.events_file == nullptr && (cfg.events_file = sample_path(events_slot, "events.txt")) == nullptr)
        return false;
    for (int i = 0; i < listener_count; ++i)
        if (!resolve_scenario(listeners[i]))
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (int status = options_exit_status(parse_options(argc, argv), PROGRAM, usage_text); status >= 0)
        return status;
    if (!settle_settings())
        return EXIT_USAGE;
    if (!check_files())
        return 1;
    sigset_t wait_mask;
    if (!install_stop_handlers(request_stop, wait_mask))
        return 1;
    raise_descriptor_limit();
    start_cycles();
    for (int i = 0; i < listener_count; ++i) {
        if (!open_listener(listeners[i])) {
            close_all();
            return 1;
        }
    }
    serve(wait_mask);
    close_all();
    return 0;
}
