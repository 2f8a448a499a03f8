/*
 * Sets TZ for the length of a scope and then restores it, unset included, with tzset after each
 * change so that the C library takes it up.
 */
#include "time_zone.h"

#include <cstdlib>
#include <ctime>

scoped_time_zone::scoped_time_zone(const char *tz)
{
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied, because setenv may invalidate the text getenv returned.
    saved_ = old ? old : "";
    set(tz);
}

scoped_time_zone::~scoped_time_zone()
{
    if (had_)
        setenv("TZ", saved_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

void scoped_time_zone::set(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}
