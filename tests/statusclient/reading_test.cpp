// One reading of a fetched report: outcome, words, numbers, tests.
#include "status_report.h"
#include "ups_reading.h"

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Builds a report by hand so the tests need no network peer. The defaults describe a successful
// fetch, so a case passes result and error only to stage a failure.
status_report fetched(const std::string &text, int result = STATUS_FETCH_OK, const char *error = "")
{
    status_report r{};
    status_report_init(&r, "ups.example");
    // Set after status_report_init, so the case's own outcome and text replace whatever the init
    // stored in these fields.
    r.result = result;
    std::snprintf(r.text, sizeof r.text, "%s", text.c_str());
    // Measured on the stored copy, not on the argument: a text too long for the field is cut by
    // snprintf, and len has to agree with what is left.
    r.len = static_cast<int>(std::strlen(r.text));
    std::snprintf(r.error, sizeof r.error, "%s", error);
    return r;
}

// The static reading is reused by every call, so a field that ups_read_report failed to set would
// show the previous case's value. Callers get a copy, which a later call does not change.
ups_reading read_of(const status_report &r)
{
    static ups_reading reading;
    ups_read_report(&r, &reading);
    return reading;
}

// The fetch result outranks the text: "half" with STATUS_FETCH_BROKEN is a bad reply, although
// some text arrived. Only a successful fetch is judged by its text, where blanks and line ends
// alone count as empty. An error reply is quoted up to its line end, with the escape byte spelled
// out as \x1B, and a failure without an error text still gets a reason.
TEST(UpsReading, OutcomeAndReason)
{
    struct {
        status_report report;
        int outcome;
        const char *reason;
    } cases[] = {
        {fetched("STATUS   : ONLINE\n"), UPS_ANSWERED, ""},
        {fetched(""), UPS_EMPTY, "empty report"},
        {fetched(" \r\n\t\n"), UPS_EMPTY, "empty report"},
        {fetched("ERR ACCESS-DENIED\r\nmore"), UPS_ERROR_REPLY, "error reply: ERR ACCESS-DENIED"},
        {fetched("Unknown command\x1b[31m\n"), UPS_ERROR_REPLY, "error reply: Unknown command\\x1B[31m"},
        {fetched("", STATUS_FETCH_TIMEOUT, "timed out after 1.0 s"), UPS_TIMED_OUT, "timed out after 1.0 s"},
        {fetched("half", STATUS_FETCH_BROKEN, "record length too large"), UPS_BAD_REPLY, "record length too large"},
        {fetched("", STATUS_FETCH_CONNECT, "connection refused"), UPS_CANNOT_CONNECT, "connection refused"},
        {fetched("", STATUS_FETCH_RESOLVE, ""), UPS_CANNOT_CONNECT, "the fetch failed"},
    };
    for (const auto &c : cases) {
        ups_reading r = read_of(c.report);
        EXPECT_EQ(r.outcome, c.outcome) << c.report.text;
        EXPECT_STREQ(r.reason, c.reason) << c.report.text;
        // The two shortcuts take the report without a full reading and must agree with it. The
        // comparison is with a bool, so report_answered has to return exactly 0 or 1.
        EXPECT_EQ(report_answered(&c.report), c.outcome == UPS_ANSWERED) << c.report.text;
        EXPECT_EQ(ups_fetch_outcome(&c.report), c.outcome) << c.report.text;
    }
}

