// The pure record reader: bytes in, report text out, no I/O.  The core feeds
// it whatever each recv brought; the fuzz target feeds it any stream.
#include "status_records.h"

#include <cstring>

namespace {

constexpr size_t TEXT_ROOM = STATUS_REPORT_SIZE - 1;

void put_text(status_report *report, size_t at, const char *bytes, size_t n)
{
    std::memcpy(report->text + at, bytes, n);
    report->text[at + n] = '\0';
    report->len = static_cast<int>(at + n);
}

size_t text_len(const status_report *report)
{
    return report->len > 0 ? static_cast<size_t>(report->len) : 0;
}

// The first bytes that fit; the rest of the reply is counted, not kept.
void append_first(status_report *report, const char *bytes, size_t n)
{
    size_t used = text_len(report);
    size_t room = TEXT_ROOM - used;
    if (n > room) {
        n = room;
        report->truncated = 1;
    }
    put_text(report, used, bytes, n);
}

// Skips the bytes up to and with the next newline while the start of their
// line was dropped; false when all of bytes went.
bool skip_dropped_line(record_stream *stream, const char *&bytes, size_t &n)
{
    if (!stream->skip_line)
        return true;
    const void *newline = std::memchr(bytes, '\n', n);
    if (newline == nullptr)
        return false;
    size_t skipped = static_cast<size_t>(static_cast<const char *>(newline) - bytes) + 1;
    stream->skip_line = 0;
    bytes += skipped;
    n -= skipped;
    return true;
}

// The newest whole lines that fit.  The text so far and the new bytes are
// one sequence; what is kept starts at the first line start far enough in
// that the rest fits, so the oldest kept line is never a torn one.  When
// no line starts there, everything goes and the bytes up to the next
// newline are skipped as they come.
void append_newest(record_stream *stream, status_report *report, const char *bytes, size_t n)
{
    if (!skip_dropped_line(stream, bytes, n))
        return;
    size_t used = text_len(report);
    if (n <= TEXT_ROOM - used) {
        put_text(report, used, bytes, n);
        return;
    }
    report->truncated = 1;
    size_t drop = used + n - TEXT_ROOM; // at least this much of the sequence goes
    if (drop <= used) {
        const void *newline = std::memchr(report->text + drop - 1, '\n', used - (drop - 1));
        if (newline != nullptr) {
            size_t start = static_cast<size_t>(static_cast<const char *>(newline) - report->text) + 1;
            std::memmove(report->text, report->text + start, used - start);
            put_text(report, used - start, bytes, n);
            return;
        }
        drop = used + 1; // no line starts in the old text: look in the new bytes
    }
    size_t from = drop - used - 1; // the byte before the first candidate start
    const void *newline = std::memchr(bytes + from, '\n', n - from);
    if (newline == nullptr) {
        put_text(report, 0, bytes, 0);
        stream->skip_line = 1;
        return;
    }
    size_t start = static_cast<size_t>(static_cast<const char *>(newline) - bytes) + 1;
    put_text(report, 0, bytes + start, n - start);
}

void append(record_stream *stream, status_report *report, const char *bytes, size_t n)
{
    if (stream->keep_newest)
        append_newest(stream, report, bytes, n);
    else
        append_first(report, bytes, n);
}

// A NUL byte ends its line, as the daemon's C strings end at one: the NUL
// and the rest of its line are dropped, the newline that ends the line and
// the lines after it are kept.  A line ends at its newline or at the end of
// its record (the daemon sends a line a record), so a NUL never joins one
// line to the next.
void append_text(record_stream *stream, status_report *report, const char *bytes, size_t n)
{
    while (n > 0) {
        if (stream->after_nul) {
            const void *newline = std::memchr(bytes, '\n', n);
            if (newline == nullptr)
                return;
            size_t dropped = static_cast<size_t>(static_cast<const char *>(newline) - bytes);
            bytes += dropped;
            n -= dropped;
            stream->after_nul = 0;
        }
        const void *nul = std::memchr(bytes, '\0', n);
        size_t text = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - bytes) : n;
        append(stream, report, bytes, text);
        if (nul == nullptr)
            return;
        stream->after_nul = 1;
        bytes += text + 1;
        n -= text + 1;
    }
}

// A record ended inside the line of a NUL: the record's end is the line's.
void end_record(record_stream *stream, status_report *report)
{
    if (!stream->after_nul)
        return;
    stream->after_nul = 0;
    size_t len = text_len(report);
    if (stream->skip_line || (len > 0 && report->text[len - 1] != '\n'))
        append(stream, report, "\n", 1);
}

} // namespace

extern "C" int status_take_records(struct record_stream *stream, struct status_report *report,
                                   const char *bytes, size_t n, size_t *used)
{
    size_t pos = 0;
    int rc = STATUS_RECORDS_MORE;
    while (pos < n && rc == STATUS_RECORDS_MORE) {
        if (stream->left > 0) {
            size_t take = n - pos;
            if (take > static_cast<size_t>(stream->left))
                take = static_cast<size_t>(stream->left);
            append_text(stream, report, bytes + pos, take);
            pos += take;
            stream->left -= static_cast<int>(take);
            if (stream->left == 0)
                end_record(stream, report);
            continue;
        }
        stream->field[stream->field_have++] = bytes[pos++];
        if (stream->field_have < STATUS_RECORD_FIELD)
            continue;
        stream->field_have = 0;
        unsigned len = record_field_get(stream->field);
        if (len > STATUS_RECORD_MAX)
            rc = STATUS_RECORDS_BROKEN;
        else if (len == 0)
            rc = STATUS_RECORDS_END;
        stream->left = rc == STATUS_RECORDS_MORE ? static_cast<int>(len) : 0;
    }
    stream->taken += static_cast<long long>(pos);
    if (used != nullptr)
        *used = pos;
    return rc;
}
