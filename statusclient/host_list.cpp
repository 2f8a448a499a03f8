// hosts.conf, read two ways: leniently for check_monitored_host (every host
// counts as monitored without a list) and strictly for programs that serve
// pages for the hosts of the list (read_host_list).
#include "host_list.h"

#include "status_internal.h"
#include "status_queries.h"
#include "status_text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#ifndef OHMSENTRY_CONFDIR
#define OHMSENTRY_CONFDIR "/etc/ohmsentry"
#endif

namespace {

// Fills entry from one line; false when the line names no host.  The first
// word must be exactly MONITOR, from the first column.
bool parse_monitor_line(std::string_view line, host_entry &entry)
{
    constexpr std::string_view keyword = "MONITOR";
    if (line.substr(0, keyword.size()) != keyword)
        return false;
    std::string_view rest = line.substr(keyword.size());
    if (!rest.empty() && !is_word_blank(rest.front()) && rest != "\r")
        return false;
    // A NUL makes the line something other than text; a name that does not
    // fit its field is no name this program could look up.
    if (line.find('\0') != std::string_view::npos)
        return false;
    rest = trim_blanks(rest);
    std::string_view host = next_word(rest);
    if (host.empty() || host.size() >= sizeof entry.host)
        return false;
    std::string_view description = trim_blanks(rest);
    if (description.size() >= 2 && description.front() == '"' && description.back() == '"')
        description = description.substr(1, description.size() - 2);
    copy_cut(entry.host, sizeof entry.host, host);
    copy_cut(entry.description, sizeof entry.description, description);
    return true;
}

// Splits the file into lines as it is read.  A line longer than
// HOST_LIST_LINE_MAX is dropped whole: read in pieces, its tail could pass
// for a line of its own.
struct line_reader {
    char line[HOST_LIST_LINE_MAX + 1];
    size_t len;
    bool overlong;
    host_entry *entries;
    int max;
    int count;
};

void end_line(line_reader &r)
{
    if (!r.overlong && r.count < r.max &&
        parse_monitor_line(std::string_view(r.line, r.len), r.entries[r.count]))
        ++r.count;
    r.len = 0;
    r.overlong = false;
}

void take_bytes(line_reader &r, const char *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == '\n') {
            end_line(r);
        } else if (r.len < HOST_LIST_LINE_MAX) {
            r.line[r.len++] = bytes[i];
        } else {
            r.overlong = true;
        }
    }
}

int unreadable(char *why, size_t why_size, const char *path, const char *reason)
{
    if (why != nullptr && why_size > 0)
        std::snprintf(why, why_size, "%s: %s", path, reason);
    return -1;
}

// Reads the opened list; -1 with why set on a read error or a file that
// grew past the cap since it was checked.
int read_entries(int fd, const char *path, line_reader &r, char *why, size_t why_size)
{
    char buf[4096];
    long long total = 0;
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return unreadable(why, why_size, path, std::strerror(errno));
        if (got == 0)
            break;
        total += got;
        if (total > HOST_LIST_MAX_BYTES)
            return unreadable(why, why_size, path, "larger than 1048576 bytes");
        take_bytes(r, buf, static_cast<size_t>(got));
    }
    if (r.len > 0 || r.overlong)
        end_line(r);
    return r.count;
}

} // namespace

extern "C" {

int read_host_list(const char *confdir, struct host_entry *entries, int max, char *why,
                   size_t why_size)
{
    if (why != nullptr && why_size > 0)
        why[0] = '\0';
    char path[PATH_MAX];
    int len = std::snprintf(path, sizeof path, "%s/hosts.conf", confdir);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path)
        return unreadable(why, why_size, "hosts.conf", "path too long");
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a FIFO is
    // refused just below anyway.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return unreadable(why, why_size, path, std::strerror(errno));
    struct stat st{};
    int rc = -1;
    if (fstat(fd, &st) != 0) {
        unreadable(why, why_size, path, std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        unreadable(why, why_size, path, "not a regular file");
    } else if (st.st_size > HOST_LIST_MAX_BYTES) {
        unreadable(why, why_size, path, "larger than 1048576 bytes");
    } else {
        static_assert(HOST_LIST_MAX_BYTES == 1048576, "the messages name the cap");
        line_reader reader{};
        reader.entries = entries;
        reader.max = entries != nullptr && max > 0 ? max : 0;
        rc = read_entries(fd, path, reader, why, why_size);
    }
    close(fd);
    return rc;
}

int host_list_contains(const struct host_entry *entries, int count, const char *host)
{
    for (int i = 0; i < count; ++i)
        if (std::strcmp(entries[i].host, host) == 0)
            return 1;
    return 0;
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
    return check_monitored_host_in(OHMSENTRY_CONFDIR, host);
}

} // extern "C"
