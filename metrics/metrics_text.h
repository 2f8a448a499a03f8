// Writing the Prometheus text exposition format (version 0.0.4): families
// with their HELP and TYPE lines, samples with labels, and values that read
// back as exactly the number written.
//
// Label values may hold any bytes a daemon or a host list sends; what goes
// out is always one valid line of valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdio>

// Room for any value metric_format_value writes: the longest shortest
// form of a double ("-2.2250738585072014e-308") with its terminator.
inline constexpr size_t METRIC_VALUE_SIZE = 32;

struct metric_label {
    const char *name;  // a valid label name: the caller's constant
    const char *value; // any bytes, terminated
};

// A family is announced by its first sample, so a family that no host
// reports leaves no HELP and TYPE lines without samples behind.
struct metric_family {
    const char *name;
    const char *type; // "gauge" or "counter"
    const char *help;
    bool announced;
};

// The shortest decimal text that reads back as exactly value ("0.23",
// "2490", "1e+21"), or "NaN", "+Inf", "-Inf" as the format spells them.
// Returns the length; text is always terminated (size >= METRIC_VALUE_SIZE
// always fits).
size_t metric_format_value(double value, char *text, size_t size);

// text as the inside of a quoted label value: backslash, double quote and
// newline escaped, each byte that does not begin a well-formed UTF-8
// sequence written as U+FFFD.
void metric_put_label_value(FILE *out, const char *text);

// One sample line, name{label="value",...} value, preceded by the family's
// HELP and TYPE lines when it is the family's first.
void metric_put_sample(FILE *out, metric_family &family, const metric_label *labels,
                       size_t label_count, double value);
