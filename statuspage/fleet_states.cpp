// The states of the hosts a page shows, from wherever the request's
// readings come from.
#include "host_state.h"

#include <ctime>

namespace {

// What the recorder knows of each host of the list (about 33 KiB each);
// only the entries a request uses are ever touched.
history_latest recorded[HOST_LIST_MAX];

// Whether the recorder has seen host; a database that cannot say counts
// as not.
bool read_latest(const recorder_source &source, const char *host, history_latest *latest)
{
    return history_host_latest(source.db, host, latest) == 1;
}

void add_recorded_past(const recorder_source &source, host_state *state, history_latest *latest)
{
    if (!source.db || state->reachable)
        return;
    if (read_latest(source, state->entry->host, latest))
        add_last_known(state, *latest);
}

// Which hosts of the list the recorder has seen, read all at once.
bool seen[HOST_LIST_MAX];
const char *hosts[HOST_LIST_MAX];

history_latest *place_recorded(void *, int index)
{
    seen[index] = true;
    return &recorded[index];
}

void read_all_latest(const recorder_source &source, const host_list_view &list, int count)
{
    for (int i = 0; i < count; ++i) {
        seen[i] = false;
        hosts[i] = list.entries[i].host;
    }
    read_recorded_hosts(source.db, hosts, count, recorded_reader{place_recorded, nullptr, nullptr});
}

} // namespace

int collect_fleet_states(const host_list_view &list, const recorder_source &source, long long deadline_ms,
                         host_state *states)
{
    int count = list.count < HOST_LIST_MAX ? list.count : HOST_LIST_MAX;
    if (source.fresh) {
        // A database that cannot say leaves the hosts not yet read unseen.
        read_all_latest(source, list, count);
        for (int i = 0; i < count; ++i)
            recorded_host_state(list.entries[i], i, recorded[i], seen[i], &states[i]);
        return count;
    }
    status_report *reports = fetch_fleet(list, deadline_ms);
    long long now = std::time(nullptr);
    for (int i = 0; i < count; ++i) {
        live_host_state(list.entries[i], i, reports[i], now, &states[i]);
        add_recorded_past(source, &states[i], &recorded[i]);
    }
    return count;
}

void collect_host_state(const host_list_view &list, const host_entry &entry, const recorder_source &source,
                        long long deadline_ms, host_state *state)
{
    static status_report report;
    int index = static_cast<int>(&entry - list.entries);
    if (source.fresh) {
        bool seen = read_latest(source, entry.host, &recorded[0]);
        recorded_host_state(entry, index, recorded[0], seen, state);
        return;
    }
    status_report_init(&report, entry.host);
    status_fetch(&report, "status", deadline_ms);
    live_host_state(entry, index, report, std::time(nullptr), state);
    add_recorded_past(source, state, &recorded[0]);
}
