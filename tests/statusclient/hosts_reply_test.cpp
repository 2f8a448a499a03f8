// The host list reader (on a hosts.conf in a temporary directory, never the
// real configuration directory) and the classification of error replies.
#include "status_internal.h"
#include "status_queries.h"
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class StatusHosts : public testing::Test {
protected:
    void SetUp() override
    {
        const char *base = std::getenv("TMPDIR");
        pattern_ = std::string(base != nullptr ? base : "/tmp") + "/ohmsentry-hosts-XXXXXX";
        ASSERT_NE(mkdtemp(pattern_.data()), nullptr);
        dir_ = pattern_;
    }
    void TearDown() override
    {
        std::remove(path().c_str());
        rmdir(dir_.c_str());
    }
    std::string path() const { return dir_ + "/hosts.conf"; }
    void write_list(const std::string &text) const
    {
        FILE *f = std::fopen(path().c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    int monitored(const std::string &host) const { return check_monitored_host_in(dir_.c_str(), host.c_str()); }

    std::string pattern_;
    std::string dir_;
};

TEST_F(StatusHosts, WithoutAListEveryHostIsMonitored)
{
    EXPECT_EQ(monitored("127.0.0.1"), 1);
    EXPECT_EQ(monitored("anything at all"), 1);
}

TEST_F(StatusHosts, MonitorLines)
{
    // 247 characters after "MONITOR " make a line of exactly 255, which the
    // reader sees whole; one more character and the name is cut.
    const std::string fits(247, 'f');
    const std::string cut(248, 'c');
    write_list("# hosts watched by the daemon\n"
               "MONITOR 127.0.0.9 rack-ups\n"
               " MONITOR 10.0.0.1\n"
               "MONITORX 10.0.0.2\n"
               "monitor 10.0.0.3\n"
               "MONITOR\n"
               "MONITOR\tups.example.net\n" +
               std::string(255, 'x') + "MONITOR 10.0.0.4\n" +
               "MONITOR " + fits + "\n" +
               "MONITOR " + cut + "\n");
    struct {
        std::string host;
        int result;
    } cases[] = {
        {"127.0.0.9", 1},
        {"rack-ups", 0},           // the third word names nothing
        {"127.0.0", 0},            // exact match only
        {"localhost", 0},          // another name for the same machine
        {"10.0.0.1", 0},           // a blank before MONITOR
        {"10.0.0.2", 1},           // a longer first word still counts
        {"10.0.0.3", 0},           // case-sensitive keyword
        {"ups.example.net", 1},
        {"UPS.example.net", 0},    // case-sensitive host
        {"", 0},
        {"10.0.0.4", 1},           // a piece of a long line is a line of its own
        {fits, 1},
        {cut, 0},
        {cut.substr(0, 247), 1},   // what the 255-character piece holds
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host.substr(0, 40));
        EXPECT_EQ(monitored(c.host), c.result);
    }
}

TEST_F(StatusHosts, EmptyList)
{
    write_list("");
    EXPECT_EQ(monitored("127.0.0.1"), 0);
}

TEST(StatusReply, Classification)
{
    const int EARLIER = 777;
    struct {
        const char *line;
        int result;
        int code;
    } cases[] = {
        {"ERR ACCESS-DENIED", -1, STATUS_ERR_ACCESS_DENIED},
        {"ERR ACCESS-DENIED and more", -1, STATUS_ERR_ACCESS_DENIED},
        {"ERR UNKNOWN-UPS", -1, STATUS_ERR_UNKNOWN_UPS},
        {"ERR INVALID-PASSWORD", -1, STATUS_ERR_PASSWORD},
        {"ERR PASSWORD-INCORRECT\n", -1, STATUS_ERR_PASSWORD},
        {"ERR", -1, STATUS_ERR_GENERIC},
        {"ERRATIC", -1, STATUS_ERR_GENERIC},
        {"ERR DATA-STALE", -1, STATUS_ERR_GENERIC},
        {"ERR ACCESS-DENIE", -1, STATUS_ERR_GENERIC},
        {"ERR access-denied", -1, STATUS_ERR_GENERIC},
        {"Unknown command", -1, STATUS_ERR_UNKNOWN_COMMAND},
        {"Unknown command: frobnicate", -1, STATUS_ERR_UNKNOWN_COMMAND},
        {"err ACCESS-DENIED", 0, EARLIER},
        {" ERR", 0, EARLIER},
        {"ER", 0, EARLIER},
        {"unknown command", 0, EARLIER},
        {"Unknown comman", 0, EARLIER},
        {"", 0, EARLIER},
        {"OK", 0, EARLIER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        status_error_code = EARLIER;
        EXPECT_EQ(classify_reply(c.line), c.result);
        EXPECT_EQ(status_error_code, c.code);
    }
    EXPECT_EQ(STATUS_ERR_GENERIC, 0x1000);
    EXPECT_EQ(STATUS_ERR_UNKNOWN_COMMAND, 0x1012);
}

} // namespace
