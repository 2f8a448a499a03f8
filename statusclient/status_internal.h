/* Entries behind the public queries, for the tools and tests of this tree;
 * not installed. */
#ifndef OHMSENTRY_STATUS_INTERNAL_H
#define OHMSENTRY_STATUS_INTERNAL_H

#include <stddef.h>

#include "status_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest record each blocking query accepts: one less than its record
 * buffer, which gets a terminator after the payload.  A longer record
 * fails with net_recv's -2. */
#define STATUS_QUERY_RECORD_MAX 999 /* fetch_status, fill_buffer */
#define EVENTS_QUERY_RECORD_MAX 499 /* fetch_events, read_events */

/* check_monitored_host with the configuration directory given. */
int check_monitored_host_in(const char *confdir, const char *host);
/* The event-log exchange on a connected fd, which it always closes; what
 * fetch_events does once the connection is open. */
int read_events(int fd);
/* How fetch_events reports a failure: msg goes to net_errmsg and, as it
 * is, to standard output. */
void report_events_failure(const char *msg);

/* lookup_status_var's lookup of name in a report text already at hand:
 * the same table, substring search, value rules and texts, with results
 * 1 and 0 as there (there is no -1: nothing is fetched). */
int lookup_status_var_in(const char *text, const char *name, char *result, size_t result_size);

/* Where the core's reader stands in a stream of records, carried from one
 * chunk of bytes to the next; all zero at the start of a reply. */
struct record_stream {
    unsigned char field[2]; /* the length field being read */
    int field_have;         /* bytes of it read so far */
    int left;               /* payload bytes of the current record to come */
    int text_ended;         /* the current record's text stopped at a NUL */
    long long taken;        /* bytes taken from the stream so far */
};

#define STATUS_RECORDS_MORE 0    /* every byte taken, the reply goes on */
#define STATUS_RECORDS_END 1     /* the end record was taken */
#define STATUS_RECORDS_BROKEN -1 /* a length field with its top bit set */

/* Takes records from bytes[0..n) into report: each record's text up to its
 * first NUL is appended to report->text, which keeps at most
 * STATUS_REPORT_SIZE - 1 characters (truncated set when more came).  Stops
 * after the end record or a broken length field; *used (when not null)
 * tells how many bytes were taken.  Pure: no I/O, no module state. */
int status_take_records(struct record_stream *stream, struct status_report *report,
                        const char *bytes, size_t n, size_t *used);

#ifdef __cplusplus
}
#endif

#endif
