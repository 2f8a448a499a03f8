/*
 * Chooses, for one request, between the recorder's database and live readings, and matches
 * database rows to the caller's host list. open_recorder_source opens the store, begins a read and
 * judges how recent the last cycle is. read_recorded_hosts then works on a database handle through
 * two callbacks that share one file-level lookup. close_recorder_source ends the read before it
 * closes the handle.
 */
#include "web_recorder.h"

#include "history_store.h"
#include "host_list.h"
#include "web_env.h"
#include "web_time.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

static_assert(RECORDER_ERROR_SIZE == HISTORY_ERROR_SIZE, "a store's message fits the source's, whole");

namespace {

constexpr int FRESH_INTERVALS = 3;

bool is_fresh(long long last_cycle, int interval, long long now)
{
    if (last_cycle <= 0 || interval <= 0)
        return false;
    long long age = now - last_cycle;
    // A clock set back a little makes a recent cycle look ahead of now; it
    // is no less fresh for that.
    if (age < 0)
        age = -age;
    // The limit itself still counts: at an interval of 60, an age of 180 is fresh and 181 is not.
    // The cast keeps the product from overflowing int.
    return age <= static_cast<long long>(FRESH_INTERVALS) * interval;
}

void note_unreadable(recorder_source *source, const char *why)
{
    std::snprintf(source->error, sizeof source->error, "%s", why);
    std::snprintf(source->note, sizeof source->note, "The recorder's database cannot be read (%s); live readings.",
                  why);
}

// The hosts of read_recorded_hosts by name, to find a row's indices.
struct host_lookup {
    const char *const *hosts;
    int count;
    int order[HOST_LIST_MAX]; // indices, by name
    const recorded_reader *reader;
    const int *first, *last;  // the indices of the row being read
};
// The sort's captureless lambda reads this too, so one read must finish before another starts.
host_lookup lookup;

// Finds the run of equal names in the sorted order. For hosts b, a, b the order is 1, 0, 2; row
// "b" spans the last two entries and place gets index 0. An unlisted host yields null.
history_latest *place_row(void *context, const char *host)
{
    auto *l = static_cast<host_lookup *>(context);
    auto less = [l](int index, const char *name) { return std::strcmp(l->hosts[index], name) < 0; };
    l->first = std::lower_bound(l->order, l->order + l->count, host, less);
    l->last = l->first;
    while (l->last < l->order + l->count && std::strcmp(l->hosts[*l->last], host) == 0)
        ++l->last;
    return l->first < l->last ? l->reader->place(l->reader->context, *l->first) : nullptr;
}

// Relies on the range place_row left for this same row. The first index already holds the data;
// repeats of the name get a copy.
void row_filled(void *context, const char *, history_latest *latest)
{
    auto *l = static_cast<host_lookup *>(context);
    const recorded_reader &r = *l->reader;
    for (const int *at = l->first; at < l->last; ++at) {
        history_latest *slot = at == l->first ? latest : r.place(r.context, *at);
        if (slot != latest)
            *slot = *latest;
        if (r.filled)
            r.filled(r.context, *at, *slot);
    }
}

} // namespace

int read_recorded_hosts(history_db *db, const char *const *hosts, int count, const recorded_reader &reader)
{
    lookup.hosts = hosts;
    // order has room for HOST_LIST_MAX indices; hosts past that are left out.
    lookup.count = std::min(count, HOST_LIST_MAX);
    lookup.reader = &reader;
    for (int i = 0; i < lookup.count; ++i)
        lookup.order[i] = i;
    // Stable, so among equal names the earliest in the list comes first and receives the row
    // directly.
    std::stable_sort(lookup.order, lookup.order + lookup.count,
                     [](int a, int b) { return std::strcmp(lookup.hosts[a], lookup.hosts[b]) < 0; });
    return history_fleet_latest(db, place_row, row_filled, &lookup);
}

void open_recorder_source(recorder_source *source, long long now)
{
    *source = {};
    bool named = false;
    const char *path = web_database_path(&named);
    // No path leaves the source reset and without a note.
    if (!path)
        return;
    char why[HISTORY_ERROR_SIZE];
    int opened = history_open(path, HISTORY_READ, &source->db, why, sizeof why);
    if (opened != HISTORY_OK) {
        // Null here makes close_recorder_source skip ending a read that never began.
        source->db = nullptr;
        // The default place gone between the look and the open says nothing.
        if (named || opened != HISTORY_MISSING)
            note_unreadable(source, why);
        return;
    }
    // The whole request reads one snapshot, from the judgement of its
    // freshness to the last host.
    if (history_read_begin(source->db) != HISTORY_OK ||
        history_recorder_info(source->db, &source->interval_seconds, &source->last_cycle) < 0) {
        note_unreadable(source, history_error(source->db));
        // The handle stays open for close_recorder_source to release.
        return;
    }
    source->fresh = is_fresh(source->last_cycle, source->interval_seconds, now);
    if (source->fresh)
        return;
    if (source->last_cycle <= 0) {
        std::snprintf(source->note, sizeof source->note, "%s", "The recorder has not written yet; live readings.");
        return;
    }
    char since[32];
    write_clock_minutes(since, sizeof since, source->last_cycle, now);
    std::snprintf(source->note, sizeof source->note, "The recorder has not written since %s; live readings.",
                  since);
}

void close_recorder_source(recorder_source *source)
{
    if (source->db)
        history_read_end(source->db);
    history_close(source->db);
    source->db = nullptr;
}
