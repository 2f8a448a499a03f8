// ohmsentry-status: asks a monitoring daemon's status service for variables
// or the event log, checks the host list, and classifies reply texts.
#include "host_list.h"
#include "status_core.h"
#include "status_internal.h"
#include "status_queries.h"
#include "tool_options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>

namespace {

constexpr const char *PROGRAM = "ohmsentry-status";

// Exit statuses, also listed in the usage text.
constexpr int EXIT_FOUND = 0;
constexpr int EXIT_NOT_FOUND = 1;
constexpr int EXIT_UNREACHABLE = 2;

const char usage_text[] =
    "Usage: ohmsentry-status [-H HOST] [-t SECONDS] NAME...\n"
    "       ohmsentry-status [-H HOST] [-t SECONDS] --events\n"
    "       ohmsentry-status [-H HOST] [--confdir DIR] --monitored\n"
    "       ohmsentry-status --classify TEXT\n"
    "       ohmsentry-status --list\n"
    "\n"
    "Print status variables of a UPS by short name (one value a line), print\n"
    "its event log, tell whether HOST is on a MONITOR line of hosts.conf, or\n"
    "classify a reply text of the daemon.  A name the daemon's report lacks\n"
    "prints \"Not found\"; a value the UPS does not give prints \"N/A\".\n"
    "\n"
    "Options:\n"
    "  -H, --host HOST       host of the status service: a name, an IPv4 or an\n"
    "                        IPv6 address (default 127.0.0.1); port 7000\n"
    "  -t, --timeout SECONDS\n"
    "                        give up on the status service after SECONDS, a\n"
    "                        decimal number above 0 (default 5); this covers\n"
    "                        the name lookup, the connection and the reply\n"
    "  -e, --events          print the event log\n"
    "  -m, --monitored       tell whether HOST is a monitored host; without a\n"
    "                        readable hosts.conf every host is, with a warning\n"
    "  -d, --confdir DIR     read hosts.conf from DIR (default " OHMSENTRY_CONFIG_DIR ")\n"
    "  -c, --classify TEXT   print the error code of a reply text\n"
    "  -l, --list            list the short names and their report keys\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0   found: every value, the event log, a monitored host, an error reply\n"
    "  1   not found: some value is \"Not found\" or \"N/A\", the host is not\n"
    "      monitored, or the text is not an error reply\n"
    "  2   the status service cannot be reached: the host cannot be resolved,\n"
    "      refuses the connection or does not answer in time, or its reply\n"
    "      broke off\n"
    "  64  usage error\n"
    "\n"
    "Examples:\n"
    "  ohmsentry-status -H ups1.example.net battcap runtime\n"
    "  ohmsentry-status -t 2 --events\n";

enum class mode { values, events, monitored, classify, list };

struct options {
    mode what = mode::values;
    const char *host = "127.0.0.1";
    const char *confdir = OHMSENTRY_CONFIG_DIR;
    const char *reply = nullptr;
    double timeout = 5.0;
    int first_name = 0;
};

// Fetches command's reply from the host into report; on failure says why
// on standard error.
bool fetch(const options &opt, const char *command, status_report &report)
{
    status_report_init(&report, opt.host);
    if (status_fetch(&report, command, status_deadline_in(opt.timeout)) == STATUS_FETCH_OK)
        return true;
    std::fprintf(stderr, "%s: %s\n", PROGRAM, report.error);
    return false;
}

bool is_known_name(const char *name)
{
    for (const status_var *row = status_vars; row->name != nullptr; ++row)
        if (std::strcmp(row->name, name) == 0)
            return true;
    return false;
}

int print_values(const options &opt, int count, char **names)
{
    auto report = std::make_unique<status_report>();
    if (!fetch(opt, "status", *report))
        return EXIT_UNREACHABLE;
    int status = EXIT_FOUND;
    for (int i = 0; i < count; ++i) {
        char value[256];
        int rc = lookup_status_var_in(report->text, names[i], value, sizeof value);
        std::printf("%s\n", value);
        if (rc == 0)
            status = EXIT_NOT_FOUND;
        if (!is_known_name(names[i]))
            std::fprintf(stderr, "%s: unknown variable name '%s' (--list shows the names)\n",
                         PROGRAM, names[i]);
    }
    return status;
}

int print_events(const options &opt)
{
    auto report = std::make_unique<status_report>();
    if (!fetch(opt, "events", *report))
        return EXIT_UNREACHABLE;
    std::fputs(report->text, stdout);
    return EXIT_FOUND;
}

// The answer is the lenient one of check_monitored_host, but a list that
// cannot be read is said out loud: every host then counts as monitored.
// The strict reader looks first, so a FIFO or a device in the list's place
// is never opened for the lenient read, which would wait on it.
int print_monitored(const options &opt)
{
    host_entry probe;
    char why[512];
    int monitored = 1;
    if (read_host_list(opt.confdir, &probe, 1, why, sizeof why) < 0)
        std::fprintf(stderr, "%s: warning: cannot read the host list (%s); every host counts as monitored\n",
                     PROGRAM, why);
    else
        monitored = check_monitored_host_in(opt.confdir, opt.host);
    std::printf("%s %s\n", opt.host, monitored ? "is monitored" : "is not monitored");
    return monitored ? EXIT_FOUND : EXIT_NOT_FOUND;
}

const char *error_code_name(int code)
{
    switch (code) {
    case STATUS_ERR_GENERIC: return "STATUS_ERR_GENERIC";
    case STATUS_ERR_UNKNOWN_UPS: return "STATUS_ERR_UNKNOWN_UPS";
    case STATUS_ERR_ACCESS_DENIED: return "STATUS_ERR_ACCESS_DENIED";
    case STATUS_ERR_PASSWORD: return "STATUS_ERR_PASSWORD";
    case STATUS_ERR_UNKNOWN_COMMAND: return "STATUS_ERR_UNKNOWN_COMMAND";
    default: return "?";
    }
}

int print_classification(const options &opt)
{
    if (classify_reply(opt.reply) == 0) {
        std::printf("0 not an error reply\n");
        return EXIT_NOT_FOUND;
    }
    std::printf("%d %s\n", status_error_code, error_code_name(status_error_code));
    return EXIT_FOUND;
}

int print_names()
{
    for (const status_var *row = status_vars; row->name != nullptr; ++row)
        std::printf("%-10s %s\n", row->name, row->key);
    return EXIT_FOUND;
}

// A decimal number of seconds above 0, the whole text of it.
bool parse_seconds(const char *text, double *seconds)
{
    char *end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0)
        return false;
    *seconds = value;
    return true;
}

