// The host list reader (on a hosts.conf in a temporary directory, never the
// real configuration directory) and the classification of error replies.
#include "host_list.h"
#include "status_internal.h"
#include "status_queries.h"
#include "client_support.h"
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

class StatusHosts : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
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

    temp_dir scratch_;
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
    // Codes as numbers: they are what the tools print and scripts compare.
    const int EARLIER = 777;
    struct {
        const char *line;
        int result;
        int code;
    } cases[] = {
        {"ERR ACCESS-DENIED", -1, 4106},
        {"ERR ACCESS-DENIED and more", -1, 4106},
        {"ERR UNKNOWN-UPS", -1, 4105},
        {"ERR INVALID-PASSWORD", -1, 4110},
        {"ERR PASSWORD-INCORRECT\n", -1, 4110},
        {"ERR", -1, 4096},
        {"ERRATIC", -1, 4096},
        {"ERR DATA-STALE", -1, 4096},
        {"ERR ACCESS-DENIE", -1, 4096},
        {"ERR access-denied", -1, 4096},
        {"Unknown command", -1, 4114},
        {"Unknown command: frobnicate", -1, 4114},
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
        EXPECT_EQ(reply_error_code(c.line), c.result < 0 ? c.code : 0);
        EXPECT_EQ(status_error_code, EARLIER); // the pure lookup changes nothing
        EXPECT_EQ(classify_reply(c.line), c.result);
        EXPECT_EQ(status_error_code, c.code);
    }
}


// The strict reader of the web programs, on the same kind of directory.
class StrictHostList : public StatusHosts {
protected:
    // Dates the list back, so a last line without its newline counts as
    // finished at once.
    void settle_list() const
    {
        const timespec past[2] = {{1, 0}, {1, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path().c_str(), past, 0), 0);
    }
    int read_list(std::vector<host_entry> &entries, std::string &why, int max = HOST_LIST_MAX)
    {
        entries.assign(static_cast<size_t>(max), host_entry{});
        char reason[512];
        int n = read_host_list(dir_.c_str(), entries.data(), max, reason, sizeof reason);
        why = reason;
        entries.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }
};

TEST_F(StrictHostList, MonitorEntries)
{
    const std::string longest_host(255, 'h');
    write_list("# hosts watched by the daemon\n" +
               std::string(255, '#') + "MONITOR 10.9.9.9\n" +       // a long comment, not two lines
               std::string(1024, 'x') + "\nMONITOR 10.9.9.8 after\n" + // 1,024 is one too many
               "MONITOR 10.9.9.7 " + std::string(1023 - 17, 'p') + "\n" + // 1,023 fits
               "MONITOR 127.0.0.9 \"Rack 4, top\"\n"
               "MONITORX 10.0.0.2\n"
               " MONITOR 10.0.0.1\n"
               "monitor 10.0.0.3\n"
               "MONITOR\n"
               "MONITOR\tups.example.net\t  server room  \r\n"
               "MONITOR " + longest_host + " x\n"
               "MONITOR " + longest_host + "h too long\n"
               "MONITOR 10.0.0.5 \"unbalanced\n"
               "MONITOR 10.0.0.6");
    settle_list();
    std::vector<host_entry> entries;
    std::string why;
    ASSERT_EQ(read_list(entries, why), 7) << why;
    EXPECT_EQ(why, "");
    const std::pair<std::string, std::string> expected[] = {
        {"10.9.9.8", "after"},
        {"10.9.9.7", std::string(255, 'p')}, // the description cut to its field
        {"127.0.0.9", "Rack 4, top"},
        {"ups.example.net", "server room"},
        {longest_host, "x"},
        {"10.0.0.5", "\"unbalanced"},
        {"10.0.0.6", ""},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(entries[i].host, expected[i].first);
        EXPECT_EQ(entries[i].description, expected[i].second);
    }
    EXPECT_EQ(host_list_contains(entries.data(), 7, "127.0.0.9"), 1);
    EXPECT_EQ(host_list_contains(entries.data(), 7, "10.9.9.9"), 0);
    EXPECT_EQ(host_list_contains(entries.data(), 7, "10.0.0.2"), 0);
    EXPECT_EQ(host_list_contains(entries.data(), 7, "127.0.0"), 0);
    // At most max entries, in file order.
    ASSERT_EQ(read_list(entries, why, 2), 2);
    EXPECT_STREQ(entries[1].host, "10.9.9.7");
}

