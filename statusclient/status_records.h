/* The status service's records as bytes, for the library, the tools and the
 * tests of this tree; not installed.
 *
 * A record is a two-byte big-endian length field, then that many bytes of
 * payload; a record of length 0 ends a reply or a conversation.  The field
 * carries 0..32767: a field with its top bit set is no valid record.  Every
 * reader and writer of the field in this tree goes through the two codec
 * functions here, so the byte order and the limit are written down once.
 */
#ifndef OHMSENTRY_STATUS_RECORDS_H
#define OHMSENTRY_STATUS_RECORDS_H

#include <stddef.h>

#include "status_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_RECORD_FIELD 2    /* bytes of a length field */
#define STATUS_RECORD_MAX 32767  /* the longest payload a field may announce */

/* Writes the low 16 bits of len into field[0..2).  Writers keep len within
 * STATUS_RECORD_MAX; the tests write larger ones on purpose. */
static inline void record_field_put(char *field, unsigned len)
{
    field[0] = (char)((len >> 8) & 0xFFu);
    field[1] = (char)(len & 0xFFu);
}

/* The length field[0..2) announces, 0..65535; above STATUS_RECORD_MAX the
 * stream is broken. */
static inline unsigned record_field_get(const char *field)
{
    return ((unsigned)(unsigned char)field[0] << 8) | (unsigned)(unsigned char)field[1];
}

/* Where a reader stands in a stream of records, carried from one chunk of
 * bytes to the next; all zero at the start of a reply, except keep_newest,
 * which the caller sets before the first chunk. */
struct record_stream {
    char field[STATUS_RECORD_FIELD]; /* the length field being read */
    int field_have;         /* bytes of it read so far */
    int left;               /* payload bytes of the current record to come */
    int after_nul;          /* dropping the rest of a line after a NUL byte */
    int keep_newest;        /* a text longer than the report holds keeps its
                               last whole lines, not its first bytes */
    int skip_line;          /* dropping the rest of a line whose start was
                               dropped to make room */
    long long taken;        /* bytes taken from the stream so far */
};

#define STATUS_RECORDS_MORE 0    /* every byte taken, the reply goes on */
#define STATUS_RECORDS_END 1     /* the end record was taken */
#define STATUS_RECORDS_BROKEN -1 /* a length field with its top bit set */

/* Takes records from bytes[0..n) into report: each record's text is added to report->text (a NUL byte and the rest of its line, up to
 * its newline or the record's end, dropped), which keeps at most
 * STATUS_REPORT_SIZE - 1 characters, truncated set when more came.  Which
 * characters: the first ones; with stream->keep_newest the newest whole
 * lines that fit (an event log is sent oldest first, and its newest events
 * are the ones that matter), a line never kept in part unless it is the
 * last one and the reply has not ended.  Stops after the end record or a
 * broken length field; *used (when not null) tells how many bytes were
 * taken.  Pure: no I/O, no module state. */
int status_take_records(struct record_stream *stream, struct status_report *report,
                        const char *bytes, size_t n, size_t *used);

#ifdef __cplusplus
}
#endif

#endif
