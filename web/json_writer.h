// A small JSON writer: strings that are valid JSON whatever bytes they
// come from, numbers, and the commas between members.
#pragma once

#include <cstddef>
#include <cstdio>

// A quoted string: '"' and '\' escaped, control characters (and DEL) as
// \u escapes, invalid UTF-8 replaced by U+FFFD.
void json_string(std::FILE *out, const char *text);
void json_string_n(std::FILE *out, const char *text, size_t len);

// A finite number.  text, when given, is how the source wrote it ("23.0",
// "10"): it goes out as written when it is a JSON number, so a reading
// keeps its digits; otherwise the shortest form that reads back as value.
void json_number(std::FILE *out, double value, const char *text);

// A Unix time as ISO 8601 in UTC, "2026-11-03T13:22:07Z", or null for none
// (0 or less).
void json_time(std::FILE *out, long long time);

// The members of one object or the elements of one array: json_next
// writes the comma before every one but the first, json_member also the
// quoted name and the colon.
struct json_list {
    bool started = false;
};
void json_next(std::FILE *out, json_list &list);
void json_member(std::FILE *out, json_list &list, const char *name);
