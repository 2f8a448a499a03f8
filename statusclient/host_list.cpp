// hosts.conf, read two ways: leniently for check_monitored_host (every host
// counts as monitored without a list) and strictly for programs that serve
// pages for the hosts of the list (read_host_list_until).
//
// The strict reader takes the file whole into memory and judges it before
// it looks at a single line: a list caught mid-rewrite must give neither
// entries nor warnings, only another reading.
#include "host_list.h"

#include "ohmsentry_config.h"
#include "status_core.h"
#include "status_internal.h"
#include "status_queries.h"
#include "text_helpers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view KEYWORD = "MONITOR";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// A list being written is read again after a short pause, doubled each
// time up to the longest, so a writer that pauses is met soon and a
// settling file is not read a hundred times.
constexpr long long RETRY_FIRST_MS = 2;
constexpr long long RETRY_LONGEST_MS = 64;
// How long a file must have been left alone before a last line without
// its newline is taken as finished.
constexpr long long SETTLED_NS = 1000000000LL;

// --- Hosts --------------------------------------------------------------

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// a.b.c.d, each part 0 to 255 in decimal, without leading zeros.
bool is_dotted_quad(std::string_view host)
{
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (host.empty() || host.front() != '.')
                return false;
            host.remove_prefix(1);
        }
        size_t digits = 0;
        unsigned value = 0;
        while (digits < host.size() && digits < 4 && is_digit(host[digits]))
            value = value * 10 + static_cast<unsigned>(host[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && host.front() == '0'))
            return false;
        host.remove_prefix(digits);
    }
    return host.empty();
}

// What the resolver takes for an IPv4 address: inet_aton's forms, which
// include "127.1", hexadecimal and octal parts, and a bare number.
bool reads_as_ipv4(const char *host)
{
    in_addr address{};
    return inet_aton(host, &address) != 0;
}

bool is_ipv6_literal(const char *host)
{
    in6_addr address{};
    return inet_pton(AF_INET6, host, &address) == 1;
}

