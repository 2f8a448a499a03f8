// What counts as one well-formed UTF-8 sequence, and the web settings read
// from the environment, in process and as status.cgi reports them.
#include "cgi_run.h"
#include "hosts_conf.h"
#include "web_env.h"
#include "web_text.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

size_t sequence_length(const std::string &bytes)
{
    return utf8_sequence_length(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

TEST(Utf8, SequenceLengths)
{
    struct {
        const char *bytes;
        size_t length;
    } cases[] = {
        {"A", 1},
        {"\x7F", 1},
        {"\xC3\xA9", 2},          // é
        {"\xE2\x82\xAC", 3},      // €
        {"\xF0\x9F\x94\x8B", 4},  // U+1F50B
        {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF, the last code point
        {"\x80", 0},              // a continuation byte alone
        {"\xC0\xAF", 0},          // overlong "/"
        {"\xC1\xBF", 0},
        {"\xE0\x80\xAF", 0},      // overlong in three bytes
        {"\xED\xA0\x80", 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xFF", 0},
        {"\xE2\x82", 0},          // cut short
        {"\xE2\x28\xA1", 0},      // a second byte that continues nothing
    };
    for (const auto &c : cases)
        EXPECT_EQ(sequence_length(c.bytes), c.length) << testing::PrintToString(std::string(c.bytes));
}

TEST(Utf8, NeverReadsPastAvail)
{
    const unsigned char euro[] = {0xE2, 0x82, 0xAC};
    EXPECT_EQ(utf8_sequence_length(euro, 2), 0u);
    EXPECT_EQ(utf8_sequence_length(euro, 0), 0u);
}

// Plain decimal numbers only; anything else is the default.  The timeout
// is kept within 0.1 to 300 and the refresh at most a day.
TEST(WebEnv, TimeoutAndRefreshSettings)
{
    struct {
        const char *text; // null: unset
        double timeout;
        int refresh;
    } cases[] = {
        {nullptr, 5.0, 30}, {"", 5.0, 30},     {"2.5", 2.5, 30},    {"0", 5.0, 0},
        {"-3", 5.0, 30},    {"abc", 5.0, 30},  {"7s", 5.0, 30},     {"0.01", 0.1, 30},
        {"1e9", 5.0, 30},   {"nan", 5.0, 30},  {"60", 60.0, 60},    {"999999", 300.0, 86400},
        {"0x10", 5.0, 30},  {"2 ", 5.0, 30},   {" 2", 5.0, 30},     {"+2", 5.0, 30},
        {".5", 0.5, 30},    {"0.0", 5.0, 30},  {"1.2.3", 5.0, 30},  {"007", 7.0, 7},
    };
    for (const auto &c : cases) {
        if (c.text) {
            setenv("OHMSENTRY_TIMEOUT", c.text, 1);
            setenv("OHMSENTRY_REFRESH", c.text, 1);
        } else {
            unsetenv("OHMSENTRY_TIMEOUT");
            unsetenv("OHMSENTRY_REFRESH");
        }
        EXPECT_DOUBLE_EQ(web_timeout_seconds(), c.timeout) << (c.text ? c.text : "(unset)");
        EXPECT_EQ(web_refresh_seconds(), c.refresh) << (c.text ? c.text : "(unset)");
    }
}

// A refused setting is named once on standard error, however often the
// program reads it (the overview reads the refresh twice), with control
// bytes shown as escapes rather than sent to the log as they are.
TEST(WebEnv, RefusedSettingsAreNamedOnceOnStandardError)
{
    conf_dir conf("# no hosts: the page asks nobody\n");
    cgi_result run = run_cgi_process(OHMSENTRY_STATUS_CGI,
                                     {"OHMSENTRY_CONFDIR=" + conf.path(), "QUERY_STRING=",
                                      "OHMSENTRY_TIMEOUT=5s\x1b[2J", "OHMSENTRY_REFRESH=2 "});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.errors, "status.cgi: OHMSENTRY_TIMEOUT '5s\\x1B[2J' is not a plain decimal number "
                          "of seconds above 0; using 5\n"
                          "status.cgi: OHMSENTRY_REFRESH '2 ' is not a whole number of seconds; "
                          "using 30\n");
    EXPECT_NE(run.output.find("\nRefresh: 30\n"), std::string::npos) << run.output;
}

TEST(WebEnv, ConfigDirFallsBackWhenEmpty)
{
    setenv("OHMSENTRY_CONFDIR", "/srv/ups", 1);
    EXPECT_STREQ(web_config_dir(), "/srv/ups");
    setenv("OHMSENTRY_CONFDIR", "", 1);
    EXPECT_STRNE(web_config_dir(), "");
}

} // namespace
