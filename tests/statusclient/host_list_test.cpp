// The strict host list reader against hostile lists: hosts that are not
// names or addresses, a byte-order mark, a last line still being written,
// more hosts than the list holds, and a writer rewriting the file in place
// while it is read.
#include "host_list.h"
#include "hosts_conf.h"
#include "status_core.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct reading {
    int count = 0;
    std::vector<std::string> hosts;
    int dropped = -1;
    std::string warnings;
    std::string why;
};

reading read_strict(const conf_dir &conf, long long deadline_ms, int max = HOST_LIST_MAX)
{
    std::vector<host_entry> entries(static_cast<size_t>(max));
    char *text = nullptr;
    size_t size = 0;
    FILE *warnings = open_memstream(&text, &size);
    char why[512];
    reading r;
    r.count = read_host_list_until(conf.path().c_str(), entries.data(), max, deadline_ms, &r.dropped, warnings,
                                   why, sizeof why);
    std::fclose(warnings);
    r.warnings.assign(text, size);
    std::free(text);
    r.why = why;
    for (int i = 0; i < r.count; ++i)
        r.hosts.emplace_back(entries[static_cast<size_t>(i)].host);
    return r;
}

// One reading, no second chance: the deadline has passed already.
reading read_now(const conf_dir &conf, int max = HOST_LIST_MAX)
{
    return read_strict(conf, status_clock_ms(), max);
}

TEST(HostListHosts, OnlyNamesAndAddressesAreKeptTheRestNamedByLine)
{
    constexpr const char *IPV4 = "the host is not an IPv4 address of the form a.b.c.d";
    constexpr const char *IPV6 = "the host is not an IPv6 address";
    constexpr const char *NAME = "the host is not a host name or an IP address";
    constexpr const char *UTF8 = "the host is not valid UTF-8";
    struct {
        std::string line;
        const char *kept;    // the host kept, or null
        const char *refusal; // the warning's reason, or null for a line that is no MONITOR line
    } cases[] = {
        {"MONITOR 127.0.0.1", "127.0.0.1", nullptr},
        {"MONITOR 0.0.0.0", "0.0.0.0", nullptr},
        {"MONITOR 255.255.255.255 \"top\"", "255.255.255.255", nullptr},
        {"MONITOR ::1", "::1", nullptr},
        {"MONITOR 2001:db8::17", "2001:db8::17", nullptr},
        {"MONITOR ::ffff:192.0.2.1", "::ffff:192.0.2.1", nullptr},
        {"MONITOR ups-1.example.net.", "ups-1.example.net.", nullptr},
        {"MONITOR _gateway", "_gateway", nullptr},
        {"MONITOR 1e100.net", "1e100.net", nullptr},
        {"MONITOR 127.0.50.9\r", "127.0.50.9", nullptr}, // a CRLF line
        {"MONITOR\t127.0.50.8\t\"tab\"", "127.0.50.8", nullptr},
        // What the resolver would read as another address: 127.181.0.7,
        // 127.0.0.1, 8.0.0.1, 127.0.0.1.
        {"MONITOR 127.181.7", nullptr, IPV4},
        {"MONITOR 127.1", nullptr, IPV4},
        {"MONITOR 0x7f.0.0.1", nullptr, IPV4},
        {"MONITOR 010.0.0.1", nullptr, IPV4},
        {"MONITOR 2130706433", nullptr, IPV4},
        {"MONITOR 256.0.0.1", nullptr, IPV4},
        {"MONITOR 1.2.3.4.5", nullptr, IPV4},
        {"MONITOR 127.0.0.", nullptr, IPV4},
        {"MONITOR fe80::1%eth0", nullptr, IPV6},
        {"MONITOR [::1]", nullptr, IPV6},
        {"MONITOR 2001:db8::g", nullptr, IPV6},
        {"MONITOR -ups", nullptr, NAME},
        {"MONITOR .ups", nullptr, NAME},
        {"MONITOR ups..example", nullptr, NAME},
        {"MONITOR ups/1", nullptr, NAME},
        {"MONITOR ups\x01x", nullptr, NAME},
        {"MONITOR ups\x7F", nullptr, NAME},
        {"MONITOR ups\rx", nullptr, NAME},
        {"MONITOR caf\xC3\xA9", nullptr, NAME},
        {"MONITOR caf\xC3", nullptr, UTF8},
        {"MONITOR \xED\xA0\x80", nullptr, UTF8},     // a surrogate
        {"MONITOR \xC0\xAFups", nullptr, UTF8},      // an overlong "/"
        {"MONITOR \xF4\x90\x80\x80", nullptr, UTF8}, // past U+10FFFF
        {"MONITOR", nullptr, "the line names no host"},
        {"MONITOR  \t ", nullptr, "the line names no host"},
        {std::string("MONITOR 127.0.50.7 a\0b", 22), nullptr, "the line holds a NUL byte"},
        {"MONITOR " + std::string(256, 'h'), nullptr, "the host is longer than 255 characters"},
        {"MONITOR 127.0.50.6 " + std::string(1005, 'p'), nullptr, "the line is longer than 1023 characters"},
        // No MONITOR lines, so nothing to say about them.
        {"MONITORX 127.0.50.5", nullptr, nullptr},
        {" MONITOR 127.0.50.4", nullptr, nullptr},
        {"MONITOR\r127.0.50.3", nullptr, nullptr},
        {"# MONITOR \xFF", nullptr, nullptr},
    };
    std::string text = "# hostile hosts\n";
    for (const auto &c : cases)
        text += c.line + "\n";
    conf_dir conf(text);

    std::vector<std::string> kept;
    std::string warnings;
    int number = 1;
    for (const auto &c : cases) {
        ++number;
        if (c.kept != nullptr)
            kept.emplace_back(c.kept);
        else if (c.refusal != nullptr)
            warnings += conf.list_path() + " line " + std::to_string(number) + ": " + c.refusal +
                        "; the line is left out\n";
    }
    reading r = read_now(conf);
    EXPECT_EQ(r.count, static_cast<int>(kept.size())) << r.why;
    EXPECT_EQ(r.hosts, kept);
    EXPECT_EQ(r.warnings, warnings);
    EXPECT_EQ(r.dropped, 0);
}

