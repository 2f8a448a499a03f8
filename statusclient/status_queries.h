/* Queries to the monitoring daemon's status service: the status report with
 * a one-host cache and lookups of single variables by short name, the event
 * log, the host list and the classification of error replies.
 *
 * This is the compatibility interface: blocking calls without a time limit
 * over one module state, kept exactly as programs written against them
 * expect.  New code uses status_core.h (fetches bounded by a deadline, one
 * report object per host, many hosts at once), status_report.h (a report
 * read line by line with exact keys) and host_list.h (the host list read
 * strictly).  classify_reply's pure twin, reply_error_code, serves both.
 *
 * All of them share the module state below and are for one thread at a
 * time.  Only fetch_events prints (its two failure messages, to standard
 * output); everything else reports through results and net_errmsg.
 */
#ifndef OHMSENTRY_STATUS_QUERIES_H
#define OHMSENTRY_STATUS_QUERIES_H

#include <stddef.h>

#include "status_report.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The error codes of classify_reply, left in status_error_code, and its
 * pure twin reply_error_code: status_report.h. */

/* How a variable's value is read from its report line. */
#define STATUS_VAR_LINE 0 /* the rest of the line from the 12th column, blanks kept */
#define STATUS_VAR_WORD 1 /* the first word after the ":" */

/* The last reply text: a status report or an event log, at most 4095
 * characters, always terminated. */
extern char status_buffer[4096];
/* Host whose report status_buffer holds (cut at 255 characters). */
extern char status_host[256];
/* Length of the cached report; 0 means nothing is cached. */
extern int status_len;
/* Code of the last error reply classify_reply saw; 0 until then. */
extern int status_error_code;

struct status_var {
    const char *name; /* short name callers ask for, lower case */
    const char *key;  /* key of the report line, upper case */
    int kind;         /* STATUS_VAR_LINE or STATUS_VAR_WORD */
};
/* The 35 variables, ended by a row whose name is null. */
extern const struct status_var status_vars[];

/* 1 when status_buffer holds host's report (cached or fetched now), 0 on
 * failure with the reason in net_errmsg. */
int fetch_status(const char *host);
/* Sends "status" on fd and gathers the reply into status_buffer; 1 when it
 * ended with the end record, 0 otherwise.  Does not close fd. */
int fill_buffer(int fd);
/* Looks up a variable of host by short name (case-sensitive):
 *   1  result holds the value;
 *   0  result holds "Not found" (unknown name, or key not in the report)
 *      or the value "N/A";
 *  -1  no report could be had for host; result holds "N/A".
 * Every text stored is cut to result_size - 1 characters and terminated;
 * result should hold at least 10 bytes ("Not found").  A smaller buffer
 * receives the same texts cut to fit (nothing at all when result_size is
 * 0), and the result code is still judged on the whole value, so it never
 * depends on result_size.  A word variable whose line ends the report
 * before its value gets the empty value and 1. */
int lookup_status_var(const char *host, const char *name, char *result, size_t result_size);
/* Fetches host's event log into status_buffer and empties the status
 * cache.  1 on success; 0 on failure, with net_errmsg set and, when the
 * connection or the request failed, that message also written to
 * standard output. */
int fetch_events(const char *host);
/* 1 when a MONITOR line of hosts.conf in the configuration directory names
 * exactly host, or when hosts.conf cannot be opened; 0 otherwise. */
int check_monitored_host(const char *host);
/* -1 for an error reply of the daemon (and status_error_code set), 0 for
 * anything else (status_error_code left alone). */
int classify_reply(const char *line);

#ifdef __cplusplus
}
#endif

#endif
