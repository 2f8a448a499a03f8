/*
 * Runs status.cgi against a fleet of scripted peers, one for each way a host can behave, and takes
 * its output apart for the tests. The constructor gives the hosts their addresses, writes the host
 * list and starts the peers. Each run() first rewinds the peers' scripts, then starts the program
 * with a fixed environment that the caller can override, and page_of() splits the output into
 * status code, headers and body. json_paths() turns a JSON body into a flat map from path to value
 * with the help of node.
 */
#include "page_fleet.h"

#include "cgi_run.h"
#include "file_text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

// Markup, both kinds of quote, control characters and a byte that is not valid UTF-8, in a text
// that comes from the host list and not from a peer.
const char HOSTILE_DESCRIPTION[] = "<script>alert(\"d\")</script> & 'q' \x01\x7F\xFF end";

namespace {

// One script per connection; a page that asks twice (report, then log)
// gets the report first and the log second, as the daemon would answer.
std::vector<peer_script> scripts_for(fleet_host host)
{
    switch (host) {
    case fleet_host::ok:
        return {serve_in_records(sample_report(), 200), serve_text(sample_events())};
    case fleet_host::on_battery: {
        // The numbers are the lengths of the texts searched for: 18 with the line end, and 21 for
        // the STATFLAG field without it. The new STATUS line thus takes the place of STATFLAG and
        // keeps its line end. Both texts must be in the sample, as erase() and replace() throw
        // when the search finds nothing.
        std::string report = sample_report();
        // The sample's own STATUS line says ONLINE; this host says otherwise.
        report.erase(report.find("STATUS   : ONLINE\n"), 18);
        report.replace(report.find("STATFLAG : 0x05000008"), 21, "STATUS   : ONBATT LOWBATT");
        return {serve_text(report), serve_text(sample_events())};
    }
    case fleet_host::silent:
        // Reads the request, then sends nothing until the client gives up.
        return {{read_request()}};
    case fleet_host::refused:
        return {serve_text("ERR ACCESS-DENIED")};
    case fleet_host::hostile:
        return {serve_text(hostile_report()),
                serve_text("2026-11-01 17:42:55 <script>x</script> \x1b[31m\xC3 event\n")};
    // The reply ends at once, with no record in it: an answer that holds no report.
    case fleet_host::empty:
        return {{read_request(), send_end()}};
    case fleet_host::silent_log:
        // The report at once, then nothing for the event log.
        return {serve_text(sample_report()), {read_request()}};
    case fleet_host::nobody:
    case fleet_host::count:
        break;
    }
    // No scripts for a host that has no peer, nor for count, which is no host.
    return {};
}

// Returns the headers without the blank line and sets *body to where the body starts. Without a
// blank line the whole output counts as headers and the body is empty.
std::string header_block_end(const std::string &out, size_t *body)
{
    size_t end = out.find("\n\n");
    *body = end == std::string::npos ? out.size() : end + 2;
    return out.substr(0, end == std::string::npos ? out.size() : end);
}

} // namespace

std::string sample_report()
{
    return file_text(OHMSENTRY_SAMPLE_DIR "/status.txt");
}

std::string sample_events()
{
    return file_text(OHMSENTRY_SAMPLE_DIR "/events.txt");
}

// The fields try what number parsers tend to let through: nan, hexadecimal, exponents, a signed
// zero, a leading plus, a leading point and more digits than a double holds. The text fields carry
// markup, control characters and broken UTF-8, and the last line has markup for its key.
std::string hostile_report()
{
    return "DATE     : 2026-11-03 <b>14:22</b>\n"
           "MODEL    : <script>alert('m')</script> \"Evil\" & Co\n"
           "STATUS   : ONLINE <img>\n"
           "LOADPCT  : 23.0 Percent\n"
           "BCHARGE  : 1&x=<y Percent\n"
           "LINEV    : nan Volts\n"
           "TIMELEFT : 0x10 Minutes\n"
           "ITEMP    : 1e3 C\n"
           "BATTV    : -0 Volts\n"
           "NOMBATTV : +24 Volts\n"
           "LINEFREQ : .5e1 Hz\n"
           "OUTPUTV  : 1234567890123456789 Volts\n"
           "SERIALNO : ctl\x01\x02\x1f\x7f del \xFF\xFE bad \xC3\x28 utf8 \xED\xA0\x80 surrogate\n"
           "FIRMWARE : \xEF\xB7\x90 nonchar \xC2\x85 c1 \xE2\x82\xAC euro\n"
           "<script> : key\n";
}

