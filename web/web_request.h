// The request policy both web programs share: which hosts a request may
// ask, from one reading of the host list.  What counts as an answer of a
// daemon is the status client's report_answered (status_report.h).
#pragma once

#include "host_list.h"
#include "status_core.h"

// The host served when the host list cannot be read.
inline constexpr const char LOCAL_HOST[] = "127.0.0.1";

// The one reading of the host list a request decides everything from.
// When the list cannot be read it holds LOCAL_HOST alone and why says so.
struct host_list_view {
    const host_entry *entries;
    int count;
    bool readable;
    const char *why; // empty when readable
    int dropped;     // hosts past the first HOST_LIST_MAX, left out
};

// Reads confdir/hosts.conf into module storage (one list per request).  A
// list caught while it is being written is read again within half the time
// left before deadline_ms, so the hosts keep the other half.  Each line
// left out, and hosts past the list's capacity, get a line on standard
// error, where the server's error log collects it; program names the
// writer of the capacity line.
host_list_view read_request_host_list(const char *program, const char *confdir, long long deadline_ms);
// The entry whose host is exactly host, or null: the only way a host named
// by a request is let through to a connection.
const host_entry *find_listed_host(const host_list_view &list, const char *host);
