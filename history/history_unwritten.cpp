// What the cycles judged while the database could not be written (a full
// disk, an I/O error): each host's state kept in memory, so the next cycle
// judges against what the failed one saw rather than the older state in
// the file, and every transition is found, and told, once.  When a cycle
// can be written again, the outages that began or ended meanwhile are
// written with it and the memory is forgotten.
#include "history_internal.h"

#include "text_helpers.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

unwritten_host *find_by_name(history_db *db, const char *host)
{
    for (int i = 0; i < db->unwritten_count; ++i)
        if (std::strcmp(db->unwritten[i].name, host) == 0)
            return &db->unwritten[i];
    return nullptr;
}

unwritten_host *find_by_id(history_db *db, long long id)
{
    for (int i = 0; i < db->unwritten_count; ++i)
        if (db->unwritten[i].state.id == id)
            return &db->unwritten[i];
    return nullptr;
}

double lower(double kept, double seen)
{
    if (std::isnan(seen))
        return kept;
    return std::isnan(kept) || seen < kept ? seen : kept;
}

// An outage that ended meanwhile: closes the file's ongoing one when it is
// the one that ended, else adds it whole.
int write_ended_outage(history_db *db, const unwritten_host &u, history_host_state *in_file,
                       const unwritten_outage &o)
{
    if (in_file->outage_open && u.file_outage && o.start == u.file_outage_start) {
        in_file->outage_open = 0;
        int rc = history_lower_outage(db, in_file->id, o.lowest_charge, o.lowest_runtime);
        return rc == HISTORY_OK ? history_close_outage(db, in_file->id, o.end, o.ended) : rc;
    }
    sqlite3_stmt *s = host_statement(db, stmt::add_ended_outage, in_file->id);
    if (s == nullptr)
        return HISTORY_ERROR;
    sqlite3_bind_int64(s, 2, o.start);
    sqlite3_bind_int64(s, 3, o.end);
    bind_text(s, 4, o.ended);
    bind_reading(s, 5, o.lowest_charge);
    bind_reading(s, 6, o.lowest_runtime);
    return run(db, s, "cannot store an outage");
}

} // namespace

int unwritten_load(history_db *db, const char *host, history_host_state *state)
{
    if (unwritten_host *u = find_by_name(db, host)) {
        *state = u->state;
        return HISTORY_OK;
    }
    if (db->unwritten == nullptr)
        db->unwritten = new (std::nothrow) unwritten_host[UNWRITTEN_HOSTS_MAX];
    if (db->unwritten == nullptr || db->unwritten_count == UNWRITTEN_HOSTS_MAX)
        return fail_text(db, "cannot keep the host's state in memory");
    unwritten_host &u = db->unwritten[db->unwritten_count];
    u = unwritten_host{};
    copy_cut(u.name, sizeof u.name, host);
    u.state = *state; // as a new host's
    // A host without a row gets none now: the file cannot be written.
    int found = find_host_state(db, host, &u.state);
    if (found < 0)
        return found;
    if (found == 0)
        u.state.id = -1 - db->unwritten_count;
    u.file_outage = u.state.outage_open != 0;
    u.file_outage_start = u.state.outage_start;
    ++db->unwritten_count;
    *state = u.state;
    return HISTORY_OK;
}

int unwritten_write(history_db *db, const char *host, history_host_state *state)
{
    unwritten_host *u = find_by_name(db, host);
    if (u == nullptr)
        return HISTORY_OK;
    for (int i = 0; i < u->closed_count; ++i) {
        int rc = write_ended_outage(db, *u, state, u->closed[i]);
        if (rc != HISTORY_OK)
            return rc;
    }
    if (u->state.outage_open) {
        bool same = state->outage_open && u->file_outage && u->state.outage_start == u->file_outage_start;
        int rc = same ? history_lower_outage(db, state->id, u->state.outage_lowest_charge,
                                             u->state.outage_lowest_runtime)
                      : history_open_outage(db, state->id, u->state.outage_start, u->state.outage_lowest_charge,
                                            u->state.outage_lowest_runtime);
        if (rc != HISTORY_OK)
            return rc;
    }
    long long id = state->id;
    *state = u->state;
    state->id = id;
    return HISTORY_OK;
}

void unwritten_put_state(history_db *db, const history_host_state *state)
{
    unwritten_host *u = find_by_id(db, state->id);
    if (u == nullptr)
        return;
    // The outage's fields are the outage calls' to keep.
    history_host_state kept = u->state;
    u->state = *state;
    u->state.outage_open = kept.outage_open;
    u->state.outage_start = kept.outage_start;
    u->state.outage_lowest_charge = kept.outage_lowest_charge;
    u->state.outage_lowest_runtime = kept.outage_lowest_runtime;
}

void unwritten_open_outage(history_db *db, long long host_id, long long start, double charge, double runtime)
{
    if (unwritten_host *u = find_by_id(db, host_id)) {
        u->state.outage_open = 1;
        u->state.outage_start = start;
        u->state.outage_lowest_charge = charge;
        u->state.outage_lowest_runtime = runtime;
    }
}

void unwritten_lower_outage(history_db *db, long long host_id, double charge, double runtime)
{
    unwritten_host *u = find_by_id(db, host_id);
    if (u == nullptr || !u->state.outage_open)
        return;
    u->state.outage_lowest_charge = lower(u->state.outage_lowest_charge, charge);
    u->state.outage_lowest_runtime = lower(u->state.outage_lowest_runtime, runtime);
}

void unwritten_close_outage(history_db *db, long long host_id, long long end, const char *ended)
{
    unwritten_host *u = find_by_id(db, host_id);
    if (u == nullptr || !u->state.outage_open)
        return;
    u->state.outage_open = 0;
    if (u->closed_count == UNWRITTEN_OUTAGES_MAX) // a flapping host: its oldest goes
        std::memmove(u->closed, u->closed + 1, sizeof u->closed[0] * (UNWRITTEN_OUTAGES_MAX - 1));
    else
        ++u->closed_count;
    unwritten_outage &o = u->closed[u->closed_count - 1];
    o.start = u->state.outage_start;
    o.end = end > o.start ? end : o.start;
    copy_cut(o.ended, sizeof o.ended, ended);
    o.lowest_charge = u->state.outage_lowest_charge;
    o.lowest_runtime = u->state.outage_lowest_runtime;
}

extern "C" {

void history_memory_only(struct history_db *db, int on)
{
    db->memory_only = on != 0;
}

int history_has_unwritten(struct history_db *db)
{
    return db->unwritten_count > 0;
}

void history_forget_unwritten(struct history_db *db)
{
    db->unwritten_count = 0;
}

} // extern "C"
