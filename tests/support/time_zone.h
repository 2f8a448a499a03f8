// A time zone for the length of a test, without tzdata: TZ is set (a
// POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3") and put back after.
#pragma once

#include <string>

class scoped_time_zone {
public:
    explicit scoped_time_zone(const char *tz);
    ~scoped_time_zone();
    scoped_time_zone(const scoped_time_zone &) = delete;
    scoped_time_zone &operator=(const scoped_time_zone &) = delete;

    // Another zone, until the next or the end.
    static void set(const char *tz);

private:
    std::string saved_;
    bool had_ = false;
};
