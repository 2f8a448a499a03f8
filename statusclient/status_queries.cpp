// Status and event-log queries, the variable table and the error-reply
// codes; the host list is read in host_list.cpp.  They share one reply
// buffer and a one-host cache.
//
// These queries stay on the blocking record transport rather than the
// deadline-bound core of status_core.cpp: their contract is the transport's
// own behaviour, step by step (a record over 999 or 499 bytes fails with
// net_recv's -2 and its message, net_errno and net_errmsg as the transport
// leaves them, a send failure's exact text, no time limit at all), and the
// core reads differently on purpose (any record length, no per-call
// messages, a deadline).  Rebuilt on the core they would need a second
// reading path to imitate every one of those results, which would be more
// code to keep exact than the few calls below.
#include "status_queries.h"

#include "status_internal.h"
#include "text_helpers.h"
#include "status_transport.h"

#include <cctype>
#include <cstdio>
#include <cstring>

extern "C" {

char status_buffer[4096];
char status_host[256];
int status_len = 0;
int status_error_code = 0;

const struct status_var status_vars[] = {
    {"model", "MODEL", STATUS_VAR_LINE},
    {"upsmodel", "UPSMODEL", STATUS_VAR_LINE},
    {"date", "DATE", STATUS_VAR_LINE},
    {"battcap", "BCHARGE", STATUS_VAR_WORD},
    {"mbattchg", "MBATTCHG", STATUS_VAR_WORD},
    {"battvolt", "BATTV", STATUS_VAR_WORD},
    {"nombattv", "NOMBATTV", STATUS_VAR_WORD},
    {"utility", "LINEV", STATUS_VAR_WORD},
    {"upsload", "LOADPCT", STATUS_VAR_WORD},
    {"loadpct", "LOADPCT", STATUS_VAR_WORD},
    {"outputv", "OUTPUTV", STATUS_VAR_WORD},
    {"status", "STATFLAG", STATUS_VAR_WORD},
    {"linemin", "MINLINEV", STATUS_VAR_WORD},
    {"linemax", "MAXLINEV", STATUS_VAR_WORD},
    {"upstemp", "ITEMP", STATUS_VAR_WORD},
    {"outputfreq", "LINEFREQ", STATUS_VAR_WORD},
    {"translo", "LOTRANS", STATUS_VAR_WORD},
    {"transhi", "HITRANS", STATUS_VAR_WORD},
    {"runtime", "TIMELEFT", STATUS_VAR_WORD},
    {"mintimel", "MINTIMEL", STATUS_VAR_WORD},
    {"retpct", "RETPCT", STATUS_VAR_WORD},
    {"sense", "SENSE", STATUS_VAR_WORD},
    {"hostname", "HOSTNAME", STATUS_VAR_WORD},
    {"battdate", "BATTDATE", STATUS_VAR_WORD},
    {"serialno", "SERIALNO", STATUS_VAR_WORD},
    {"lastxfer", "LASTXFER", STATUS_VAR_LINE},
    {"selftest", "SELFTEST", STATUS_VAR_WORD},
    {"release", "RELEASE", STATUS_VAR_WORD},
    {"upsname", "UPSNAME", STATUS_VAR_WORD},
    {"lowbatt", "DLOWBATT", STATUS_VAR_WORD},
    {"battpct", "BCHARGE", STATUS_VAR_WORD},
    {"highxfer", "HITRANS", STATUS_VAR_WORD},
    {"lowxfer", "LOTRANS", STATUS_VAR_WORD},
    {"cable", "CABLE", STATUS_VAR_LINE},
    {"firmware", "FIRMWARE", STATUS_VAR_LINE},
    {nullptr, nullptr, 0},
};

} // extern "C"

