// Variable lookups in a fetched report: the table, the word and line
// readings, the first-occurrence search and the bounds of every copy.
#include "status_queries.h"
#include "status_transport.h"
#include "support.h"
#include "test_peer.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

struct lookup_case {
    const char *name;
    const char *value;
    int result;
};

void expect_lookups(const char *host, const lookup_case *cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const lookup_case &c = cases[i];
        SCOPED_TRACE(c.name);
        char value[64] = "caller's text";
        EXPECT_EQ(lookup_status_var(host, c.name, value, sizeof value), c.result);
        EXPECT_STREQ(value, c.value);
    }
}

TEST(StatusLookup, ValuesFromOneReport)
{
    reset_status_client();
    // Longer keys come first where a shorter key is their tail, to show that
    // the search takes the first occurrence anywhere.
    const std::string report =
        "NOMBATTV : 24.0 Volts\n"
        "BATTV    : 27.3 Volts\n"
        "UPSMODEL : SentryPower 1500 RM\n"
        "MODEL    : SentryPower 1500\n"
        "BATTDATE : 2024-03-18\n"
        "LASTXFER : Low  line voltage  \n"
        "BCHARGE  : 100.0 Percent\n"
        "LOADPCT  : 23.0 Percent\n"
        "LOTRANS  : 196.0 Volts\n"
        "HITRANS  :\t253.0\tVolts\n"
        "SELFTEST :\n"
        "ITEMP    : N/A\n"
        "SENSE    : N/A-ish\n"
        "CABLE    : N/A\n"
        "FIRMWARE : N/A extra\n";
    test_peer peer("127.0.0.31", serve_text(report));
    const lookup_case cases[] = {
        {"battcap", "100.0", 1},        {"battpct", "100.0", 1},
        {"upsload", "23.0", 1},         {"loadpct", "23.0", 1},
        {"translo", "196.0", 1},        {"lowxfer", "196.0", 1},
        {"transhi", "253.0", 1},        {"highxfer", "253.0", 1},
        {"BATTCAP", "Not found", 0},    {"", "Not found", 0},
        {"no-such", "Not found", 0},    {"runtime", "Not found", 0}, // TIMELEFT is absent
        {"battvolt", "24.0", 1},        {"nombattv", "24.0", 1},
        {"model", "tryPower 1500 RM", 1}, {"upsmodel", "SentryPower 1500 RM", 1},
        {"date", "-03-18", 1},          {"battdate", "2024-03-18", 1},
        {"lastxfer", "Low  line voltage  ", 1},
        {"selftest", "ITEMP", 1}, // nothing after the ":": the next line's key
        {"upstemp", "N/A", 0},          {"sense", "N/A-ish", 1},
        {"cable", "N/A", 0},            {"firmware", "N/A extra", 1},
    };
    expect_lookups("127.0.0.31", cases, std::size(cases));
    peer.stop();
    EXPECT_EQ(peer.connections(), 1);
}

struct report_case {
    const char *label;
    std::string report;
    const char *name;
    const char *value;
    int result;
};

TEST(StatusLookup, ValuesWhereTheReportEnds)
{
    std::string filler;
    while (filler.size() < 4088)
        filler += "XXXXXXXX : filler line of forty characters\n";
    filler.resize(4088);
    const report_case cases[] = {
        {"line value without newline", "MODEL    : SentryPower 1500", "model", "SentryPower 1500", 1},
        {"report ends before the value column", "MODEL    :", "model", "", 1},
        {"word value missing at the end", "BCHARGE  : ", "battcap", "", 1},
        {"word value without newline", "BCHARGE  : 99.0", "battcap", "99.0", 1},
        // The report is cut at 4095: a key ending there is found, one that
        // crosses it is not.
        {"key ends at character 4095", filler + "LOADPCT  : 23.0\n", "upsload", "", 1},
        {"key crosses character 4095", filler + "XLOADPCT  : 23.0\n", "upsload", "Not found", 0},
    };
    int last_octet = 40;
    for (const report_case &c : cases) {
        SCOPED_TRACE(c.label);
        reset_status_client();
        std::string host = "127.0.0." + std::to_string(last_octet++);
        test_peer peer(host.c_str(), serve_in_records(c.report, 900));
        const lookup_case expected[] = {{c.name, c.value, c.result}};
        expect_lookups(host.c_str(), expected, 1);
    }
}

struct size_case {
    const char *name;
    size_t size;
    const char *value;
    int result;
};

// Every stored text is cut to result_size - 1 and terminated, and nothing
// past result_size is written; the result code does not depend on the size.
TEST(StatusLookup, ResultBufferBounds)
{
    reset_status_client();
    const std::string report = "SERIALNO : 123456789012345\n"
                               "HOSTNAME : 1234567890123456\n"
                               "LASTXFER : line value of 16ch\n"
                               "ITEMP    : N/A\n";
    test_peer peer("127.0.0.36", serve_text(report));
    const size_case cases[] = {
        {"serialno", 16, "123456789012345", 1},  {"hostname", 16, "123456789012345", 1},
        {"hostname", 17, "1234567890123456", 1}, {"lastxfer", 16, "line value of 1", 1},
        {"nosuch", 10, "Not found", 0},          {"nosuch", 4, "Not", 0},
        {"upstemp", 4, "N/A", 0},                {"upstemp", 2, "N", 0},
        {"serialno", 1, "", 1},                  {"serialno", 0, "#", 1},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " into " + std::to_string(c.size));
        char value[32];
        std::memset(value, '#', sizeof value);
        value[sizeof value - 1] = '\0';
        EXPECT_EQ(lookup_status_var("127.0.0.36", c.name, value, c.size), c.result);
        if (c.size == 0) {
            EXPECT_EQ(value[0], '#');
            continue;
        }
        EXPECT_STREQ(value, c.value);
        EXPECT_EQ(value[c.size], '#');
    }
    peer.stop();
    EXPECT_EQ(peer.connections(), 1);
}

TEST(StatusLookup, UnreachableHostGivesNotAvailable)
{
    reset_status_client();
    const lookup_case cases[] = {
        {"battcap", "N/A", -1},
        {"no-such", "N/A", -1}, // the fetch comes before the name is checked
        {"BATTCAP", "N/A", -1},
    };
    expect_lookups("127.0.0.37", cases, std::size(cases));
    EXPECT_STREQ(net_errmsg, "upsfetch: tcp_open failed");
    char tiny[3];
    EXPECT_EQ(lookup_status_var("127.0.0.37", "battcap", tiny, sizeof tiny), -1);
    EXPECT_STREQ(tiny, "N/");
}

TEST(StatusLookup, TableRows)
{
    int rows = 0;
    while (status_vars[rows].name != nullptr)
        ++rows;
    EXPECT_EQ(rows, 35);
    EXPECT_EQ(status_vars[35].key, nullptr);
    EXPECT_EQ(status_vars[35].kind, 0);
    // The line-valued rows; every other one is read as a word.
    const char *line_rows[] = {"model", "upsmodel", "date", "lastxfer", "cable", "firmware"};
    for (int i = 0; i < rows; ++i) {
        bool is_line = false;
        for (const char *name : line_rows)
            is_line = is_line || std::strcmp(status_vars[i].name, name) == 0;
        EXPECT_EQ(status_vars[i].kind, is_line ? STATUS_VAR_LINE : STATUS_VAR_WORD) << status_vars[i].name;
        EXPECT_LE(std::strlen(status_vars[i].key), 8u);
    }
}

} // namespace
