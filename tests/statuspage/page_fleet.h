// A mixed fleet of scripted status services on loopback and a runner for
// status.cgi as a web server starts it, for the page tests.
#pragma once

#include "temp_dir.h"
#include "test_peer.h"
#include "text_checks.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The hosts of the fleet, by role.  Each fleet's addresses come from the
// test address allocator, so fleets of tests running at the same time, on
// this machine or of another copy of the suite, never meet.
enum class fleet_host { ok, on_battery, silent, refused, nobody, hostile, empty, silent_log, count };

struct fleet_page {
    int code = 0;             // the HTTP status: "Status:" or 200
    std::string headers;      // the header block, without the blank line
    std::string body;
    double seconds = 0;       // wall time of the whole process
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "lacks: " << (part)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << "has: " << (part)

// A CGI run's output as header block, body and HTTP status.
struct cgi_result;
fleet_page page_of(const cgi_result &run);
// The JSON document as "path<TAB>value" lines from a real parser (node):
// "$.ups[0].host" -> "\"127.0.0.1\"", and "$.ups#" -> its length (an
// object's member names, comma-separated).
std::map<std::string, std::string> json_paths(const std::string &body);

// The sample report (STATFLAG 0x05000008: on line) and the sample log.
std::string sample_report();
std::string sample_events();
// A report whose texts would break a page or a document unless escaped:
// markup, quotes, control bytes, DEL, invalid UTF-8.
std::string hostile_report();
// The description the host list gives the hostile host.
extern const char HOSTILE_DESCRIPTION[];

class page_fleet {
public:
    // Starts the peers (nobody listens on "nobody"'s address) and writes a
    // hosts.conf naming every host in role order.
    page_fleet();
    ~page_fleet();

    std::string address(fleet_host host) const { return addresses_[static_cast<size_t>(host)]; }
    std::string unlisted_address() const { return unlisted_; } // the list lacks it
    const std::string &confdir() const { return confdir_; }

    // Runs status.cgi with QUERY_STRING query; extra holds VAR=VALUE
    // entries that are added to (or replace) the environment.  Every run
    // meets peers that start their scripts afresh, so each one's first
    // connection gets the report and its second the event log.
    fleet_page run(const std::string &query, const std::vector<std::string> &extra = {});

    test_peer &peer(fleet_host host) { return *peers_.at(host); }
    // From the next run on, host plays scripts instead of its role's.
    void serve(fleet_host host, std::vector<peer_script> scripts) { scripts_[host] = std::move(scripts); }

private:
    std::string addresses_[static_cast<size_t>(fleet_host::count)];
    std::string unlisted_;
    temp_dir scratch_;
    std::string confdir_;
    std::map<fleet_host, std::unique_ptr<test_peer>> peers_;
    std::map<fleet_host, std::vector<peer_script>> scripts_;
};

