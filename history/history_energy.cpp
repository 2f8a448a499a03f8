// The energy the pages and the metrics show: watt-hours of a span, from
// the samples' watts and the roll-ups' energy, and each host's running
// total.  Files older than watts (version 3) have neither.
#include "history_internal.h"

#include <cmath>

namespace {

// The first version whose samples have watts.
constexpr int ENERGY_VERSION = 3;

struct energy_row {
    double hundredths; // NaN when no watts
    long long known_seconds;
    bool host_known;
    int interval;
    long long last_cycle;
};

void energy_columns(sqlite3_stmt *s, energy_row *r)
{
    r->hundredths = sqlite3_column_type(s, 0) == SQLITE_NULL ? NAN : sqlite3_column_double(s, 0);
    r->known_seconds = static_cast<long long>(sqlite3_column_double(s, 1));
    r->host_known = sqlite3_column_int(s, 2) != 0;
    r->interval = sqlite3_column_int(s, 3);
    r->last_cycle = sqlite3_column_int64(s, 4);
}

// Whether the known seconds fall short of [from, now], counted to the last
// cycle (or to three intervals before now, when that is older: the
// recorder has stopped).  A sample stands for the seconds before it, so a
// span that was recorded throughout is covered whole; half an interval is
// forgiven for a poll that came a little late.
bool falls_short(const energy_row &r, long long from, long long now)
{
    long long end = now - 3LL * r.interval;
    if (r.last_cycle > end)
        end = r.last_cycle < now ? r.last_cycle : now;
    return r.known_seconds + r.interval / 2 < end - from;
}

void total_column(sqlite3_stmt *s, double *watt_hours)
{
    *watt_hours = sqlite3_column_double(s, 0);
}

} // namespace

extern "C" {

int history_host_energy(struct history_db *db, const char *host, long long from, long long now,
                        struct history_energy *energy)
{
    *energy = history_energy{NAN, 0, 1};
    clear_error(db);
    if (db->version < ENERGY_VERSION)
        return HISTORY_OK;
    sqlite3_stmt *s = statement(db, stmt::host_energy);
    if (s == nullptr)
        return HISTORY_ERROR;
    bind_text(s, 1, host);
    sqlite3_bind_int64(s, 2, from);
    sqlite3_bind_int64(s, 3, now);
    energy_row r{};
    int rc = read_row(db, s, "cannot read the energy", energy_columns, &r);
    if (rc <= 0 || !r.host_known)
        return rc < 0 ? rc : HISTORY_OK;
    energy->watt_hours = r.hundredths / 100;
    energy->known_seconds = r.known_seconds;
    energy->partial = falls_short(r, from, now);
    return HISTORY_OK;
}

int history_host_energy_total(struct history_db *db, const char *host, double *watt_hours)
{
    *watt_hours = 0;
    clear_error(db);
    if (db->version < ENERGY_VERSION)
        return 0;
    sqlite3_stmt *s = statement(db, stmt::host_energy_total);
    if (s != nullptr)
        bind_text(s, 1, host);
    return read_row(db, s, "cannot read the energy total", total_column, watt_hours);
}

} // extern "C"
