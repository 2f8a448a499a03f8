/* Entries behind the public queries, for the tools and tests of this tree;
 * not installed. */
#ifndef OHMSENTRY_STATUS_INTERNAL_H
#define OHMSENTRY_STATUS_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* check_monitored_host with the configuration directory given. */
int check_monitored_host_in(const char *confdir, const char *host);
/* The event-log exchange on a connected fd, which it always closes; what
 * fetch_events does once the connection is open. */
int read_events(int fd);

#ifdef __cplusplus
}
#endif

#endif
