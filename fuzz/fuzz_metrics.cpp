// Whatever a daemon sends and whatever hosts.conf names, the exposition
// metrics.cgi writes must stay valid: well-formed lines, label values
// escaped, valid UTF-8 throughout, numbers that parse.  The input is a
// host name (up to the first NUL byte) and the rest is the report text; the
// exposition of that one host is written to memory and checked line by
// line with a small independent reader of the format.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz_input.h"
#include "metrics_fleet.h"
#include "status_core.h"
#include "web_text.h"

namespace {

status_report report;

bool name_char(char c, bool first)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           (!first && c >= '0' && c <= '9');
}

// The length of the metric or label name at the start of s.
size_t name_length(std::string_view s)
{
    size_t n = 0;
    while (n < s.size() && name_char(s[n], n == 0))
        ++n;
    return n;
}

// Past a quoted label value at the start of s ("..."); 0 when it is not one.
size_t quoted_length(std::string_view s)
{
    if (s.empty() || s[0] != '"')
        return 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '"')
            return i + 1;
        if (s[i] == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"' && s[i + 1] != 'n'))
                return 0;
            ++i;
        }
    }
    return 0;
}

bool valid_value(std::string_view text)
{
    if (text == "NaN" || text == "+Inf" || text == "-Inf")
        return true;
    char copy[64];
    if (text.empty() || text.size() >= sizeof copy)
        return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    char *end;
    double value = std::strtod(copy, &end);
    return *end == '\0' && std::isfinite(value);
}

void check_sample(std::string_view line)
{
    size_t n = name_length(line);
    check(n != 0, "no metric name", line);
    std::string_view rest = line.substr(n);
    if (!rest.empty() && rest[0] == '{') {
        rest.remove_prefix(1);
        for (;;) {
            size_t label = name_length(rest);
            check(label != 0 && rest.size() > label && rest[label] == '=', "bad label", line);
            rest.remove_prefix(label + 1);
            size_t value = quoted_length(rest);
            check(value != 0, "bad label value", line);
            rest.remove_prefix(value);
            if (!rest.empty() && rest[0] == ',') {
                rest.remove_prefix(1);
                continue;
            }
            check(!rest.empty() && rest[0] == '}', "labels not closed", line);
            rest.remove_prefix(1);
            break;
        }
    }
    check(!rest.empty() && rest[0] == ' ' && valid_value(rest.substr(1)), "bad value", line);
}

void check_exposition(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char *>(text.data()) + at,
                                        text.size() - at);
        check(n != 0, "invalid UTF-8", text.substr(at, 16));
        at += n;
    }
    check(text.empty() || text.back() == '\n', "no final newline", text);
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE "))
            continue;
        check_sample(line);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    std::string_view host = input.substr(0, nul == std::string_view::npos ? input.size() : nul);
    std::string_view text = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

    std::memset(&report, 0, sizeof report);
    std::snprintf(report.host, sizeof report.host, "%.*s", static_cast<int>(host.size()), host.data());
    report.len = static_cast<int>(std::min(text.size(), sizeof report.text - 1));
    if (report.len > 0)
        std::memcpy(report.text, text.data(), static_cast<size_t>(report.len));
    report.result = STATUS_FETCH_OK;

    char *bytes = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&bytes, &length);
    // The host's bytes stand in for its description in hosts.conf too.
    const char *description = report.host;
    write_fleet_metrics(out, &report, &description, 1, true, 0);
    std::fclose(out);
    check_exposition(std::string_view(bytes, length));
    std::free(bytes);
    return 0;
}
