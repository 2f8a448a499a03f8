// The core's record reader on any byte stream, fed in chunks whose size the
// first input byte picks (its low six bits; the next bit asks for the
// newest lines, as for an event log): the result, the bytes taken and the
// text must be those of a plain reading of the whole stream at once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "status_core.h"
#include "status_records.h"

namespace {

struct expected {
    int rc = STATUS_RECORDS_MORE;
    size_t used = 0;
    std::string text;
    int truncated = 0;
};

void cut_to_buffer(expected &out)
{
    if (out.text.size() > STATUS_REPORT_SIZE - 1) {
        out.text.resize(STATUS_REPORT_SIZE - 1);
        out.truncated = 1;
    }
}

// A record's text: each NUL byte and the rest of its line dropped, the line
// ending at its newline or, for a whole record, at the record's end (a
// newline is added there unless the text before is empty or ends a line).
std::string without_nul_lines(const char *payload, size_t n, bool whole, const std::string &before)
{
    std::string out;
    size_t pos = 0;
    bool dropping = false;
    while (pos < n) {
        const char *nul = static_cast<const char *>(memchr(payload + pos, '\0', n - pos));
        size_t stop = nul != nullptr ? static_cast<size_t>(nul - payload) : n;
        out.append(payload + pos, stop - pos);
        dropping = nul != nullptr;
        if (!dropping)
            break;
        const char *newline = static_cast<const char *>(memchr(nul, '\n', n - stop));
        if (newline == nullptr)
            break;
        pos = static_cast<size_t>(newline - payload);
        dropping = false;
    }
    const std::string &text = out.empty() ? before : out;
    if (dropping && whole && !text.empty() && text.back() != '\n')
        out += '\n';
    return out;
}

// The records one after another from the whole stream, text uncut.
expected read_records(const uint8_t *data, size_t size)
{
    expected out;
    size_t pos = 0;
    while (pos + 2 <= size) {
        unsigned len = (static_cast<unsigned>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (len > STATUS_RECORD_MAX) {
            out.rc = STATUS_RECORDS_BROKEN;
            out.used = pos;
            return out;
        }
        if (len == 0) {
            out.rc = STATUS_RECORDS_END;
            out.used = pos;
            return out;
        }
        size_t have = size - pos < len ? size - pos : len;
        out.text += without_nul_lines(reinterpret_cast<const char *>(data + pos), have, have == len, out.text);
        pos += have;
    }
    out.used = size;
    return out;
}

// The newest whole lines that fit: the text from the first line start far
// enough in, nothing when no line starts there.
void keep_newest_lines(expected &out)
{
    const size_t room = STATUS_REPORT_SIZE - 1;
    if (out.text.size() <= room)
        return;
    out.truncated = 1;
    size_t newline = out.text.find('\n', out.text.size() - room - 1);
    out.text = newline == std::string::npos ? std::string() : out.text.substr(newline + 1);
}

// The reference reading: the whole stream at once, text cut to the buffer.
expected read_whole(const uint8_t *data, size_t size, bool newest)
{
    expected out = read_records(data, size);
    if (newest)
        keep_newest_lines(out);
    else
        cut_to_buffer(out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t chunk = 1 + data[0] % 64;
    bool newest = (data[0] & 0x40) != 0;
    ++data;
    --size;
    expected want = read_whole(data, size, newest);

    auto *report = static_cast<status_report *>(malloc(sizeof(status_report)));
    status_report_init(report, "fuzz");
    record_stream stream{};
    stream.keep_newest = newest ? 1 : 0;
    int rc = STATUS_RECORDS_MORE;
    size_t used = 0;
    for (size_t pos = 0; pos < size && rc == STATUS_RECORDS_MORE; pos += chunk) {
        size_t n = size - pos < chunk ? size - pos : chunk;
        // An exact-size copy, so a read past the chunk is caught.
        char *piece = static_cast<char *>(malloc(n));
        memcpy(piece, data + pos, n);
        size_t took = 0;
        rc = status_take_records(&stream, report, piece, n, &took);
        check(took <= n, "took more than it was given");
        check(rc != STATUS_RECORDS_MORE || took == n, "stopped early without a reason");
        used += took;
        free(piece);
    }
    check(rc == want.rc, "wrong result");
    check(used == want.used, "wrong count of bytes taken");
    check(report->len >= 0 && report->len < STATUS_REPORT_SIZE, "length out of bounds");
    check(report->text[report->len] == '\0', "text not terminated at its length");
    check(std::string(report->text, static_cast<size_t>(report->len)) == want.text, "wrong text");
    check(report->truncated == want.truncated, "wrong truncation");
    free(report);
    return 0;
}
