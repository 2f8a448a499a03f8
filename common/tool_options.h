// The command-line conventions the tools share: GNU style.  getopt_long is
// told to stay quiet (opterr = 0) and every complaint about the command
// line is one line on standard error, followed by a pointer to --help, and
// exit status 64 (sysexits' EX_USAGE).  The program's name is its own,
// never argv[0]'s path.
#pragma once

#include "ohmsentry_config.h"
#include "plain_text.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <signal.h>
#include <string_view>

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

// The message for the option getopt_long just refused (it returned '?',
// or ':' for a missing argument).  A long option is named by its own text,
// argv[optind - 1]; a short one by optopt.
inline parse_result option_error(const char *program, int argc, char **argv, bool missing_argument)
{
    const char *text = optind - 1 < argc ? argv[optind - 1] : "";
    bool long_form = std::strncmp(text, "--", 2) == 0;
    if (missing_argument)
        return long_form ? usage_error(program, "option '%s' needs an argument", text)
                         : usage_error(program, "option '-%c' needs an argument", optopt);
    return long_form ? usage_error(program, "unknown option '%s'", text)
                     : usage_error(program, "unknown option '-%c'", optopt);
}

// A whole number as the programs' numbers are written out in full: one to
// nine digits and nothing else ("5"; never "+5", " 5", "-0", "5s" or
// "5e0"), within [low, high]; -1 otherwise.  Nine digits always fit an int,
// so no text can overflow into a valid value.
inline int parse_number(const char *text, int low, int high)
{
    std::string_view digits = text;
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value >= low && value <= high ? value : -1;
}

// The argument of -p, --port: a TCP port, 1 to 65535, into port.
inline parse_result parse_port(const char *program, const char *text, int &port)
{
    int value = parse_number(text, 1, 65535);
    if (value < 0)
        return usage_error(program, "invalid port '%s' (1 to 65535)", text);
    port = value;
    return parse_result::run;
}

// Seconds, for every program's options as for the web programs'
// OHMSENTRY_TIMEOUT: a plain decimal number (plain_text.h) above 0, into
// seconds; false otherwise, seconds untouched.  The caller checks its own
// range.
inline bool parse_plain_seconds(const char *text, double &seconds)
{
    double value = 0;
    if (!parse_plain_decimal(text, &value) || value <= 0)
        return false;
    seconds = value;
    return true;
}

inline void print_version(const char *program)
{
    std::printf("%s (ohmsentry) %s\n", program, OHMSENTRY_VERSION);
}

// What main does with parse_options' answer: the help (usage_text on
// standard output) and the version end the program with status 0, a usage
// error already reported with EXIT_USAGE; -1 when the program runs.
inline int options_exit_status(parse_result result, const char *program, const char *usage_text)
{
    switch (result) {
    case parse_result::help: std::fputs(usage_text, stdout); return 0;
    case parse_result::version: print_version(program); return 0;
    case parse_result::usage: return EXIT_USAGE;
    case parse_result::run: break;
    }
    return -1;
}

// SIGINT and SIGTERM call on_stop, and stay blocked but where the program
// waits with wait_mask (ppoll, sigsuspend): a stop then never cuts into
// the work between two waits, and one that arrives during that work ends
// the next wait at once.  SIGPIPE is ignored: a peer that leaves mid-write
// must not end the whole program.  False when the mask cannot be set.
inline bool install_stop_handlers(void (*on_stop)(int), sigset_t &wait_mask)
{
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    return sigprocmask(SIG_BLOCK, &blocked, &wait_mask) == 0;
}