namespace {

// The value of a report line begins this many characters after its key.
constexpr size_t VALUE_COLUMN = 11;

void clear_reply()
{
    status_buffer[0] = '\0';
    status_len = 0;
}

// Reads records from fd into a buffer of record_max + 1 bytes and appends
// each one's text (up to its first NUL) to status_buffer, dropping whatever
// would pass 4095 characters but reading on to the end record.  Returns the
// first result of net_recv that is not positive: 0 for a complete reply.
int gather_reply(int fd, char *record, int record_max)
{
    size_t used = std::strlen(status_buffer);
    for (;;) {
        int n = net_recv(fd, record, record_max);
        if (n <= 0)
            return n;
        record[n] = '\0';
        size_t room = sizeof status_buffer - 1 - used;
        size_t len = std::strlen(record);
        if (len > room)
            len = room;
        std::memcpy(status_buffer + used, record, len);
        used += len;
        status_buffer[used] = '\0';
    }
}

// The short names are unique, so the first match is the only one.
const status_var *find_status_var(const char *name)
{
    for (const status_var *row = status_vars; row->name != nullptr; ++row)
        if (std::strcmp(row->name, name) == 0)
            return row;
    return nullptr;
}

// Words as the C library's isspace sees them, newlines included: a value
// that is missing makes the lookup take the next line's first word.
bool is_word_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The third word from at on: the key (or the tail of a longer key), the
// ":", then the value.  Empty when the report ends first.
std::string_view word_value(const char *at)
{
    std::string_view rest(at);
    next_word(rest, is_word_space);
    next_word(rest, is_word_space);
    return next_word(rest, is_word_space);
}

// The text from VALUE_COLUMN characters after at up to the newline or the
// end of the report.  The column is counted, not found by its ":".
std::string_view line_value(const char *at)
{
    const char *start = at + strnlen(at, VALUE_COLUMN);
    return std::string_view(start, std::strcspn(start, "\n"));
}

} // namespace

extern "C" {

int fill_buffer(int fd)
{
    clear_reply();
    if (net_send(fd, "status", 6) != 6) {
        net_errmsg = "fill_buffer: writen error on socket\n";
        return 0;
    }
    char record[STATUS_QUERY_RECORD_MAX + 1];
    int last = gather_reply(fd, record, STATUS_QUERY_RECORD_MAX);
    status_len = static_cast<int>(std::strlen(status_buffer));
    return last == 0 ? 1 : 0;
}

int fetch_status(const char *host)
{
    if (status_len != 0 && std::strcmp(status_host, host) == 0)
        return 1;
    copy_cut(status_host, sizeof status_host, host);
    status_len = 0;
    // The full name is connected to; only the cache key is cut.
    int fd = tcp_open(host, 0, STATUS_PORT);
    if (fd < 0) {
        net_errmsg = "upsfetch: tcp_open failed";
        return 0;
    }
    int ok = fill_buffer(fd);
    if (!ok) {
        status_host[0] = '\0';
        status_len = 0;
    }
    net_close(fd);
    return ok;
}

int lookup_status_var_in(const char *text, const char *name, char *result, size_t result_size)
{
    const status_var *var = find_status_var(name);
    if (var == nullptr) {
        copy_cut(result, result_size, "Not found");
        return 0;
    }
    // A plain substring search: a key may be found as the tail of a longer
    // key ("BATTV" in "NOMBATTV") when that line comes first.
    const char *at = std::strstr(text, var->key);
    if (at == nullptr) {
        copy_cut(result, result_size, "Not found");
        return 0;
    }

    std::string_view value = var->kind == STATUS_VAR_WORD ? word_value(at) : line_value(at);
    copy_cut(result, result_size, value);
    // Judged on the whole value, so a short result buffer cannot change it.
    bool not_available = value == "N/A";
    return not_available ? 0 : 1;
}

int lookup_status_var(const char *host, const char *name, char *result, size_t result_size)
{
    // The report is fetched before the name is checked, so an unreachable
    // host answers "N/A" even for names that do not exist.
    if (!fetch_status(host)) {
        copy_cut(result, result_size, "N/A");
        return -1;
    }
    return lookup_status_var_in(status_buffer, name, result, result_size);
}

// fetch_events reports its two failures on standard output as well; the
// text is written as it is, never used as a format.
void report_events_failure(const char *msg)
{
    net_errmsg = msg;
    std::fputs(msg, stdout);
}

int read_events(int fd)
{
    clear_reply();
    if (net_send(fd, "events", 6) != 6) {
        report_events_failure("fill_buffer: writen error on socket\n");
        net_close(fd);
        return 0;
    }
    char record[EVENTS_QUERY_RECORD_MAX + 1];
    int last = gather_reply(fd, record, EVENTS_QUERY_RECORD_MAX);
    // The buffer no longer holds a status report: the next fetch_status
    // connects again.
    status_host[0] = '\0';
    status_len = 0;
    net_close(fd);
    return last == 0 ? 1 : 0;
}

int fetch_events(const char *host)
{
    clear_reply();
    int fd = tcp_open(host, 0, STATUS_PORT);
    if (fd < 0) {
        report_events_failure("upsfetch: tcp_open failed");
        return 0;
    }
    return read_events(fd);
}

int classify_reply(const char *line)
{
    int code = reply_error_code(line);
    if (code == 0)
        return 0;
    status_error_code = code;
    return -1;
}

} // extern "C"
