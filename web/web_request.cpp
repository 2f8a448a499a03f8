/*
 * Reads the host list into static storage and looks requested hosts up in it. A view points into
 * that storage, so another read changes what earlier views show.
 */
#include "web_request.h"

#include <cstdio>

namespace {

host_entry entries[HOST_LIST_MAX];
char list_why[256];

} // namespace

host_list_view read_request_host_list(const char *program, const char *confdir, long long deadline_ms)
{
    long long now = status_clock_ms();
    // With 4000 ms left, the list gets 2000; a deadline already passed is handed on unchanged.
    long long list_deadline = deadline_ms > now ? now + (deadline_ms - now) / 2 : deadline_ms;
    int dropped = 0;
    int count = read_host_list_until(confdir, entries, HOST_LIST_MAX, list_deadline, &dropped, stderr, list_why,
                                     sizeof list_why);
    // Only a negative count is a failure; a count of 0 gives a readable, empty list.
    if (count < 0) {
        std::snprintf(entries[0].host, sizeof entries[0].host, "%s", LOCAL_HOST);
        entries[0].description[0] = '\0';
        return {entries, 1, false, list_why, 0};
    }
    if (dropped > 0)
        std::fprintf(stderr, "%s: %s/hosts.conf names %d hosts; only the first %d are served\n", program, confdir,
                     count + dropped, count);
    return {entries, count, true, "", dropped};
}

const host_entry *find_listed_host(const host_list_view &list, const char *host)
{
    return host_list_find(list.entries, list.count, host);
}
