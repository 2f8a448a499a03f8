// ohmsentry-status: asks a monitoring daemon's status service for variables,
// the status words or the event log, checks the host list, and classifies
// reply texts.
#include "host_list.h"
#include "plain_text.h"
#include "status_core.h"
#include "status_internal.h"
#include "status_queries.h"
#include "status_report.h"
#include "status_transport.h"
#include "tool_options.h"

#include <climits>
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
constexpr int EXIT_ERROR_REPLY = 3;
constexpr int EXIT_NO_HOST_LIST = 4;

// The list's path is DIR/hosts.conf, and a path longer than PATH_MAX
// cannot be opened at all.
constexpr size_t CONFDIR_MAX = PATH_MAX - sizeof "/hosts.conf";
// As much of an error reply as standard error gets, escaped.
constexpr size_t ERROR_ECHO_SIZE = 256;

// The exit statuses come last, after the examples, for the manual page
// (docs/man/CMakeLists.txt says why).
const char usage_text[] =
    "Usage: ohmsentry-status [-H HOST] [-p PORT] [-t SECONDS] NAME...\n"
    "       ohmsentry-status [-H HOST] [-p PORT] [-t SECONDS] --status-words\n"
    "       ohmsentry-status [-H HOST] [-p PORT] [-t SECONDS] --events\n"
    "       ohmsentry-status [-H HOST] [-t SECONDS] [--confdir DIR] --monitored\n"
    "       ohmsentry-status --classify TEXT\n"
    "       ohmsentry-status --list\n"
    "\n"
    "Print status variables of a UPS by short name (one value a line), print\n"
    "its status words or its event log, tell whether HOST is on a MONITOR line\n"
    "of hosts.conf, or classify a reply text of the daemon.  A name the daemon's\n"
    "report lacks prints \"Not found\"; a value the UPS does not give prints\n"
    "\"N/A\".  An error reply of the daemon (\"ERR ...\") goes to standard\n"
    "error.\n"
    "\n"
    "Options:\n"
    "  -H, --host HOST       host of the status service: a name, an IPv4 or an\n"
    "                        IPv6 address (default 127.0.0.1)\n"
    "  -p, --port PORT       TCP port of the status service (default 7000)\n"
    "  -t, --timeout SECONDS\n"
    "                        give up on the status service after SECONDS, a\n"
    "                        plain decimal number above 0 (default 5); this\n"
    "                        covers the name lookup, the connection and the\n"
    "                        reply, or the wait for a hosts.conf being rewritten\n"
    "  -w, --status-words    print the UPS's status words on one line (ONLINE,\n"
    "                        ONBATT LOWBATT, ...): its STATUS line, else the\n"
    "                        words of its STATFLAG bits\n"
    "  -e, --events          print the event log\n"
    "  -m, --monitored       tell whether HOST is on a MONITOR line of\n"
    "                        hosts.conf, read as the web pages read it (lines\n"
    "                        they leave out are named on standard error)\n"
    "  -d, --confdir DIR     read hosts.conf from DIR (default " OHMSENTRY_CONFIG_DIR ")\n"
    "  -c, --classify TEXT   print the error code of a reply text\n"
    "  -l, --list            list the short names and their report keys\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "Examples:\n"
    "  ohmsentry-status -H ups1.example.net battcap runtime\n"
    "  ohmsentry-status -H ups1.example.net --status-words\n"
    "  ohmsentry-status -t 2 --events\n"
    "\n"
    "Exit status:\n"
    "  0   found: every value, the status words, the event log, a monitored\n"
    "      host, an error reply to --classify\n"
    "  1   not found: some value is \"Not found\" or \"N/A\", the report has no\n"
    "      status words, the host is not monitored, or the text is not an\n"
    "      error reply\n"
    "  2   the status service cannot be reached: the host cannot be resolved,\n"
    "      refuses the connection or does not answer in time, or its reply\n"
    "      broke off\n"
    "  3   the daemon answered with an error reply\n"
    "  4   hosts.conf cannot be read\n"
    "  64  usage error\n";

enum class mode { values, words, events, monitored, classify, list };

struct options {
    mode what = mode::values;
    const char *host = "127.0.0.1";
    int port = STATUS_PORT;
    const char *confdir = OHMSENTRY_CONFIG_DIR;
    const char *reply = nullptr;
    double timeout = 5.0;
    int first_name = 0;
};

// Fetches command's reply from the host into report: EXIT_FOUND, or the
// exit status of the failure, which it has told on standard error.  An
// error reply is the daemon's answer, not a report: its first line is
// shown as the daemon sent it, control bytes escaped.
int fetch(const options &opt, const char *command, status_report &report)
{
    status_report_init(&report, opt.host);
    report.port = opt.port;
    if (status_fetch(&report, command, status_deadline_in(opt.timeout)) != STATUS_FETCH_OK) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, report.error);
        return EXIT_UNREACHABLE;
    }
    if (reply_error_code(report.text) == 0)
        return EXIT_FOUND;
    char shown[ERROR_ECHO_SIZE];
    escape_controls(report.text, std::strcspn(report.text, "\n"), shown, sizeof shown);
    std::fprintf(stderr, "%s: %s port %d answered with an error: %s\n", PROGRAM, opt.host, opt.port,
                 shown);
    return EXIT_ERROR_REPLY;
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
    if (int failed = fetch(opt, "status", *report); failed != EXIT_FOUND)
        return failed;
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

