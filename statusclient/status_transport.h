/* Record transport to the monitoring daemon's status service.
 *
 * This is the compatibility interface, under status_queries.h: blocking
 * calls with their results and messages kept exactly as programs written
 * against them expect.  New code fetches through status_core.h, which
 * bounds the name lookup, the connection and every read by one deadline.
 *
 * A record is a 2-byte big-endian length followed by that many bytes; a
 * record of length 0 ends a reply (from the daemon) or the conversation
 * (from the client).  One connection carries one exchange:
 *   tcp_open, net_send (the request), net_recv until it returns 0 or less,
 *   net_close.
 * After a negative result of net_send or net_recv the stream may stand
 * inside a record, and net_close is the only call left for that descriptor.
 *
 * Nothing here prints.  Failures leave a message in net_errmsg and, when a
 * read or write on the connection failed, the errno in net_errno.  All
 * calls block; the layer is for one thread at a time.
 *
 * Writes go out with send(MSG_NOSIGNAL): a peer that has gone away makes
 * the write fail with EPIPE instead of raising SIGPIPE in the caller, so
 * the descriptors passed in must be sockets.
 */
#ifndef OHMSENTRY_STATUS_TRANSPORT_H
#define OHMSENTRY_STATUS_TRANSPORT_H

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_PORT 7000

/* Last failure of this layer; null until the first one, never cleared. */
extern const char *net_errmsg;
/* errno of the last failed read or write on a connection; never cleared. */
extern int net_errno;

/* n once n bytes are in buf; 0 if n <= 0 or the stream ended first;
 * -1 on a read error.  Interrupted reads are repeated; EAGAIN (a receive
 * timeout ran out, or nothing to read on a non-blocking socket) is an
 * error like any other. */
int read_nbytes(int fd, char *buf, int n);
/* n once all n bytes are written; 0 if n <= 0; otherwise the failing
 * send's result (-1, or 0 if it wrote nothing).  Not repeated on EINTR. */
int write_nbytes(int fd, const char *buf, int n);
/* Payload length (1..maxlen) of the record now in buf, 0 for the end
 * record, -1 if no length field could be read, -2 for any other failure.
 * Adds no terminator. */
int net_recv(int fd, char *buf, int maxlen);
/* Sends one record of len bytes (0 sends the end record); len or -1.
 * A len the length field cannot carry (below 0 or above 32767) sends
 * nothing and fails with "net_send: record length too large". */
int net_send(int fd, const char *buf, int len);
/* Connected stream socket to host (dotted IPv4 or a name) on port, or -1.
 * The second argument is not used; callers pass 0. */
int tcp_open(const char *host, int unused, int port);
/* Sends the end record (its result ignored) and closes fd. */
void net_close(int fd);

#ifdef __cplusplus
}
#endif

#endif