TEST(HostListHosts, AByteOrderMarkIsSkippedAtTheStartOnly)
{
    conf_dir conf("\xEF\xBB\xBFMONITOR 127.0.50.1 \"first\"\n\xEF\xBB\xBFMONITOR 127.0.50.2\n");
    reading r = read_now(conf);
    EXPECT_EQ(r.hosts, std::vector<std::string>{"127.0.50.1"});
    EXPECT_EQ(r.warnings, "");
}

TEST(HostListHosts, ALastLineWithoutItsNewlineIsTrustedOnceTheFileHasSettled)
{
    const std::string torn = "MONITOR 127.0.50.11\nMONITOR 127.0.50.1";
    struct {
        std::string text;
        double seconds_ago;
        int count;
    } cases[] = {
        {torn, 0, -1},
        {torn, -60, -1}, // dated in the future: no age to judge by
        {torn, 1.5, 2},
        {"MONITOR 127.0.50.11\n", 0, 1}, // a whole last line needs no wait
        {"", 0, 0},
    };
    conf_dir conf("");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + " dated " + std::to_string(c.seconds_ago) + " s ago");
        conf.write(c.text, c.seconds_ago);
        reading r = read_now(conf);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.why, c.count < 0 ? conf.list_path() +
                                           ": its last line has no newline and the file changed less than a "
                                           "second ago"
                                     : "");
    }
    // The reader that waits on its own reads a settled list as ever.
    host_entry entries[2];
    char why[256];
    conf.write(torn, 2);
    EXPECT_EQ(read_host_list(conf.path().c_str(), entries, 2, why, sizeof why), 2) << why;
    EXPECT_STREQ(entries[1].host, "127.0.50.1");
}

TEST(HostListHosts, HostsPastTheCapacityAreCountedNotKept)
{
    struct {
        int lines;
        int max;
        int count;
        int dropped;
    } cases[] = {
        {HOST_LIST_MAX, HOST_LIST_MAX, HOST_LIST_MAX, 0},
        {HOST_LIST_MAX + 1, HOST_LIST_MAX, HOST_LIST_MAX, 1},
        {600, HOST_LIST_MAX, HOST_LIST_MAX, 88},
        {5, 2, 2, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.lines) + " lines into " + std::to_string(c.max));
        std::string text;
        for (int i = 1; i <= c.lines; ++i)
            text += "MONITOR ups-" + std::to_string(i) + "\n";
        // A refused line past the capacity is said, not counted.
        text += "MONITOR 127.1\n";
        conf_dir conf(text);
        reading r = read_now(conf, c.max);
        ASSERT_EQ(r.count, c.count) << r.why;
        EXPECT_EQ(r.hosts.back(), "ups-" + std::to_string(c.count));
        EXPECT_EQ(r.dropped, c.dropped);
        EXPECT_NE(r.warnings.find(" line " + std::to_string(c.lines + 1) + ": "), std::string::npos) << r.warnings;
    }
}

// Two versions of a list, each with a pause in the middle of its last
// host: a reader that took the torn text would keep 127.0.50.1 or
// 127.0.50.2, which neither version names.
list_rewriter::version version_a()
{
    std::string text = "# version A\nMONITOR 127.0.50.11 \"A1\"\nMONITOR 127.0.50.12\n";
    return {text, text.size() - 2};
}

list_rewriter::version version_b()
{
    std::string text = "# version B\nMONITOR 127.0.50.21\nMONITOR 127.0.50.22\nMONITOR 127.0.50.23 \"B3\"\n";
    return {text, text.rfind("3 \"B3\"")};
}

TEST(HostListRewrite, ReadingsDuringInPlaceRewritesKeepOnlyHostsOfOneVersion)
{
    const std::set<std::string> a{"127.0.50.11", "127.0.50.12"};
    const std::set<std::string> b{"127.0.50.21", "127.0.50.22", "127.0.50.23"};
    conf_dir conf(version_a().text);
    int whole = 0;
    int rewrites = 0;
    {
        list_rewriter writer(conf.list_path(), version_a(), version_b());
        for (int i = 0; i < 2000; ++i) {
            reading r = read_strict(conf, status_deadline_in(0.2));
            EXPECT_EQ(r.warnings, "");
            if (r.count < 0)
                continue;
            ++whole;
            // A prefix of one version is a reading of it too, as long as
            // every line taken is a whole line of it.
            const std::set<std::string> &version = !r.hosts.empty() && a.contains(r.hosts[0]) ? a : b;
            for (const std::string &host : r.hosts)
                ASSERT_TRUE(version.contains(host)) << "reading " << i << " kept " << host;
        }
        rewrites = writer.rewrites();
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(rewrites, 0);
}

} // namespace