parse_result parse_options(int argc, char **argv, options &opt)
{
    static const option long_options[] = {
        {"host", required_argument, nullptr, 'H'},
        {"timeout", required_argument, nullptr, 't'},
        {"events", no_argument, nullptr, 'e'},
        {"monitored", no_argument, nullptr, 'm'},
        {"confdir", required_argument, nullptr, 'd'},
        {"classify", required_argument, nullptr, 'c'},
        {"list", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int modes = 0;
    int c;
    // The leading ':' tells a missing argument (':') from an unknown option.
    while ((c = getopt_long(argc, argv, ":H:t:emd:c:lhV", long_options, nullptr)) != -1) {
        switch (c) {
        case 'H': opt.host = optarg; break;
        case 't':
            if (!parse_seconds(optarg, &opt.timeout))
                return usage_error(PROGRAM, "invalid timeout '%s': give seconds, a number above 0",
                                   optarg);
            break;
        case 'd': opt.confdir = optarg; break;
        case 'e': opt.what = mode::events; ++modes; break;
        case 'm': opt.what = mode::monitored; ++modes; break;
        case 'c': opt.what = mode::classify; opt.reply = optarg; ++modes; break;
        case 'l': opt.what = mode::list; ++modes; break;
        case 'h': return parse_result::help;
        case 'V': return parse_result::version;
        default: return option_error(PROGRAM, argc, argv, c == ':');
        }
    }
    opt.first_name = optind;
    bool has_names = optind < argc;
    if (modes > 1)
        return usage_error(PROGRAM, "give only one of -e, -m, -c, -l");
    if (modes == 1 && has_names)
        return usage_error(PROGRAM, "variable names go without -e, -m, -c or -l");
    if (modes == 0 && !has_names)
        return usage_error(PROGRAM, "give variable names or one of -e, -m, -c, -l");
    return parse_result::run;
}

} // namespace

int main(int argc, char **argv)
{
    options opt;
    switch (parse_options(argc, argv, opt)) {
    case parse_result::help: std::fputs(usage_text, stdout); return EXIT_FOUND;
    case parse_result::version: print_version(PROGRAM); return EXIT_FOUND;
    case parse_result::usage: return EXIT_USAGE;
    case parse_result::run: break;
    }
    switch (opt.what) {
    case mode::events: return print_events(opt);
    case mode::monitored: return print_monitored(opt);
    case mode::classify: return print_classification(opt);
    case mode::list: return print_names();
    case mode::values: break;
    }
    return print_values(opt, argc - opt.first_name, argv + opt.first_name);
}
