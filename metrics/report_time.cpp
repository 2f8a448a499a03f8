#include "report_time.h"

#include <cstddef>

namespace {

constexpr long long DAY_S = 86400;

// Exactly n decimal digits at text[at], as a number.
bool read_digits(std::string_view text, size_t at, size_t n, int *value)
{
    if (at + n > text.size())
        return false;
    int number = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        number = number * 10 + (text[i] - '0');
    }
    *value = number;
    return true;
}

bool is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a day of the Gregorian calendar, counted in
// 400-year eras that begin on 1 March (so the leap day ends a year), which
// needs neither the C library's time zone nor a table of years.
long long days_since_epoch(int year, int month, int day)
{
    int y = month <= 2 ? year - 1 : year; // years from 0000 on, so never negative
    int era = y / 400;
    int year_of_era = y - era * 400;
    int day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return static_cast<long long>(era) * 146097 + day_of_era - 719468;
}

// "YYYY-MM-DD" at the start of text, as days since the epoch.
bool read_day(std::string_view text, long long *days)
{
    int year, month, day;
    if (!read_digits(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' ||
        !read_digits(text, 5, 2, &month) || text[7] != '-' || !read_digits(text, 8, 2, &day))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return false;
    *days = days_since_epoch(year, month, day);
    return true;
}

} // namespace

bool report_date_seconds(std::string_view text, long long *seconds)
{
    // "2026-11-03 14:22:07 +0100": 25 characters, every position fixed.
    long long days;
    int hour, minute, second, offset_hours, offset_minutes;
    if (text.size() != 25 || !read_day(text, &days) || text[10] != ' ' ||
        !read_digits(text, 11, 2, &hour) || text[13] != ':' || !read_digits(text, 14, 2, &minute) ||
        text[16] != ':' || !read_digits(text, 17, 2, &second) || text[19] != ' ' ||
        (text[20] != '+' && text[20] != '-') || !read_digits(text, 21, 2, &offset_hours) ||
        !read_digits(text, 23, 2, &offset_minutes))
        return false;
    // A second of 60 is a leap second, which Unix time counts as the next.
    if (hour > 23 || minute > 59 || second > 60 || offset_hours > 23 || offset_minutes > 59)
        return false;
    long long offset = (offset_hours * 60LL + offset_minutes) * 60;
    long long local = days * DAY_S + hour * 3600LL + minute * 60LL + second;
    *seconds = text[20] == '+' ? local - offset : local + offset;
    return true;
}

bool calendar_day_seconds(std::string_view text, long long *seconds)
{
    long long days;
    if (text.size() != 10 || !read_day(text, &days))
        return false;
    *seconds = days * DAY_S;
    return true;
}
