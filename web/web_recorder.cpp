#include "web_recorder.h"

#include "web_env.h"
#include "web_time.h"

#include <cstdio>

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
    return age <= static_cast<long long>(FRESH_INTERVALS) * interval;
}

void note_unreadable(recorder_source *source, const char *why)
{
    std::snprintf(source->error, sizeof source->error, "%s", why);
    std::snprintf(source->note, sizeof source->note, "The recorder's database cannot be read (%s); live readings.",
                  why);
}

} // namespace

void open_recorder_source(recorder_source *source, long long now)
{
    *source = {};
    bool named = false;
    const char *path = web_database_path(&named);
    if (!path)
        return;
    char why[HISTORY_ERROR_SIZE];
    int opened = history_open(path, HISTORY_READ, &source->db, why, sizeof why);
    if (opened != HISTORY_OK) {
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
