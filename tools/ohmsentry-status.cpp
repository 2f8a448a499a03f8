// ohmsentry-status: asks a monitoring daemon's status service for variables
// or the event log, checks the host list, and classifies reply texts.
#include "status_internal.h"
#include "status_queries.h"
#include "status_transport.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>

namespace {

// Exit statuses, also listed in the usage text.
constexpr int EXIT_FOUND = 0;
constexpr int EXIT_NOT_FOUND = 1;
constexpr int EXIT_UNREACHABLE = 2;
constexpr int EXIT_USAGE = 64; // sysexits' EX_USAGE

const char usage_text[] =
    "Usage: ohmsentry-status [-H HOST] NAME...\n"
    "       ohmsentry-status [-H HOST] --events\n"
    "       ohmsentry-status [-H HOST] [--confdir DIR] --monitored\n"
    "       ohmsentry-status --classify TEXT\n"
    "       ohmsentry-status --list\n"
    "\n"
    "Print status variables of a UPS by short name (one value a line), print\n"
    "its event log, tell whether HOST is on a MONITOR line of hosts.conf, or\n"
    "classify a reply text of the daemon.\n"
    "\n"
    "  -H, --host HOST      host of the status service (default 127.0.0.1)\n"
    "  -e, --events         print the event log\n"
    "  -m, --monitored      tell whether HOST is a monitored host\n"
    "  -d, --confdir DIR    read hosts.conf from DIR (default " OHMSENTRY_CONFDIR ")\n"
    "  -c, --classify TEXT  print the error code of a reply text\n"
    "  -l, --list           list the short names\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 found (every value, the log, a monitored host, an error\n"
    "reply); 1 not found or N/A (some value, a host not monitored, not an\n"
    "error reply); 2 status service unreachable or reply broken off; 64 usage\n"
    "error.\n";

enum class mode { values, events, monitored, classify, list };

struct options {
    mode what = mode::values;
    const char *host = "127.0.0.1";
    const char *confdir = OHMSENTRY_CONFDIR;
    const char *reply = nullptr;
    int first_name = 0;
};

int usage_error(const char *why)
{
    std::fprintf(stderr, "ohmsentry-status: %s\n%s", why, usage_text);
    return EXIT_USAGE;
}

// The library leaves net_errmsg alone when a reply simply stops, so it can
// still be null after a failure.
int report_unreachable()
{
    const char *msg = net_errmsg != nullptr ? net_errmsg : "status service closed the connection";
    size_t len = std::strlen(msg);
    const char *newline = len > 0 && msg[len - 1] == '\n' ? "" : "\n";
    std::fprintf(stderr, "ohmsentry-status: %s%s", msg, newline);
    return EXIT_UNREACHABLE;
}

int print_values(const options &opt, int count, char **names)
{
    int status = EXIT_FOUND;
    for (int i = 0; i < count; ++i) {
        char value[256];
        int rc = lookup_status_var(opt.host, names[i], value, sizeof value);
        if (rc < 0)
            return report_unreachable();
        std::printf("%s\n", value);
        if (rc == 0)
            status = EXIT_NOT_FOUND;
    }
    return status;
}

int print_events(const options &opt)
{
    if (!fetch_events(opt.host)) {
        // fetch_events has written its own message to standard output.
        std::fflush(stdout);
        return report_unreachable();
    }
    std::fputs(status_buffer, stdout);
    return EXIT_FOUND;
}

int print_monitored(const options &opt)
{
    int monitored = check_monitored_host_in(opt.confdir, opt.host);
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

// 0 when the options were read into opt, -1 for --help, else a usage error.
int parse_options(int argc, char **argv, options &opt)
{
    static const option long_options[] = {
        {"host", required_argument, nullptr, 'H'},
        {"events", no_argument, nullptr, 'e'},
        {"monitored", no_argument, nullptr, 'm'},
        {"confdir", required_argument, nullptr, 'd'},
        {"classify", required_argument, nullptr, 'c'},
        {"list", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int modes = 0;
    int c;
    while ((c = getopt_long(argc, argv, "H:emd:c:lh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'H': opt.host = optarg; break;
        case 'd': opt.confdir = optarg; break;
        case 'e': opt.what = mode::events; ++modes; break;
        case 'm': opt.what = mode::monitored; ++modes; break;
        case 'c': opt.what = mode::classify; opt.reply = optarg; ++modes; break;
        case 'l': opt.what = mode::list; ++modes; break;
        case 'h': return -1;
        default: return 1;
        }
    }
    opt.first_name = optind;
    bool has_names = optind < argc;
    if (modes > 1 || (modes == 1 && has_names) || (modes == 0 && !has_names))
        return 1;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    options opt;
    int parsed = parse_options(argc, argv, opt);
    if (parsed < 0) {
        std::fputs(usage_text, stdout);
        return EXIT_FOUND;
    }
    if (parsed > 0)
        return usage_error("give variable names or one of -e, -m, -c, -l");
    switch (opt.what) {
    case mode::events: return print_events(opt);
    case mode::monitored: return print_monitored(opt);
    case mode::classify: return print_classification(opt);
    case mode::list: return print_names();
    case mode::values: break;
    }
    return print_values(opt, argc - opt.first_name, argv + opt.first_name);
}
