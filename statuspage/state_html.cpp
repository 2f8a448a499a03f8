// The pieces of a host's state that every page writes the same way.
#include "host_state.h"

#include "web_response.h"
#include "web_time.h"

void write_age_html(std::FILE *out, const host_state &state)
{
    long long age = 0;
    if (!report_age(state, &age))
        return;
    char duration[32];
    write_duration(duration, sizeof duration, age);
    if (age > STALE_SECONDS)
        web_printf(out, " <strong class=\"stale\">stale, %s old</strong>", duration);
    else
        web_printf(out, " <span class=\"muted\">(%s ago)</span>", duration);
}

void write_on_battery_html(std::FILE *out, const host_state &state)
{
    if (state.on_battery_since <= 0)
        return;
    char duration[32];
    char since[32];
    write_duration(duration, sizeof duration, state.as_of - state.on_battery_since);
    write_clock_minutes(since, sizeof since, state.on_battery_since, state.as_of);
    web_printf(out, "<span class=\"since\">On battery for %s (since %s)</span>", duration, since);
}

void write_as_of_html(std::FILE *out, data_source source, long long as_of)
{
    char clock[16];
    write_clock(clock, sizeof clock, as_of);
    web_printf(out, "<p class=\"muted asof\">As of %s, %s.</p>\n", clock,
               source == data_source::live ? "live from each UPS host"
                                           : "from the recorder's database");
}
