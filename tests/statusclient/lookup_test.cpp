// Variable lookups in a fetched report: the table, the word and line
// readings, the first-occurrence search and the bounds of every copy.
#include "status_internal.h"
#include "status_queries.h"
#include "status_transport.h"
#include "client_support.h"
#include "test_peer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

struct lookup_case {
    const char *name;
    const char *value;
    int result;
};

// Each case through lookup_status_var on host, and, when report is given,
// through lookup_status_var_in on the report text the host serves.
void expect_lookups(const char *host, const lookup_case *cases, size_t count,
                    const std::string *report = nullptr)
{
    for (size_t i = 0; i < count; ++i) {
        const lookup_case &c = cases[i];
        SCOPED_TRACE(c.name);
        char value[64] = "caller's text";
        EXPECT_EQ(lookup_status_var(host, c.name, value, sizeof value), c.result);
        EXPECT_STREQ(value, c.value);
        if (report == nullptr)
            continue;
        char in_text[64] = "caller's text";
        EXPECT_EQ(lookup_status_var_in(report->c_str(), c.name, in_text, sizeof in_text), c.result);
        EXPECT_STREQ(in_text, c.value);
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
    test_peer peer(serve_text(report));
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
    expect_lookups(peer.address(), cases, std::size(cases), &report);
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
    for (const report_case &c : cases) {
        SCOPED_TRACE(c.label);
        reset_status_client();
        test_peer peer(serve_in_records(c.report, 900));
        const lookup_case expected[] = {{c.name, c.value, c.result}};
        const std::string cut = c.report.substr(0, 4095);
        expect_lookups(peer.address(), expected, 1, &cut);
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
    test_peer peer(serve_text(report));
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
        EXPECT_EQ(lookup_status_var(peer.address(), c.name, value, c.size), c.result);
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
    const std::string nobody = test_address();
    expect_lookups(nobody.c_str(), cases, std::size(cases));
    EXPECT_STREQ(net_errmsg, "upsfetch: tcp_open failed");
    char tiny[3];
    EXPECT_EQ(lookup_status_var(nobody.c_str(), "battcap", tiny, sizeof tiny), -1);
    EXPECT_STREQ(tiny, "N/");
}

// How each of the 35 names reads its own line: the line-valued ones keep
// the whole rest of the line, every other one gives its first word.
TEST(StatusLookup, EveryNameReadsItsLine)
{
    const std::string line_names[] = {"model", "upsmodel", "date", "lastxfer", "cable", "firmware"};
    int rows = 0;
    for (const status_var *row = status_vars; row->name != nullptr; ++row, ++rows) {
        SCOPED_TRACE(row->name);
        std::string key = row->key;
        key.resize(9, ' ');
        const std::string report = key + ": v-" + row->name + " and more\n";
        bool whole_line = std::find(std::begin(line_names), std::end(line_names), row->name) !=
                          std::end(line_names);
        char value[64];
        EXPECT_EQ(lookup_status_var_in(report.c_str(), row->name, value, sizeof value), 1);
        EXPECT_EQ(std::string(value),
                  std::string("v-") + row->name + (whole_line ? " and more" : ""));
    }
    EXPECT_EQ(rows, 35);
}

} // namespace
