/*
 * Turns the short key of a report line into words for a reader by searching a constant table from
 * the top. The table and its row type stay private to this unit, and the one function outside
 * hands out pointers to string literals, so callers free nothing and the text lasts as long as the
 * program. A key without a row is an ordinary outcome: the result is null and the caller decides
 * what to show.
 */
#include "report_names.h"

#include <cstring>

namespace {

struct key_name {
    const char *key;
    const char *name;
};

// The keys the daemon writes, in the order of its report.
const key_name key_names[] = {
    {"DATE", "time of this report"},
    {"HOSTNAME", "host the daemon runs on"},
    {"VERSION", "daemon version"},
    {"RELEASE", "daemon release"},
    {"UPSNAME", "UPS name"},
    {"CABLE", "cable"},
    {"DRIVER", "driver"},
    {"UPSMODE", "mode"},
    {"STARTTIME", "daemon started"},
    {"MODEL", "model name"},
    {"UPSMODEL", "full model name"},
    {"STATUS", "status"},
    {"STATFLAG", "status bits"},
    {"LINEV", "line voltage"},
    {"LOADPCT", "load"},
    {"LOADAPNT", "apparent load"},
    {"BCHARGE", "battery charge"},
    {"TIMELEFT", "runtime left"},
    {"MBATTCHG", "shutdown at battery charge"},
    {"MINTIMEL", "shutdown at runtime left"},
    {"MAXTIME", "shutdown after time on battery"},
    {"MAXLINEV", "highest line voltage"},
    {"MINLINEV", "lowest line voltage"},
    {"OUTPUTV", "output voltage"},
    {"SENSE", "line sensitivity"},
    {"DWAKE", "wake-up delay"},
    {"DSHUTD", "shutdown delay"},
    {"DLOWBATT", "low battery warning"},
    {"LOTRANS", "low transfer voltage"},
    {"HITRANS", "high transfer voltage"},
    {"RETPCT", "charge needed to restart"},
    {"ITEMP", "internal temperature"},
    {"ALARMDEL", "alarm delay"},
    {"BATTV", "battery voltage"},
    {"LINEFREQ", "line frequency"},
    {"LASTXFER", "reason of the last transfer"},
    {"NUMXFERS", "transfers to battery"},
    {"XONBATT", "last transfer to battery"},
    {"TONBATT", "time on battery now"},
    {"CUMONBATT", "total time on battery"},
    {"XOFFBATT", "last transfer off battery"},
    {"LASTSTEST", "last self-test"},
    {"SELFTEST", "self-test result"},
    {"STESTI", "self-test interval"},
    {"SERIALNO", "serial number"},
    {"BATTDATE", "battery date"},
    {"NOMOUTV", "nominal output voltage"},
    {"NOMINV", "nominal input voltage"},
    {"NOMBATTV", "nominal battery voltage"},
    {"NOMPOWER", "nominal power"},
    {"NOMAPNT", "nominal apparent power"},
    {"HUMIDITY", "humidity"},
    {"AMBTEMP", "ambient temperature"},
    {"EXTBATTS", "external batteries"},
    {"BADBATTS", "bad batteries"},
    {"FIRMWARE", "firmware"},
};

} // namespace

// The key must be a terminated string, not null, because strcmp reads it at once. It must also
// come without padding: "LINEV " with a trailing blank finds nothing.
const char *report_key_name(const char *key)
{
    // Whole strings are compared, case included, so "MODEL" cannot match the row for "UPSMODEL".
    // The first match wins; a second row with the same key would never be reached.
    for (const key_name &k : key_names)
        if (std::strcmp(k.key, key) == 0)
            return k.name;
    return nullptr;
}