// Limits differ by quantity: charge stops at 100, so 100.5 is unknown, while a load of 112 stands;
// a temperature may be negative, a line voltage of -10 may not; a nominal power of 0 is unknown.
// The written form keeps the report's own digits ("100" stays without a decimal) and is empty
// whenever the number is unknown.
TEST(UpsReading, ImpossibleReadingsAreUnknown)
{
    struct {
        const char *line;
        int quantity;
        double value; // NaN: unknown
        const char *written;
    } cases[] = {
        {"BCHARGE  : 84.0 Percent", UPS_CHARGE, 84, "84.0"},
        {"BCHARGE  : 100 Percent", UPS_CHARGE, 100, "100"},
        {"BCHARGE  : 1e+20 Percent", UPS_CHARGE, NAN, ""},
        {"BCHARGE  : -1 Percent", UPS_CHARGE, NAN, ""},
        {"BCHARGE  : 100.5 Percent", UPS_CHARGE, NAN, ""},
        {"BCHARGE  : NaN", UPS_CHARGE, NAN, ""},
        {"BCHARGE  : N/A", UPS_CHARGE, NAN, ""},
        {"TIMELEFT : -5.0 Minutes", UPS_RUNTIME, NAN, ""},
        {"TIMELEFT : 31.2 Minutes", UPS_RUNTIME, 31.2, "31.2"},
        {"LOADPCT  : 112.0 Percent", UPS_LOAD, 112, "112.0"},
        {"LINEV    : -10.0 Volts", UPS_LINE_VOLTS, NAN, ""},
        {"ITEMP    : -4.5 C", UPS_TEMPERATURE, -4.5, "-4.5"},
        {"NOMPOWER : 865 Watts", UPS_NOMINAL_POWER, 865, "865"},
        {"NOMPOWER : 0 Watts", UPS_NOMINAL_POWER, NAN, ""},
    };
    for (const auto &c : cases) {
        ups_reading r = read_of(fetched(std::string("STATUS   : ONLINE\n") + c.line + "\n"));
        ASSERT_EQ(r.outcome, UPS_ANSWERED);
        // NaN never compares equal, even to itself, so unknown values need their own check.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(r.values[c.quantity])) << c.line;
        else
            EXPECT_DOUBLE_EQ(r.values[c.quantity], c.value) << c.line;
        EXPECT_STREQ(r.written[c.quantity], c.written) << c.line;
    }
}

// Watts are an estimate from two readings, and unknown unless both are.
TEST(UpsReading, OutputWattsNeedLoadAndNominalPower)
{
    // 25 percent of 865 W is 216.25 W. A load of 0 is a real reading and gives 0 W, whereas a
    // rejected input, such as a nominal power of 0, makes the product unknown.
    const struct {
        const char *lines;
        double watts; // NaN: unknown
    } cases[] = {
        {"LOADPCT  : 25.0 Percent\nNOMPOWER : 865 Watts\n", 216.25},
        {"LOADPCT  : 0.0 Percent\nNOMPOWER : 865 Watts\n", 0},
        {"LOADPCT  : 25.0 Percent\n", NAN},
        {"NOMPOWER : 865 Watts\n", NAN},
        {"LOADPCT  : 25.0 Percent\nNOMPOWER : 0 Watts\n", NAN},
        {"LOADPCT  : -3 Percent\nNOMPOWER : 865 Watts\n", NAN},
    };
    for (const auto &c : cases) {
        ups_reading r = read_of(fetched(std::string("STATUS   : ONLINE\n") + c.lines));
        if (std::isnan(c.watts))
            EXPECT_TRUE(std::isnan(ups_output_watts(&r))) << c.lines;
        else
            EXPECT_DOUBLE_EQ(ups_output_watts(&r), c.watts) << c.lines;
    }
    ups_reading failed = read_of(fetched("ERR ACCESS-DENIED\n"));
    EXPECT_TRUE(std::isnan(ups_output_watts(&failed)));
}

TEST(UpsReading, WordsTextsAndDates)
{
    ups_reading r = read_of(fetched("DATE     : 2026-11-03 14:22:07 +0100\n"
                                    "STATUS   : ONBATT LOWBATT FOO\n"
                                    "LASTXFER : Low line voltage\n"
                                    "SELFTEST : NO\n"
                                    "LASTSTEST: 2026-11-01 03:00:00 +0100\n"
                                    "BATTDATE : 2024-03-18\n"));
    EXPECT_STREQ(r.words, "ONBATT LOWBATT FOO");
    // FOO stays in the words but sets no flag.
    EXPECT_EQ(r.flags, unsigned{UPS_ONBATT | UPS_LOWBATT});
    EXPECT_STREQ(r.last_transfer, "Low line voltage");
    EXPECT_STREQ(r.self_test, "NO");
    EXPECT_EQ(r.dated, 1);
    // The offset is applied: 14:22:07 +0100 is 13:22:07 UTC. The battery date below has no time
    // and counts from midnight UTC.
    EXPECT_EQ(r.date_seconds, 1793712127LL);
    EXPECT_EQ(r.last_self_test, 1793498400LL);
    EXPECT_STREQ(r.battery_date, "2024-03-18");
    EXPECT_EQ(r.battery_day, 1710720000LL);
    char words[64];
    ups_flag_words(r.flags | UPS_CAL, words, sizeof words);
    EXPECT_STREQ(words, "CAL ONBATT LOWBATT");
    // Twelve bytes would hold "ONBATT LOWB" and the terminator, but a word that does not fit is
    // dropped whole.
    ups_flag_words(UPS_ONBATT | UPS_LOWBATT, words, 12);
    EXPECT_STREQ(words, "ONBATT");
}

