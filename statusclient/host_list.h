/* The host list hosts.conf, read strictly for the web programs.
 *
 * check_monitored_host (status_queries.h) keeps its lenient reading: every
 * host counts as monitored when the file cannot be opened.  A program that
 * serves pages for the hosts of the list reads it once with read_host_list
 * and decides everything from that one reading, so the answer cannot
 * change between a check and a use.
 *
 * Strict means: only a regular file of at most HOST_LIST_MAX_BYTES is read;
 * a MONITOR line is one whose first word is exactly "MONITOR"; a line
 * longer than HOST_LIST_LINE_MAX is skipped whole, never read in pieces.
 */
#ifndef OHMSENTRY_HOST_LIST_H
#define OHMSENTRY_HOST_LIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_LIST_MAX 512               /* entries kept; later lines are ignored */
#define HOST_LIST_MAX_BYTES (1024 * 1024)
#define HOST_LIST_LINE_MAX 1023         /* characters of one line, newline excluded */

struct host_entry {
    char host[256];        /* the second word of the MONITOR line */
    char description[256]; /* the rest of the line, trimmed, one pair of
                              surrounding double quotes removed */
};

/* Reads the MONITOR entries of confdir/hosts.conf into entries (at most
 * max, in file order).  Returns how many (0 or more), or -1 when the list
 * cannot be read: missing, not a regular file, too large, a path that does
 * not fit, or a read error; the reason then goes to why (terminated, cut
 * to why_size). */
int read_host_list(const char *confdir, struct host_entry *entries, int max, char *why,
                   size_t why_size);

/* 1 when host is exactly the host of one of the count entries, else 0. */
int host_list_contains(const struct host_entry *entries, int count, const char *host);

#ifdef __cplusplus
}
#endif

#endif
