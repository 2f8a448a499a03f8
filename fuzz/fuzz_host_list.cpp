// hosts.conf contents through the strict reader the web programs trust
// (read_host_list), which decides which hosts a request may make them
// contact.  Checked both ways:
//   - nothing is invented: the hosts read are, in order, second words of
//     lines whose first word is MONITOR, each whole, never a piece of a
//     longer word or a longer line;
//   - nothing plain is lost: while there is room, a host with a plain
//     name on a short, printable, newline-ended "MONITOR host" line is
//     read.
// The entries are an exact-size heap array of max, so a write past it is
// caught.
//
// Input: one byte for max (255: HOST_LIST_MAX, else 1 + byte % 64), then
// the file.  The file's times are set an hour back, so it reads as a list
// no program is writing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_confdir.h"
#include "fuzz_input.h"
#include "host_list.h"

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view KEYWORD = "MONITOR";
// Short enough for any line limit a reader could sensibly have.
constexpr size_t PLAIN_LINE_MAX = 200;
constexpr size_t PLAIN_NAME_MAX = 63;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view take_word(std::string_view &s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    size_t end = 0;
    while (end < s.size() && !is_blank(s[end]))
        ++end;
    std::string_view word = s.substr(0, end);
    s.remove_prefix(end);
    return word;
}

// A name every host-name rule accepts: dot-separated labels of lower-case
// letters, digits and inner hyphens, each beginning with a letter.
bool is_plain_name(std::string_view name)
{
    if (name.empty() || name.size() > PLAIN_NAME_MAX)
        return false;
    bool label_start = true;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool letter = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
        if (label_start && !letter)
            return false;
        bool label_end = i + 1 == name.size() || name[i + 1] == '.';
        if (c == '.' ? label_start : !(letter || digit || (c == '-' && !label_end)))
            return false;
        label_start = c == '.';
    }
    return !label_start;
}

// Printable ASCII only: no byte a stricter reader could take exception to.
bool is_printable(std::string_view line)
{
    for (char c : line)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

struct list_model {
    std::vector<std::string_view> candidates; // second words of MONITOR lines, in order
    std::vector<std::string_view> plain;      // hosts of plain lines, in order
};

// The file as an independent reading sees it.  A leading byte-order mark
// may be skipped or not; the first line counts as plain only without one.
list_model model_of(std::string_view file)
{
    list_model model;
    bool marked = file.starts_with(BYTE_ORDER_MARK);
    if (marked)
        file.remove_prefix(BYTE_ORDER_MARK.size());
    for (size_t start = 0, line_no = 0; start < file.size(); ++line_no) {
        size_t nl = file.find('\n', start);
        bool ended = nl != std::string_view::npos;
        std::string_view line = file.substr(start, (ended ? nl : file.size()) - start);
        start = ended ? nl + 1 : file.size();
        std::string_view rest = line;
        if (take_word(rest) != KEYWORD)
            continue;
        std::string_view host = take_word(rest);
        model.candidates.push_back(host);
        bool plain = ended && !(marked && line_no == 0) && is_printable(line) &&
                     line.size() <= PLAIN_LINE_MAX && line.starts_with("MONITOR ") &&
                     line.substr(8, host.size()) == host && is_plain_name(host);
        if (plain)
            model.plain.push_back(host);
    }
    return model;
}

bool is_terminated(const char *field, size_t size)
{
    return std::memchr(field, '\0', size) != nullptr;
}

// Every entry is whole and terminated, and the hosts are, in order, a
// subsequence of the candidates.
void check_nothing_invented(const host_entry *entries, int count, const list_model &model)
{
    size_t next = 0;
    for (int i = 0; i < count; ++i) {
        check(is_terminated(entries[i].host, sizeof entries[i].host), "host not terminated");
        check(is_terminated(entries[i].description, sizeof entries[i].description),
              "description not terminated");
        std::string_view host = entries[i].host;
        check(!host.empty(), "an empty host");
        while (next < model.candidates.size() && model.candidates[next] != host)
            ++next;
        check(next < model.candidates.size(), "a host that is no MONITOR line's, or out of order");
        ++next;
        check(host_list_contains(entries, count, entries[i].host) == 1, "a host read is not contained");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view file;
    if (!fuzz_take_conf(data, size, file))
        return 0;
    const int max = data[0] == 0xFF ? HOST_LIST_MAX : 1 + data[0] % 64;

    auto entries = std::make_unique<host_entry[]>(static_cast<size_t>(max));
    char why[256];
    int count = read_host_list(fuzz_confdir, entries.get(), max, why, sizeof why);
    check(count >= 0, "a small regular file counts as unreadable");
    check(count <= max, "more entries than room");

    list_model model = model_of(file);
    check_nothing_invented(entries.get(), count, model);
    if (count < max)
        for (std::string_view host : model.plain)
            check(host_list_contains(entries.get(), count, std::string(host).c_str()) == 1,
                  "a plain MONITOR line was not read");
    return 0;
}