// Letters, digits, '-', '_' and '.', beginning with a letter, digit or
// '_', no empty label but for one final '.'.
bool is_host_name(std::string_view host)
{
    if (host.empty() || !(is_letter(host.front()) || is_digit(host.front()) || host.front() == '_'))
        return false;
    for (size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '.' && i + 1 < host.size() && host[i + 1] == '.')
            return false;
        if (!is_letter(c) && !is_digit(c) && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

// Why host cannot stand on the list, or null when it can.  host fits
// host_entry's field and holds no NUL.
const char *host_refusal(std::string_view host)
{
    char text[sizeof host_entry{}.host];
    copy_cut(text, sizeof text, host);
    for (char c : host)
        if (static_cast<unsigned char>(c) >= 0x80)
            return is_utf8(host) ? "the host is not a host name or an IP address" : "the host is not valid UTF-8";
    if (host.find(':') != std::string_view::npos)
        return is_ipv6_literal(text) ? nullptr : "the host is not an IPv6 address";
    if (is_dotted_quad(host))
        return nullptr;
    if (reads_as_ipv4(text) || host.find_first_not_of("0123456789.") == std::string_view::npos)
        return "the host is not an IPv4 address of the form a.b.c.d";
    return is_host_name(host) ? nullptr : "the host is not a host name or an IP address";
}

// --- Lines --------------------------------------------------------------

enum class line_kind { other, entry, refused };

// The first word is exactly MONITOR, from the first column.
bool is_monitor_line(std::string_view line)
{
    if (!line.starts_with(KEYWORD))
        return false;
    std::string_view rest = slice(line, KEYWORD.size());
    return rest.empty() || is_word_blank(rest.front()) || rest == "\r";
}

// Fills entry from one line, or says in *why why a MONITOR line gives none.
line_kind parse_line(std::string_view line, host_entry &entry, const char **why)
{
    if (!is_monitor_line(line))
        return line_kind::other;
    *why = nullptr;
    std::string_view rest = trim_blanks(slice(line, KEYWORD.size()));
    std::string_view host = next_word(rest);
    if (line.size() > HOST_LIST_LINE_MAX)
        *why = "the line is longer than 1023 characters";
    else if (line.find('\0') != std::string_view::npos)
        *why = "the line holds a NUL byte";
    else if (host.empty())
        *why = "the line names no host";
    else if (host.size() >= sizeof entry.host)
        *why = "the host is longer than 255 characters";
    else
        *why = host_refusal(host);
    if (*why != nullptr)
        return line_kind::refused;
    std::string_view description = trim_blanks(rest);
    if (description.size() >= 2 && description.front() == '"' && description.back() == '"')
        description = slice(description, 1, description.size() - 2);
    copy_cut(entry.host, sizeof entry.host, host);
    copy_cut(entry.description, sizeof entry.description, description);
    return line_kind::entry;
}

static_assert(HOST_LIST_LINE_MAX == 1023 && sizeof host_entry{}.host == 256, "the messages name the limits");

// Where the entries of one reading go.
struct list_reading {
    const char *path;
    host_entry *entries;
    int max;
    int count;
    int dropped;
    FILE *warnings;
};

void take_line(list_reading &r, std::string_view line, int number)
{
    host_entry entry;
    const char *why = nullptr;
    switch (parse_line(line, entry, &why)) {
    case line_kind::other:
        return;
    case line_kind::refused:
        if (r.warnings != nullptr)
            std::fprintf(r.warnings, "%s line %d: %s; the line is left out\n", r.path, number, why);
        return;
    case line_kind::entry:
        if (r.count < r.max)
            r.entries[r.count++] = entry;
        else
            ++r.dropped;
        return;
    }
}

void take_lines(list_reading &r, std::string_view text)
{
    if (text.starts_with(BYTE_ORDER_MARK))
        text.remove_prefix(BYTE_ORDER_MARK.size());
    for (int number = 1; !text.empty(); ++number) {
        size_t end = text.find('\n');
        take_line(r, slice(text, 0, end), number);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

// --- The file -----------------------------------------------------------

int unreadable(char *why, size_t why_size, const char *path, const char *reason)
{
    if (why != nullptr && why_size > 0)
        std::snprintf(why, why_size, "%s: %s", path, reason);
    return -1;
}

enum class read_state { whole, changed, failed };

read_state failed(char *why, size_t why_size, const char *path, const char *reason)
{
    unreadable(why, why_size, path, reason);
    return read_state::failed;
}

// One reading of the list: its bytes (the caller frees them), its length
// and the state of the file as it was opened.
struct list_file {
    char *bytes;
    size_t len;
    struct stat st;
};

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads the opened list whole.  The buffer has one byte more than the
// size, so a file that grew meanwhile shows by filling it.  The path is
// looked at again afterwards: a list renamed over this one is read anew,
// and one rewritten in place shows by its size or modification time.
read_state read_opened(int fd, const char *path, list_file &file, char *why, size_t why_size)
{
    if (fstat(fd, &file.st) != 0)
        return failed(why, why_size, path, std::strerror(errno));
    if (!S_ISREG(file.st.st_mode))
        return failed(why, why_size, path, "not a regular file");
    static_assert(HOST_LIST_MAX_BYTES == 1048576, "the message names the cap");
    if (file.st.st_size > HOST_LIST_MAX_BYTES)
        return failed(why, why_size, path, "larger than 1048576 bytes");
    auto size = static_cast<size_t>(file.st.st_size);
    // Sized to the file: a list is a few hundred bytes, its cap a megabyte.
    file.bytes = static_cast<char *>(std::malloc(size + 1));
    if (file.bytes == nullptr)
        return failed(why, why_size, path, "out of memory");
    while (file.len < size + 1) {
        ssize_t got = read(fd, file.bytes + file.len, size + 1 - file.len);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failed(why, why_size, path, std::strerror(errno));
        if (got == 0)
            break;
        file.len += static_cast<size_t>(got);
    }
    struct stat after{};
    if (file.len != size || stat(path, &after) != 0 || !same_file(file.st, after))
        return read_state::changed;
    return read_state::whole;
}

read_state read_once(const char *path, list_file &file, char *why, size_t why_size)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a FIFO is
    // refused as not a regular file anyway.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failed(why, why_size, path, std::strerror(errno));
    read_state state = read_opened(fd, path, file, why, why_size);
    close(fd);
    return state;
}

// A last line without its newline in a file changed less than a second
// ago (or dated in the future): a writer may be pausing in the middle of it.
bool ends_unsettled(const list_file &file)
{
    if (file.len == 0 || file.bytes[file.len - 1] == '\n')
        return false;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long age_ns = (static_cast<long long>(now.tv_sec) - file.st.st_mtim.tv_sec) * 1000000000LL +
                       (now.tv_nsec - file.st.st_mtim.tv_nsec);
    return age_ns < SETTLED_NS;
}

// Why a whole or changed reading cannot be taken as the list, or null
// when it can.
const char *unsettled(read_state state, const list_file &file)
{
    if (state == read_state::changed)
        return "it changed while it was read";
    if (ends_unsettled(file))
        return "its last line has no newline and the file changed less than a second ago";
    return nullptr;
}

// The entries of a settled reading, whose bytes it frees.
int take_reading(list_reading &reading, list_file &file, int *dropped)
{
    take_lines(reading, std::string_view(file.bytes, file.len));
    std::free(file.bytes);
    if (dropped != nullptr)
        *dropped = reading.dropped;
    return reading.count;
}

// Sleeps pause_ms before the next reading; false when that would end past
// the deadline.
bool pause_before_retry(long long pause_ms, long long deadline_ms)
{
    if (status_clock_ms() + pause_ms > deadline_ms)
        return false;
    timespec pause{static_cast<time_t>(pause_ms / 1000), static_cast<long>(pause_ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    return true;
}

} // namespace

extern "C" {

int read_host_list_until(const char *confdir, struct host_entry *entries, int max,
                         long long deadline_ms, int *dropped, FILE *warnings, char *why,
                         size_t why_size)
{
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    if (dropped != nullptr)
        *dropped = 0;
    char path[PATH_MAX];
    int len = std::snprintf(path, sizeof path, "%s/hosts.conf", confdir);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path)
        return unreadable(why, why_size, "hosts.conf", "path too long");
    for (long long pause_ms = RETRY_FIRST_MS;; pause_ms = std::min(pause_ms * 2, RETRY_LONGEST_MS)) {
        list_file file{};
        read_state state = read_once(path, file, why, why_size);
        const char *wait_reason = state == read_state::failed ? nullptr : unsettled(state, file);
        if (state == read_state::whole && wait_reason == nullptr) {
            list_reading reading{path, entries, entries != nullptr && max > 0 ? max : 0, 0, 0, warnings};
            return take_reading(reading, file, dropped);
        }
        std::free(file.bytes);
        if (state == read_state::failed)
            return -1;
        if (!pause_before_retry(pause_ms, deadline_ms))
            return unreadable(why, why_size, path, wait_reason);
    }
}

int read_host_list(const char *confdir, struct host_entry *entries, int max, char *why,
                   size_t why_size)
{
    long long deadline_ms = status_clock_ms() + static_cast<long long>(HOST_LIST_WAIT_SECONDS * 1000);
    return read_host_list_until(confdir, entries, max, deadline_ms, nullptr, nullptr, why, why_size);
}

const struct host_entry *host_list_find(const struct host_entry *entries, int count, const char *host)
{
    for (int i = 0; i < count; ++i)
        if (std::strcmp(entries[i].host, host) == 0)
            return &entries[i];
    return nullptr;
}

int host_list_contains(const struct host_entry *entries, int count, const char *host)
{
    return host_list_find(entries, count, host) != nullptr;
}

int check_monitored_host_in(const char *confdir, const char *host)
{
    char path[256];
    std::snprintf(path, sizeof path, "%s/hosts.conf", confdir);
    FILE *list = std::fopen(path, "r");
    // Without a host list every host counts as monitored.
    if (list == nullptr)
        return 1;
    // Lines longer than the buffer are read in pieces, each taken as a line.
    char line[256];
    char second[256];
    int found = 0;
    while (!found && std::fgets(line, sizeof line, list) != nullptr) {
        if (std::strncmp(line, "MONITOR", 7) != 0)
            continue;
        if (std::sscanf(line, "%*s %255s", second) == 1 && std::strcmp(second, host) == 0)
            found = 1;
    }
    std::fclose(list);
    return found;
}

int check_monitored_host(const char *host)
{
    return check_monitored_host_in(OHMSENTRY_CONFIG_DIR, host);
}

} // extern "C"
