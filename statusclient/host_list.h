/* The host list hosts.conf, read strictly for the web programs.
 *
 * check_monitored_host (status_queries.h) keeps its lenient reading: every
 * host counts as monitored when the file cannot be opened.  A program that
 * serves pages for the hosts of the list reads it once with read_host_list
 * or read_host_list_until and decides everything from that one reading, so
 * the answer cannot change between a check and a use.
 *
 * Strict means:
 * - only a regular file of at most HOST_LIST_MAX_BYTES is read, and it is
 *   read whole: when its size, modification time, inode or device differ
 *   between the start and the end of the read, it changed meanwhile and is
 *   read again;
 * - a last line without its newline is what a writer pausing mid-write
 *   leaves, so it is trusted only once the file has not changed for a
 *   second; until then the file is read again;
 * - a file that stays unsettled until the deadline counts as unreadable.
 *   Replace the list atomically (write a new file, then rename it over the
 *   old one): an in-place rewrite that keeps the size within one tick of
 *   the file system's clock cannot be told from no change;
 * - a UTF-8 byte-order mark at the start is skipped;
 * - a MONITOR line is one whose first word is exactly "MONITOR", from the
 *   first column; words are separated by spaces and tabs, and a line's
 *   trailing carriage return (CRLF files) is not part of it;
 * - a line longer than HOST_LIST_LINE_MAX is skipped whole, never read in
 *   pieces;
 * - the host, the second word, must be one of
 *     an IPv4 address a.b.c.d, each part 0 to 255 in decimal without
 *       leading zeros ("127.1", "0x7f.0.0.1" or "010.0.0.1", which the
 *       resolver would read as some other address, are refused);
 *     an IPv6 address as inet_pton reads it, without brackets or zone;
 *     a host name of ASCII letters, digits, '-', '_' and '.', beginning
 *       with a letter, digit or '_', with no empty label (one final '.'
 *       is allowed), that is neither digits and dots alone nor anything
 *       the resolver would take for an IPv4 address;
 *   and fit host_entry's field.  Any other MONITOR line (no host, a host
 *   not of that form or not valid UTF-8, a NUL byte, a line too long) is
 *   left out, and the reader says so on its warnings stream, naming the
 *   line by its number and never repeating its bytes.  So every host that
 *   reaches a page or a metric label is plain text that stands for one
 *   address or one name.
 */
#ifndef OHMSENTRY_HOST_LIST_H
#define OHMSENTRY_HOST_LIST_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_LIST_MAX 512               /* entries kept; later ones are counted, not kept */
#define HOST_LIST_MAX_BYTES (1024 * 1024)
#define HOST_LIST_LINE_MAX 1023         /* characters of one line, newline excluded */
/* How long read_host_list goes on reading a list that is being written. */
#define HOST_LIST_WAIT_SECONDS 2.0

struct host_entry {
    char host[256];        /* the second word of the MONITOR line */
    char description[256]; /* the rest of the line, trimmed, one pair of
                              surrounding double quotes removed */
};

/* Reads the MONITOR entries of confdir/hosts.conf into entries (at most
 * max, in file order).  Returns how many (0 or more), or -1 when the list
 * cannot be read: missing, not a regular file, too large, a path that does
 * not fit, a read error, or still changing after deadline_ms (a time of
 * status_clock_ms(), status_core.h; one past already allows one reading
 * and no retry).  The reason then goes to why (terminated, cut to
 * why_size).  *dropped (when not null) is set to the number of MONITOR
 * lines with a valid host past the first max.  Each MONITOR line left out
 * for its form is named by one line on warnings, unless that is null. */
int read_host_list_until(const char *confdir, struct host_entry *entries, int max,
                         long long deadline_ms, int *dropped, FILE *warnings, char *why,
                         size_t why_size);

/* read_host_list_until with a deadline HOST_LIST_WAIT_SECONDS from now,
 * nothing counted and no warnings. */
int read_host_list(const char *confdir, struct host_entry *entries, int max, char *why,
                   size_t why_size);

/* 1 when host is exactly the host of one of the count entries, else 0. */
int host_list_contains(const struct host_entry *entries, int count, const char *host);

/* The first of the count entries whose host is exactly host, or null. */
const struct host_entry *host_list_find(const struct host_entry *entries, int count, const char *host);

#ifdef __cplusplus
}
#endif

#endif
