// One version everywhere: project() gives it to the build's header, and
// the tools' --version, the Debian changelog's newest entry and the
// hand-written manual pages must say the same.  Those pages also state the
// defaults of the build that made them, as the programs have them.
#include "file_text.h"
#include "ohmsentry_config.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

const std::string SOURCE_DIR = OHMSENTRY_SOURCE_DIR;
const std::string MAN_DIR = OHMSENTRY_MAN_DIR;

std::string output_of(const std::string &command)
{
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return text;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        text.append(buf, n);
    pclose(pipe);
    return text;
}

// What stands between the first "open" and the next "close" of text.
std::string between(const std::string &text, const std::string &open, const std::string &close)
{
    size_t start = text.find(open);
    if (start == std::string::npos)
        return "";
    start += open.size();
    size_t end = text.find(close, start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

TEST(Version, OneVersionEverywhere)
{
    const std::string version = OHMSENTRY_VERSION;
    ASSERT_FALSE(version.empty());
    // A native package: the changelog's version is the upstream one.
    std::string changelog = file_text(SOURCE_DIR + "/debian/changelog");
    EXPECT_EQ(between(changelog, "ohmsentry (", ")"), version);
    EXPECT_EQ(output_of(std::string(OHMSENTRY_STATUS_CLI) + " --version"),
              "ohmsentry-status (ohmsentry) " + version + "\n");
    EXPECT_EQ(output_of(std::string(OHMSENTRY_SIMULATOR) + " --version"),
              "ohmsentry-simulator (ohmsentry) " + version + "\n");
    EXPECT_EQ(output_of(std::string(OHMSENTRY_RECORDER) + " --version"),
              "ohmsentry-recorder (ohmsentry) " + version + "\n");
    for (const char *page : {"gauge.cgi.8", "status.cgi.8", "metrics.cgi.8"}) {
        std::string text = file_text(MAN_DIR + "/" + page);
        EXPECT_NE(text.find("\" \"ohmsentry " + version + "\" "), std::string::npos) << page;
    }
}

// A source build's database lies under its prefix, the package's under
// /var: each page names the one its programs open, and the host list in
// the directory they read it from.
TEST(Version, TheCgiPagesStateTheBuildsDefaults)
{
    const std::string hosts_conf = std::string(OHMSENTRY_CONFIG_DIR) + "/hosts.conf";
    for (const char *page : {"status.cgi.8", "metrics.cgi.8"}) {
        std::string text = file_text(MAN_DIR + "/" + page);
        EXPECT_NE(text.find(".I " OHMSENTRY_DATABASE_PATH "\n"), std::string::npos) << page;
        EXPECT_NE(text.find(".I " + hosts_conf + "\n"), std::string::npos) << page;
        EXPECT_EQ(text.find('@'), std::string::npos) << page << ": a setting left unfilled";
    }
}

} // namespace