// A self-test needs ONBATT plus either IP as the whole first word of SELFTEST or a last transfer
// that mentions a self test, in either case and with a blank or hyphen. CAL alone is enough for a
// calibration, on line or on battery.
TEST(UpsReading, TestPredicate)
{
    struct {
        const char *status;
        const char *selftest;
        const char *lastxfer;
        int kind;
    } cases[] = {
        {"ONBATT", "IP", "Low line voltage", UPS_TEST_SELF},
        {"ONBATT", "IP Running", "", UPS_TEST_SELF},
        {"ONBATT", "NO", "Automatic or explicit self test", UPS_TEST_SELF},
        {"ONBATT", "NO", "SELF-TEST requested", UPS_TEST_SELF},
        {"ONBATT", "NO", "Low line voltage", UPS_TEST_NONE},
        {"ONBATT", "IPX", "", UPS_TEST_NONE},
        {"ONLINE", "IP", "Self test", UPS_TEST_NONE},
        {"ONBATT CAL", "NO", "", UPS_TEST_CALIBRATION},
        {"ONLINE CAL", "NO", "", UPS_TEST_CALIBRATION},
    };
    for (const auto &c : cases) {
        std::string text = std::string("STATUS   : ") + c.status + "\nSELFTEST : " + c.selftest +
                           "\nLASTXFER : " + c.lastxfer + "\n";
        ups_reading r = read_of(fetched(text));
        EXPECT_EQ(ups_test_kind(&r), c.kind) << text;
    }
    ups_reading refused = read_of(fetched("ERR\n"));
    EXPECT_EQ(ups_test_kind(&refused), UPS_TEST_NONE);
}

TEST(UpsReading, TestResult)
{
    struct {
        const char *selftest;
        int known;
        int failed;
        const char *result;
    } cases[] = {
        {"OK", 1, 0, "OK"}, {"NO", 1, 0, "NO"}, {"BT battery capacity", 1, 1, "BT"},
        {"NG", 1, 1, "NG"}, {"IP", 0, 0, "IP"}, {"", 0, 0, ""},
    };
    for (const auto &c : cases) {
        ups_reading r = read_of(fetched(std::string("STATUS   : ONLINE\nSELFTEST : ") + c.selftest + "\n"));
        char result[16];
        // Starts at a value no case expects, so a 0 shows that the call stored it, even when the
        // result is not known.
        int failed = -1;
        EXPECT_EQ(ups_test_result(&r, result, sizeof result, &failed), c.known) << c.selftest;
        EXPECT_EQ(failed, c.failed) << c.selftest;
        EXPECT_STREQ(result, c.result) << c.selftest;
    }
}

// The index a reading leaves behind answers further keys as the plain
// look-ups do, and a failed fetch leaves an empty one that is safe to ask.
TEST(UpsReading, LeavesTheLinesItRead)
{
    static report_index lines;
    static ups_reading reading;
    // MODEL appears twice to show that the first line wins.
    status_report ok = fetched("MODEL    : Smart 1500\nBCHARGE  : 87.0 Percent\nMODEL    : second\n");
    ASSERT_EQ(ups_read_report_lines(&ok, &lines, &reading), UPS_ANSWERED);
    char value[64];
    ASSERT_EQ(report_index_value(&lines, "MODEL", value, sizeof value), 1);
    EXPECT_STREQ(value, "Smart 1500");
    EXPECT_EQ(reading.values[UPS_CHARGE], 87.0);

    // The index still holds the earlier report here, so finding no MODEL shows both that the old
    // lines are gone and that the timed-out text was not indexed.
    status_report failed = fetched("MODEL    : stale text\n", STATUS_FETCH_TIMEOUT, "timed out");
    ups_read_report_lines(&failed, &lines, &reading);
    EXPECT_EQ(report_index_value(&lines, "MODEL", value, sizeof value), 0);

    ASSERT_EQ(ups_read_text_lines("STATUS   : ONBATT\n", &lines, &reading), UPS_ANSWERED);
    EXPECT_EQ(report_index_value(&lines, "STATUS", value, sizeof value), 1);
    EXPECT_STREQ(value, "ONBATT");
}

} // namespace