page_fleet::page_fleet()
{
    for (std::string &a : addresses_)
        a = test_address();
    // This address never enters the list, so a test can ask for a host that the list does not
    // name.
    unlisted_ = test_address();
    confdir_ = scratch_.path();
    std::ofstream list(confdir_ + "/hosts.conf", std::ios::binary);
    list << "# the page tests' fleet\n";
    for (int i = 0; i < static_cast<int>(fleet_host::count); ++i) {
        auto host = static_cast<fleet_host>(i);
        list << "MONITOR " << address(host);
        if (host == fleet_host::hostile)
            list << " \"" << HOSTILE_DESCRIPTION << "\"";
        else if (host == fleet_host::ok)
            list << " \"Rack A\"";
        list << "\n";
        // The host nobody is listed like the others but has no peer, so nothing answers at its
        // address.
        if (host != fleet_host::nobody)
            peers_[host] = std::make_unique<test_peer>(address(host).c_str(), scripts_for(host));
    }
}

page_fleet::~page_fleet()
{
    // Stops the peers first, while the other members still exist.
    peers_.clear();
}

fleet_page page_fleet::run(const std::string &query, const std::vector<std::string> &extra)
{
    // A peer hands out its scripts in order. Without the rewind a second run would get the event
    // log where it asks for the report. Scripts that a test has set for a host take the place of
    // its usual ones.
    for (auto &[host, peer] : peers_) {
        auto own = scripts_.find(host);
        if (own != scripts_.end())
            peer->replay(own->second);
        else
            peer->replay();
    }
    std::vector<std::string> env = {"QUERY_STRING=" + query, "SCRIPT_NAME=/cgi-bin/status.cgi",
                                    "OHMSENTRY_CONFDIR=" + confdir_, "OHMSENTRY_TIMEOUT=1",
                                    "OHMSENTRY_REFRESH=30", "OHMSENTRY_DATABASE=off"};
    // An entry replaces the default of the same name, so no name is passed twice. It must contain
    // a '=': without one the name would be empty and match each entry so far, which would then be
    // removed.
    for (const std::string &e : extra) {
        std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string &have) { return have.starts_with(name); });
        env.push_back(e);
    }
    cgi_result run = run_cgi_process(OHMSENTRY_STATUS_CGI, std::move(env));
    std::fputs(run.errors.c_str(), stderr);
    EXPECT_TRUE(run.exit_status == 0) << "status.cgi " << query;
    return page_of(run);
}

fleet_page page_of(const cgi_result &run)
{
    fleet_page page;
    page.seconds = run.seconds;
    const std::string &output = run.output;
    size_t body = 0;
    page.headers = header_block_end(output, &body);
    page.body = output.substr(body);
    // A CGI program that names no status means 200. The Status header is recognised only as the
    // first one, and atoi() stops at the reason: "Status: 404 Not Found" gives 404.
    page.code = 200;
    if (page.headers.starts_with("Status: "))
        page.code = std::atoi(page.headers.c_str() + 8);
    return page;
}

std::map<std::string, std::string> json_paths(const std::string &body)
{
    char path[] = "/tmp/pages-json-XXXXXX";
    int fd = mkstemp(path);
    std::map<std::string, std::string> paths;
    if (fd < 0)
        return paths;
    std::FILE *f = fdopen(fd, "w");
    std::fwrite(body.data(), 1, body.size(), f);
    // Closing writes out what is still buffered, so that node finds the whole body in the file.
    std::fclose(f);
    std::string command = std::string("node ") + OHMSENTRY_JSON_PATHS + " < " + path;
    std::FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // The output is read to its end before pclose() waits for node, which could otherwise block on
    // a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    std::remove(path);
    EXPECT_EQ(status, 0) << "not JSON:\n" << body;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The first tab ends the path, so a value may contain tabs of its own.
        size_t tab = line.find('\t');
        paths[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return paths;
}
