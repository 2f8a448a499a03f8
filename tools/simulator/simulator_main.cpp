// ohmsentry-simulator: a stand-in for the monitoring daemon's status service.
// One process listens on any number of addresses, each playing a scenario
// (a normal report, a UPS on battery, a daemon that never answers, ...), and
// serves all their clients at once until SIGINT or SIGTERM.  The options
// are read here; the scenarios say what each address answers
// (simulator_scenarios.h), the server serves it (simulator_server.h).
#include "simulator_scenarios.h"
#include "simulator_server.h"
#include "status_transport.h"
#include "status_records.h"
#include "tool_options.h"

#include <cstdlib>
#include <getopt.h>

namespace {

// In seconds, while the server's setting is in milliseconds. The help text states the same 10 in
// its own words, so both must change together.
constexpr double DEFAULT_TIMEOUT_S = 10.0;

// Defaults and limits are written out here by hand: the record size, the timeout, the 3 new
// outages, the 10 % of charge and the ranges of the battery settings. Changing one in the code
// means changing it here too. The sample directory is joined in by literal concatenation, so its
// macro has to be a string literal.
const char usage_text[] =
    "Usage: ohmsentry-simulator [OPTION]...\n"
    "Serve UPS status reports and event logs from files, as the monitoring\n"
    "daemon's status service does, on one or more addresses at once, each with\n"
    "its own scenario, until SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  -a, --address ADDR[,SCENARIO]\n"
    "                         listen on ADDR (IPv4 or IPv6) and play SCENARIO\n"
    "                         there; repeat for more addresses (default\n"
    "                         127.0.0.1, scenario online, or error with -x)\n"
    "  -p, --port PORT        TCP port of every address (default 7000)\n"
    "  -s, --status FILE      status report of the online scenario\n"
    "                         (default SAMPLES/status.txt)\n"
    "  -e, --events FILE      event log of every scenario\n"
    "                         (default SAMPLES/events.txt)\n"
    "  -d, --samples DIR      directory of the sample files, SAMPLES above\n"
    "                         (default " OHMSENTRY_SAMPLES_DIR ")\n"
    "  -r, --record-size N    largest record sent, 1 to 32767 (default 256)\n"
    "  -x, --error TEXT       answer every command with TEXT (e.g. \"ERR\n"
    "                         ACCESS-DENIED\") on the addresses given without a\n"
    "                         scenario\n"
    "  -t, --timeout SECONDS  drop a client that has not sent a whole request\n"
    "                         within SECONDS of connecting or of its last reply,\n"
    "                         or that takes no reply data for SECONDS (default\n"
    "                         10, 0.1 to 86400)\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Scenarios:\n"
    "  online                 the status report of -s (STATUS ONLINE in the\n"
    "                         sample)\n"
    "  onbatt                 SAMPLES/onbatt.txt: running on battery\n"
    "  lowbatt                SAMPLES/lowbatt.txt: on battery, charge low\n"
    "  commlost               SAMPLES/commlost.txt: the daemon has lost its UPS\n"
    "  error[:TEXT]           TEXT (default the text of -x, else \"ERR\n"
    "                         ACCESS-DENIED\") as the answer to every command\n"
    "  silent                 accept connections and read requests, never\n"
    "                         answer; the connection is dropped after the\n"
    "                         timeout\n"
    "  slow                   the online scenario, one byte per second\n"
    "  cycle:PHASE=SECONDS,...\n"
    "                         the reports of the PHASEs (online, onbatt,\n"
    "                         lowbatt, commlost) in turn, each for its SECONDS\n"
    "                         (0.1 to 86400), over and over; the event log gains\n"
    "                         a line, stamped with the time, at every change,\n"
    "                         as the daemon's does; a PHASE alone needs no\n"
    "                         SECONDS and stays\n"
    "  battery[:SETTING=VALUE,...]\n"
    "                         a UPS on line for online seconds, then on battery\n"
    "                         for onbatt seconds, over and over, its event log\n"
    "                         as a cycle's; on battery its BCHARGE and TIMELEFT\n"
    "                         fall as a battery of the health given does under\n"
    "                         its load, on line the charge is back to full within\n"
    "                         half the time; its reports give LOADPCT, NOMPOWER\n"
    "                         and BATTDATE too.  The first 3 outages find the\n"
    "                         battery new, later ones at its health.  SETTINGs,\n"
    "                         their defaults in brackets: health=H, the\n"
    "                         capacity left, 0.1 to 1 [1]; accuracy=A, minutes\n"
    "                         on battery per minute TIMELEFT falls, 0.1 to 10\n"
    "                         [1; below 1 it overstates]; load=PERCENT, 1 to 100\n"
    "                         [40]; runtime=MINUTES, a new battery's at full\n"
    "                         load, 0.5 to 600 [6], at load L (100 / L)^1.2\n"
    "                         times as long; nompower=WATTS, 1 to 100000 [900];\n"
    "                         battdate=YYYY-MM-DD [the report's]; online=SECONDS\n"
    "                         and onbatt=SECONDS, 0.1 to 86400 [420 and 180].\n"
    "                         An outage must leave 10 % of the charge.\n"
    "  FILE                   a SCENARIO holding a '/' is a status report file\n"
    "\n"
    "A report from SAMPLES, and every report of a battery, carries the time it\n"
    "is served at in its DATE; a file given with -s or as a SCENARIO goes out\n"
    "as written.\n"
    "\n"
    "Commands: \"status\" (the report) and \"events\" (the event log); anything\n"
    "else gets \"Unknown command\".  Replies go out one record per line, cut to\n"
    "the record size, then the end record.  The files are read afresh for every\n"
    "request; one that cannot be read gets \"ERR DATA-UNAVAILABLE\".  Clients of\n"
    "every address are served at the same time.\n"
    "\n"
    "Examples:\n"
    "  ohmsentry-simulator\n"
    "      the sample report on 127.0.0.1 port 7000\n"
    "  ohmsentry-simulator -a 127.0.0.2,onbatt -a 127.0.0.3,silent -a ::1\n"
    "      a UPS on battery, a daemon that hangs and the sample on IPv6\n"
    "  ohmsentry-simulator -a 127.0.0.2,cycle:online=150,onbatt=60,lowbatt=30\n"
    "      an outage every four minutes: on battery, low battery, on line\n"
    "  ohmsentry-simulator -a 127.0.0.2,battery:health=0.6,accuracy=0.6\n"
    "      a weak battery whose TIMELEFT overstates its runtime, an outage every\n"
    "      ten minutes: the recorder finds its accuracy from the first, its\n"
    "      health from the fifth\n"
    "\n"
    "Exit status:\n"
    "  0   stopped by SIGINT or SIGTERM\n"
    "  1   a file cannot be read or an address cannot be listened on\n"
    "  64  usage error\n";

// Starts out with the defaults; parse_option overwrites what the command line gives, and
// server_run gets the result once everything else is settled.
server_settings serving{STATUS_PORT, 256, static_cast<long long>(DEFAULT_TIMEOUT_S * 1000)};
// Null means the option was not given. scenario_set_files then builds the report and event log
// paths from the sample directory, and a null error text makes online the scenario of an address
// that names none.
scenario_files files{OHMSENTRY_SAMPLES_DIR, nullptr, nullptr, nullptr};

// Handles one option. The result run means carry on with the next; anything else ends the parsing
// and decides how main exits.
parse_result parse_option(int c, int argc, char **argv)
{
    switch (c) {
    // The scenario named here is settled later, in settle_settings, because -s, -e, -d and -x may
    // still follow.
    case 'a': return server_add_listener(optarg);
    case 'p': return parse_port(SIMULATOR_PROGRAM, optarg, serving.port);
    // The pointer is kept without copying the text. It points into argv, which lasts as long as
    // the process, and a repeated option simply replaces it.
    case 's': files.status_file = optarg; return parse_result::run;
    case 'e': files.events_file = optarg; return parse_result::run;
    case 'd': files.sample_dir = optarg; return parse_result::run;
    case 'r':
        // The result is stored before it is tested, so a bad number leaves a negative size behind;
        // the return right after keeps it from being served with.
        if ((serving.record_size = parse_number(optarg, 1, STATUS_RECORD_MAX)) < 0)
            return usage_error(SIMULATOR_PROGRAM, "invalid record size '%s' (1 to 32767)", optarg);
        return parse_result::run;
    // This text does two jobs: it is the answer of an error scenario without a text of its own,
    // and its presence makes error the scenario of addresses that name none.
    case 'x': files.error_reply = optarg; return parse_result::run;
    case 't':
        // parse_seconds turns seconds into milliseconds, so 2.5 becomes 2500, and gives -1 for
        // text that is no number or is out of range.
        if ((serving.timeout_ms = parse_seconds(optarg)) < 0)
            return usage_error(SIMULATOR_PROGRAM, "invalid timeout '%s' (0.1 to 86400 seconds)", optarg);
        return parse_result::run;
    // Help and version end the parsing at once. An error in a later option goes unnoticed, while
    // one in an earlier option has already been reported.
    case 'h': return parse_result::help;
    case 'V': return parse_result::version;
    // getopt_long returns a colon for an option whose argument is missing; the last parameter
    // tells that case from an unknown option.
    case ':': return option_error(SIMULATOR_PROGRAM, argc, argv, true);
    default: return option_error(SIMULATOR_PROGRAM, argc, argv, false);
    }
}

parse_result parse_options(int argc, char **argv)
{
    // With a null flag, getopt_long returns the letter in the last column, so long and short forms
    // share one case in parse_option. A new option needs a row here, its letter in the short
    // option string and a case there. The row of zeros ends the table.
    static const option long_options[] = {
        {"address", required_argument, nullptr, 'a'},
        {"port", required_argument, nullptr, 'p'},
        {"status", required_argument, nullptr, 's'},
        {"events", required_argument, nullptr, 'e'},
        {"samples", required_argument, nullptr, 'd'},
        {"record-size", required_argument, nullptr, 'r'},
        {"error", required_argument, nullptr, 'x'},
        {"timeout", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, since option_error reports these mistakes.
    opterr = 0;
    int c;
    // The leading colon in the option string makes a missing argument come back as a colon;
    // without it, it would look like an unknown option.
    while ((c = getopt_long(argc, argv, ":a:p:s:e:d:r:x:t:hV", long_options, nullptr)) != -1) {
        parse_result r = parse_option(c, argc, argv);
        if (r != parse_result::run)
            return r;
    }
    // Once getopt_long is done, optind is at the first argument that is no option. The program
    // takes none, so a scenario typed without -a ends here.
    if (optind < argc)
        return usage_error(SIMULATOR_PROGRAM, "unexpected argument '%s'", argv[optind]);
    return parse_result::run;
}

// Defaults that depend on other options, and every listener's scenario.
bool settle_settings()
{
    // The default address is added only when no -a was given, so a single -a replaces it. It names
    // no scenario and so follows -x like other bare addresses.
    if (server_listener_count() == 0 && server_add_listener("127.0.0.1") != parse_result::run)
        return false;
    // The files have to be set first: parsing a scenario copies the report's path and builds
    // sample paths from the directory. With -d /tmp/s and no -s, the report is /tmp/s/status.txt
    // by then.
    return scenario_set_files(files) && server_parse_scenarios();
}

} // namespace

// Each step relies on the one before: options are read, then defaults and scenarios settled, then
// the files they name checked, and only then does serving start.
int main(int argc, char **argv)
{
    // A status of 0 or more ends the program here, as after help, version or a usage error; a
    // negative one means go on.
    if (int status = options_exit_status(parse_options(argc, argv), SIMULATOR_PROGRAM, usage_text); status >= 0)
        return status;
    if (!settle_settings())
        return EXIT_USAGE;
    // The paths are known only once the scenarios are settled. An unreadable file exits with 1,
    // apart from the 64 of a usage error.
    if (!server_files_readable())
        return 1;
    sigset_t wait_mask;
    // Installed before serving starts, so a stop signal that comes early reaches
    // server_request_stop instead of killing the process outright. The mask filled in here is what
    // server_run is given to wait with.
    if (!install_stop_handlers(server_request_stop, wait_mask))
        return 1;
    // What the server returns becomes the exit status.
    return server_run(serving, wait_mask);
}
