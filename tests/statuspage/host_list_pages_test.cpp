// status.cgi and its host list under hostile conditions: a list rewritten
// in place while requests read it, and a list past its capacity.  No peer
// listens on the hosts (the test address allocator holds them): each
// connection is refused at once, and only the hosts the pages name matter.
#include "cgi_run.h"
#include "hosts_conf.h"
#include "test_net.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "lacks: " << (part)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << "has: " << (part)

cgi_result run_status_cgi(const conf_dir &conf, const std::string &query)
{
    return run_cgi_process(OHMSENTRY_STATUS_CGI, {"OHMSENTRY_CONFDIR=" + conf.path(), "QUERY_STRING=" + query,
                                                  "SCRIPT_NAME=/cgi-bin/status.cgi", "OHMSENTRY_TIMEOUT=1"});
}

// The "host" members of a JSON overview, in order.
std::vector<std::string> json_hosts(const std::string &output)
{
    std::vector<std::string> hosts;
    const std::string member = "{\"host\": \"";
    for (size_t at = output.find(member); at != std::string::npos; at = output.find(member, at)) {
        at += member.size();
        hosts.push_back(output.substr(at, output.find('"', at) - at));
    }
    return hosts;
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(StatusCgiHostList, OverviewsDuringInPlaceRewritesNameOnlyHostsOfTheList)
{
    // A pause in the middle of each version's last host, where a torn
    // reading would find P.3 or P.4.
    const std::string p = test_block(43);
    std::string a = "MONITOR " + p + ".31\nMONITOR " + p + ".32\n";
    std::string b = "MONITOR " + p + ".41\nMONITOR " + p + ".42\nMONITOR " + p + ".43\n";
    // Without a readable list the page falls back to the local host.
    const std::set<std::string> allowed{p + ".31", p + ".32", p + ".41", p + ".42", p + ".43", "127.0.0.1"};
    conf_dir conf(a);
    list_rewriter writer(conf.list_path(), {a, a.size() - 2}, {b, b.size() - 2});
    for (int i = 0; i < 100; ++i) {
        cgi_result run = run_status_cgi(conf, "format=json");
        ASSERT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.errors, "");
        for (const std::string &host : json_hosts(run.output))
            ASSERT_TRUE(allowed.contains(host)) << "request " << i << " named " << host;
    }
}

TEST(StatusCgiHostList, HostsPastTheCapacityAreSaidOnTheOverviewAndToTheLog)
{
    struct {
        int hosts;
        const char *note; // null when there is nothing to say
    } cases[] = {
        {512, nullptr},
        {600, "<p class=\"note\">The host list names 600 hosts; only the first 512 are shown.</p>"},
    };
    const std::string p = test_block(250);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.hosts) + " hosts");
        std::string text = "MONITOR " + p + ".1.5\n"; // refused, and said so
        for (int i = 0; i < c.hosts; ++i)
            text += "MONITOR " + p + "." + std::to_string(i % 250 + 1) + "\n";
        conf_dir conf(text);
        std::string refusal = conf.list_path() +
                              " line 1: the host is not an IPv4 address of the form a.b.c.d; the line is left out\n";
        std::string capacity = "status.cgi: " + conf.list_path() + " names " + std::to_string(c.hosts) +
                               " hosts; only the first 512 are served\n";

        cgi_result page = run_status_cgi(conf, "");
        ASSERT_EQ(page.exit_status, 0);
        EXPECT_EQ(occurrences(page.output, "<td data-label=\"Host\">"), 512u);
        EXPECT_EQ(page.errors, c.note ? refusal + capacity : refusal);
        if (c.note)
            EXPECT_HAS(page.output, c.note);
        else
            EXPECT_LACKS(page.output, "The host list names");

        cgi_result json = run_status_cgi(conf, "format=json");
        EXPECT_EQ(json_hosts(json.output).size(), 512u);
        EXPECT_EQ(json.output.substr(json.output.rfind(']')), c.note ? "],\n \"hosts_dropped\": 88}\n" : "]}\n");
    }
}

} // namespace
