// The command-line conventions the tools share: GNU style.  getopt_long is
// told to stay quiet (opterr = 0) and every complaint about the command
// line is one line on standard error, followed by a pointer to --help, and
// exit status 64 (sysexits' EX_USAGE).  The program's name is its own,
// never argv[0]'s path.
#pragma once

#include <cstdarg>
#include <cstdio>

#ifndef OHMSENTRY_VERSION
#define OHMSENTRY_VERSION "unknown"
#endif

inline constexpr int EXIT_USAGE = 64;

// What parse_options tells main: go on, or stop with help, version or a
// usage error already reported.
enum class parse_result { run, help, version, usage };

// "PROGRAM: message" and "Try 'PROGRAM --help' for more information." on
// standard error; returns parse_result::usage for the parser to return.
[[gnu::format(printf, 2, 3)]] inline parse_result usage_error(const char *program,
                                                              const char *format, ...)
{
    std::fprintf(stderr, "%s: ", program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
    return parse_result::usage;
}

// The message for an option getopt_long refused: optopt is the short
// option (0 for a long one, whose text is argv[optind - 1]).
inline parse_result option_error(const char *program, int optopt_value, const char *arg,
                                 bool missing_argument)
{
    if (missing_argument)
        return optopt_value ? usage_error(program, "option '-%c' needs an argument", optopt_value)
                            : usage_error(program, "option '%s' needs an argument", arg);
    return optopt_value ? usage_error(program, "unknown option '-%c'", optopt_value)
                        : usage_error(program, "unknown option '%s'", arg);
}

inline void print_version(const char *program)
{
    std::printf("%s (ohmsentry) %s\n", program, OHMSENTRY_VERSION);
}