int print_status_words(const options &opt)
{
    auto report = std::make_unique<status_report>();
    if (int failed = fetch(opt, "status", *report); failed != EXIT_FOUND)
        return failed;
    char words[256];
    if (report_status_words(report->text, words, sizeof words) == 0) {
        std::printf("Not found\n");
        return EXIT_NOT_FOUND;
    }
    std::printf("%s\n", words);
    return EXIT_FOUND;
}

int print_events(const options &opt)
{
    auto report = std::make_unique<status_report>();
    if (int failed = fetch(opt, "events", *report); failed != EXIT_FOUND)
        return failed;
    std::fputs(report->text, stdout);
    return EXIT_FOUND;
}

// The list is read strictly, as the web pages read it, so the answer here
// is the answer the pages give: the lines left out and the hosts past the
// list's capacity are named on standard error, and a list that cannot be
// read (or is still being rewritten when the timeout ends) is said so,
// never taken as "every host".
int print_monitored(const options &opt)
{
    auto entries = std::make_unique<host_entry[]>(HOST_LIST_MAX);
    char why[512];
    int dropped = 0;
    int count = read_host_list_until(opt.confdir, entries.get(), HOST_LIST_MAX,
                                     status_deadline_in(opt.timeout), &dropped, stderr, why, sizeof why);
    if (count < 0) {
        std::fprintf(stderr, "%s: cannot read the host list: %s\n", PROGRAM, why);
        return EXIT_NO_HOST_LIST;
    }
    if (dropped > 0)
        std::fprintf(stderr, "%s: %s/hosts.conf names %d hosts; only the first %d count\n", PROGRAM,
                     opt.confdir, count + dropped, count);
    bool monitored = host_list_contains(entries.get(), count, opt.host) == 1;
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

// -t, --timeout: the rule of the web programs' OHMSENTRY_TIMEOUT.
parse_result parse_timeout(const char *text, double &seconds)
{
    if (!parse_plain_seconds(text, seconds))
        return usage_error(PROGRAM, "invalid timeout '%s': give seconds, a plain decimal number above 0",
                           text);
    return parse_result::run;
}

// -d, --confdir: a directory whose hosts.conf has a path that can be opened;
// a longer one is refused rather than cut to another directory.
parse_result parse_confdir(const char *text, const char *&confdir)
{
    if (std::strlen(text) > CONFDIR_MAX)
        return usage_error(PROGRAM, "configuration directory too long (at most %zu characters)",
                           CONFDIR_MAX);
    confdir = text;
    return parse_result::run;
}

const option long_options[] = {
    {"host", required_argument, nullptr, 'H'},
    {"port", required_argument, nullptr, 'p'},
    {"timeout", required_argument, nullptr, 't'},
    {"status-words", no_argument, nullptr, 'w'},
    {"events", no_argument, nullptr, 'e'},
    {"monitored", no_argument, nullptr, 'm'},
    {"confdir", required_argument, nullptr, 'd'},
    {"classify", required_argument, nullptr, 'c'},
    {"list", no_argument, nullptr, 'l'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

parse_result parse_options(int argc, char **argv, options &opt)
{
    opterr = 0;
    int modes = 0;
    int c;
    // The leading ':' tells a missing argument (':') from an unknown option.
    while ((c = getopt_long(argc, argv, ":H:p:t:wemd:c:lhV", long_options, nullptr)) != -1) {
        parse_result taken = parse_result::run;
        switch (c) {
        case 'H': opt.host = optarg; break;
        case 'p': taken = parse_port(PROGRAM, optarg, opt.port); break;
        case 't': taken = parse_timeout(optarg, opt.timeout); break;
        case 'd': taken = parse_confdir(optarg, opt.confdir); break;
        case 'w': opt.what = mode::words; ++modes; break;
        case 'e': opt.what = mode::events; ++modes; break;
        case 'm': opt.what = mode::monitored; ++modes; break;
        case 'c': opt.what = mode::classify; opt.reply = optarg; ++modes; break;
        case 'l': opt.what = mode::list; ++modes; break;
        case 'h': return parse_result::help;
        case 'V': return parse_result::version;
        default: return option_error(PROGRAM, argc, argv, c == ':');
        }
        if (taken != parse_result::run)
            return taken;
    }
    opt.first_name = optind;
    bool has_names = optind < argc;
    if (modes > 1)
        return usage_error(PROGRAM, "give only one of -w, -e, -m, -c, -l");
    if (modes == 1 && has_names)
        return usage_error(PROGRAM, "variable names go without -w, -e, -m, -c or -l");
    if (modes == 0 && !has_names)
        return usage_error(PROGRAM, "give variable names or one of -w, -e, -m, -c, -l");
    return parse_result::run;
}

} // namespace

int main(int argc, char **argv)
{
    options opt;
    if (int status = options_exit_status(parse_options(argc, argv, opt), PROGRAM, usage_text); status >= 0)
        return status;
    switch (opt.what) {
    case mode::words: return print_status_words(opt);
    case mode::events: return print_events(opt);
    case mode::monitored: return print_monitored(opt);
    case mode::classify: return print_classification(opt);
    case mode::list: return print_names();
    case mode::values: break;
    }
    return print_values(opt, argc - opt.first_name, argv + opt.first_name);
}
