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

#ifdef __cplusplus
}
#endif

#endif
