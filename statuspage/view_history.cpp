// A UPS's past on its page: the span asked for.
#include "status_views.h"

#include <cstring>

namespace {

const history_range ranges[] = {
    {"1h", 3600},
    {"24h", 24 * 3600},
    {"7d", 7 * 86400},
    {"30d", 30 * 86400},
};

} // namespace

bool find_history_range(const char *text, history_range *range)
{
    for (const history_range &r : ranges) {
        if (std::strcmp(r.name, text) == 0) {
            *range = r;
            return true;
        }
    }
    return false;
}

history_range default_history_range()
{
    return ranges[1];
}