// A request's host is let through as the list's own entry: a host named
// twice is its first entry, a prefix or a longer name is none.
TEST(HostListFind, TheFirstEntryOfExactlyThatHost)
{
    const host_entry entries[] = {{"10.0.0.1", "first"}, {"ups.example.net", "room"}, {"10.0.0.1", "again"}};
    EXPECT_EQ(host_list_find(entries, 3, "10.0.0.1"), &entries[0]);
    EXPECT_EQ(host_list_find(entries, 3, "ups.example.net"), &entries[1]);
    for (const char *other : {"10.0.0", "10.0.0.10", "ups.example.net.", ""})
        EXPECT_EQ(host_list_find(entries, 3, other), nullptr) << other;
    EXPECT_EQ(host_list_find(entries, 1, "ups.example.net"), nullptr);
    EXPECT_EQ(host_list_find(nullptr, 0, "10.0.0.1"), nullptr);
}

TEST_F(StrictHostList, EmptyListReadsAsNoHosts)
{
    write_list("# nothing monitored yet\n");
    std::vector<host_entry> entries;
    std::string why;
    EXPECT_EQ(read_list(entries, why), 0);
    EXPECT_EQ(why, "");
}

// Each of these is refused at once, never read, never waited on.
TEST_F(StrictHostList, UnreadableLists)
{
    struct {
        const char *what;
        void (*make)(const std::string &path);
        std::string reason;
    } cases[] = {
        {"missing", [](const std::string &) {}, "No such file or directory"},
        {"/dev/zero behind a link",
         [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         "not a regular file"},
        {"FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
         "not a regular file"},
        {"oversize",
         [](const std::string &p) {
             FILE *f = std::fopen(p.c_str(), "w");
             ASSERT_NE(f, nullptr);
             ASSERT_EQ(ftruncate(fileno(f), HOST_LIST_MAX_BYTES + 1), 0);
             std::fclose(f);
         },
         "larger than 1048576 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make(path());
        std::vector<host_entry> entries;
        std::string why;
        long long start = status_clock_ms();
        EXPECT_EQ(read_list(entries, why), -1);
        EXPECT_LT(status_clock_ms() - start, 1000);
        EXPECT_EQ(why, path() + ": " + c.reason);
        unlink(path().c_str());
        rmdir(path().c_str());
    }
}

TEST_F(StrictHostList, LargestFileAndPathLimits)
{
    // A list of exactly the cap is read; its one MONITOR line is the last.
    std::string text(HOST_LIST_MAX_BYTES - 17, '\n');
    write_list(text + "MONITOR 10.0.0.7\n");
    std::vector<host_entry> entries;
    std::string why;
    EXPECT_EQ(read_list(entries, why), 1) << why;

    // A directory name that leaves no room for "/hosts.conf".
    const std::string deep(5000, 'd');
    char reason[64];
    host_entry entry;
    EXPECT_EQ(read_host_list(deep.c_str(), &entry, 1, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "hosts.conf: path too long");
    // The reason is cut to its buffer and still terminated.
    write_list("x");
    unlink(path().c_str());
    char tiny[8];
    EXPECT_EQ(read_host_list(dir_.c_str(), &entry, 1, tiny, sizeof tiny), -1);
    EXPECT_EQ(std::string(tiny), path().substr(0, 7));
}

} // namespace
