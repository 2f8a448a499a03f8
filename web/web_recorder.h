// Where a request's readings come from: the recorder's database when it is
// fresh, the daemons themselves otherwise.  One rule for both web
// programs: a database whose last completed cycle is at most three of its
// intervals old answers alone, and no daemon is asked.
//
// The store is only named here, never included: a part built on web that
// reads no history itself compiles without the store's header, and one
// that does (the views, the metrics) includes and links it on its own.
#pragma once

#include <cstddef>

struct history_db;
struct history_latest;

// The store's message of why a database cannot be read, whole
// (HISTORY_ERROR_SIZE; web_recorder.cpp checks they agree).
inline constexpr size_t RECORDER_ERROR_SIZE = 512;

struct recorder_source {
    history_db *db;            // open for reading, or null: no database
    bool fresh;                // answer from the database alone
    int interval_seconds;      // the recorder's, 0 when it never wrote
    long long last_cycle;      // its last completed cycle, 0 when none
    char note[RECORDER_ERROR_SIZE + 96]; // why the readings are live, for
                                         // the page; empty when there is
                                         // nothing to say (no database, or
                                         // fresh)
    char error[RECORDER_ERROR_SIZE];     // why a database in use cannot be
                                         // read, for scripts; else empty
};

// Opens the database OHMSENTRY_DATABASE names (web_database_path) and
// judges it at now.  A database that cannot be opened is no database, with
// the reason in note when the setting named it.
void open_recorder_source(recorder_source *source, long long now);
void close_recorder_source(recorder_source *source);

// Where the recorder's latest of hosts[index] goes (place), and what to do
// once it is there (filled; may be null).
struct recorded_reader {
    history_latest *(*place)(void *context, int index);
    void (*filled)(void *context, int index, const history_latest &latest);
    void *context;
};
// Reads the latest of each of the count hosts (at most HOST_LIST_MAX) that
// the recorder has seen, all in one query; a host named twice gets it at
// each of its indices.  HISTORY_OK or the store's negative code.
int read_recorded_hosts(history_db *db, const char *const *hosts, int count, const recorded_reader &reader);
