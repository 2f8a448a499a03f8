/* The reentrant core of the status client: one report object per host and
 * fetches that always give up by a deadline.
 *
 * Unlike the queries of status_queries.h, nothing here touches module
 * state: every fetch works on the status_report it is given, so several
 * hosts can be fetched at once (status_fetch_fleet) and a program may keep
 * as many reports as it likes.  A deadline is a point on the monotonic
 * clock (status_deadline_in) and bounds everything a fetch does: the name
 * lookup, the connection, the request and every read of the reply.  The
 * descriptor is closed on every path before a fetch returns.
 *
 * Host names go through the system resolver, so names, dotted IPv4 and
 * IPv6 literals all work.  A name's addresses are raced in the resolver's
 * order: the next one starts 250 ms after the one before while that is
 * still connecting (at once when it fails), the first to connect wins and
 * the others are closed, all within the deadline.  The sockets a fleet
 * has open at once stay below the process's descriptor limit
 * (RLIMIT_NOFILE, less the descriptors already open and a margin); the
 * hosts past it wait for a socket to close.  Every error names the host,
 * its port and, for a name, the address it concerns.  Nothing prints,
 * nothing raises a signal.
 */
#ifndef OHMSENTRY_STATUS_CORE_H
#define OHMSENTRY_STATUS_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Room for one reply text: a report is about 1.5 KiB, an event log grows
 * with the events the daemon keeps; longer text is cut, still terminated. */
#define STATUS_REPORT_SIZE 16384
#define STATUS_HOST_SIZE 256  /* a host name of hosts.conf, terminated */
#define STATUS_ERROR_SIZE 320 /* the reason of a failure, terminated */

/* Outcome of a fetch, left in status_report.result and returned. */
#define STATUS_FETCH_OK 0
#define STATUS_FETCH_RESOLVE -1 /* the host name cannot be resolved */
#define STATUS_FETCH_CONNECT -2 /* no address of the host accepted a connection */
#define STATUS_FETCH_TIMEOUT -3 /* the deadline passed first */
#define STATUS_FETCH_BROKEN -4  /* the reply broke off or is not valid records */
#define STATUS_FETCH_SYSTEM -5  /* no socket or no memory on this side */

struct status_report {
    char host[STATUS_HOST_SIZE]; /* whom to ask; set by status_report_init */
    int port;                    /* STATUS_PORT unless the caller changes it */
    int result;                  /* STATUS_FETCH_*; STATUS_FETCH_OK until fetched */
    char text[STATUS_REPORT_SIZE]; /* the reply's records joined, terminated */
    int len;                     /* characters in text */
    int truncated;               /* 1 when the reply was longer than text
                                    holds: text has its start, or for
                                    "events" its newest whole lines */
    char error[STATUS_ERROR_SIZE]; /* why it failed, e.g. "timed out after
                                      2.0 s waiting for 10.0.0.5 port 7000";
                                      empty on success */
    double seconds;              /* wall time the fetch took */
};

/* The monotonic clock, the one every part of this tree reads: in
 * microseconds, and the same clock in milliseconds. */
long long status_clock_us(void);
long long status_clock_ms(void);
/* The point seconds from now (negative or NaN counts as now). */
long long status_deadline_in(double seconds);

/* Empties the report and names its host (cut to 255 characters) and port. */
void status_report_init(struct status_report *report, const char *host);

/* Sends command ("status" or "events") to report->host and gathers the
 * reply into report->text, until the end record or the deadline.  An event
 * log longer than text keeps its newest whole lines (the daemon sends it
 * oldest first); any other reply keeps its start.  Returns report->result:
 * STATUS_FETCH_OK, or a failure with report->error set. */
int status_fetch(struct status_report *report, const char *command, long long deadline_ms);

/* status_fetch for count reports at once, all bounded by one deadline;
 * each report keeps its own result.  Returns how many succeeded. */
int status_fetch_fleet(struct status_report *reports, int count, const char *command,
                       long long deadline_ms);

#ifdef __cplusplus
}
#endif

#endif
