// hosts.conf contents through the host-list reader, asking for a host taken
// from the input itself. Checked both ways: a host that appears nowhere in the
// file is never monitored, and a host on a short, clean "MONITOR host" line
// always is.
//
// Input: one selector byte, then the file. The selector picks a word of the
// file as the host (even values) or that word with an "x" appended (odd).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "fuzz_confdir.h"
#include "fuzz_input.h"
#include "status_internal.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> words_of(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && (is_blank(text[pos]) || text[pos] == '\0'))
            ++pos;
        size_t start = pos;
        while (pos < text.size() && !is_blank(text[pos]) && text[pos] != '\0')
            ++pos;
        if (pos > start)
            words.push_back(text.substr(start, pos - start));
    }
    return words;
}

// A line the reader must match: it starts the file or follows a newline, is
// read whole in one piece, holds no NUL, and is "MONITOR", blanks, host,
// then only blanks.
bool has_plain_monitor_line(std::string_view file, const std::string &host)
{
    size_t start = 0;
    while (start < file.size()) {
        size_t nl = file.find('\n', start);
        size_t end = nl == std::string_view::npos ? file.size() : nl;
        std::string_view line = file.substr(start, end - start);
        bool whole = line.size() + 1 < 255 && line.find('\0') == std::string_view::npos;
        if (whole && line.substr(0, 7) == "MONITOR" && line.size() > 7 && is_blank(line[7])) {
            std::vector<std::string_view> words = words_of(line);
            if (words.size() >= 2 && words[0] == "MONITOR" && words[1] == host)
                return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view file;
    if (!fuzz_take_conf(data, size, file))
        return 0;

    std::vector<std::string_view> words = words_of(file);
    std::string host = words.empty() ? "ups" : std::string(words[(data[0] / 2) % words.size()]);
    if (data[0] & 1)
        host += 'x';

    int found = check_monitored_host_in(fuzz_confdir, host.c_str());
    check(found == 0 || found == 1, "result is neither 0 nor 1");
    if (file.find(host) == std::string_view::npos)
        check(found == 0, "a host absent from the file counts as monitored");
    if (has_plain_monitor_line(file, host))
        check(found == 1, "a host on a MONITOR line is not monitored");
    return 0;
}
