// Reading a report line by line: exact keys, numbers, status words.
#include "status_report.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Longer keys that contain shorter ones come first, so a substring search
// would answer from the wrong line.
const char report[] =
    "DATE     : 2026-11-03 14:22:07 +0100\n"
    "MINLINEV : 221.0 Volts\n"
    "LINEV    : 229.6 Volts\n"
    "NOMBATTV :  24.0 Volts\n"
    "BATTV    : 27.3 Volts\n"
    "\n"
    "LOADPCT  : N/A\n"
    "ITEMP    : nan C\n"
    "TIMELEFT : 1e999 Minutes\n"
    "BCHARGE  : 0x10 Percent\n"
    "HOSTNAME :\n"
    "MODEL    : Rack 1500  \r\n"
    "no colon on this line\n"
    "NUMXFERS : 3";

// Found and empty are separate answers: HOSTNAME has nothing after its colon and returns 1 with
// "", while STATUS is absent and returns 0 with "". A line without a colon is all key, so it is
// found with an empty value. LINE, a mere prefix of LINEV, and lower-case linev both miss.
TEST(ReportValue, MatchesWholeKeysOnly)
{
    struct {
        const char *key;
        int found;
        const char *value;
    } cases[] = {
        {"LINEV", 1, "229.6 Volts"},  {"BATTV", 1, "27.3 Volts"},
        {"NOMBATTV", 1, "24.0 Volts"}, {"DATE", 1, "2026-11-03 14:22:07 +0100"},
        {"MODEL", 1, "Rack 1500"},    {"HOSTNAME", 1, ""},
        {"NUMXFERS", 1, "3"},         {"LINE", 0, ""},
        {"linev", 0, ""},             {"no colon on this line", 1, ""},
        {"STATUS", 0, ""},
    };
    for (const auto &c : cases) {
        // The buffer starts as "stale" so that a miss has to clear it; a lookup that returned 0
        // and left the caller's old text behind would fail here.
        char value[64] = "stale";
        EXPECT_EQ(report_value(report, c.key, value, sizeof value), c.found) << c.key;
        EXPECT_STREQ(value, c.value) << c.key;
    }
}

TEST(ReportValue, CutsToTheBuffer)
{
    // Six bytes hold five characters and the terminator, so "229.6 Volts" becomes "229.6". The
    // result is still 1: a cut value is not reported to the caller.
    char value[6];
    EXPECT_EQ(report_value(report, "LINEV", value, sizeof value), 1);
    EXPECT_STREQ(value, "229.6");
}

TEST(ReportNumber, OnlyFiniteDecimals)
{
    // Only the first word is read, so the unit after 229.6 does no harm. The refused rows matter
    // because strtod would take several of them: "nan" as a NaN, "0x10" as sixteen and "1e999" as
    // infinity.
    struct {
        const char *key;
        int found;
        double number;
    } cases[] = {
        {"LINEV", 1, 229.6}, {"NOMBATTV", 1, 24.0}, {"NUMXFERS", 1, 3},
        {"LOADPCT", 0, 0},   {"ITEMP", 0, 0},       {"TIMELEFT", 0, 0},
        {"BCHARGE", 0, 0},   {"HOSTNAME", 0, 0},    {"STATUS", 0, 0},
    };
    for (const auto &c : cases) {
        double number = -1;
        EXPECT_EQ(report_number(report, c.key, &number), c.found) << c.key;
        // On a miss only the return code is checked here, because the table's 0 is just a filler
        // for those rows.
        if (c.found) {
            EXPECT_DOUBLE_EQ(number, c.number) << c.key;
        }
    }
}

TEST(ReportLines, EveryLineInOrder)
{
    std::vector<std::string> keys;
    char key[32];
    char value[64];
    // The return value is the offset to resume from, and 0 means no more lines, so 0 both starts
    // the walk and ends it. The blank line after BATTV yields no key, and NUMXFERS is still
    // delivered although no newline follows it.
    for (size_t at = report_next_line(report, 0, key, sizeof key, value, sizeof value); at != 0;
         at = report_next_line(report, at, key, sizeof key, value, sizeof value))
        keys.push_back(key);
    std::vector<std::string> expected = {"DATE",    "MINLINEV", "LINEV",    "NOMBATTV", "BATTV",
                                         "LOADPCT", "ITEMP",    "TIMELEFT", "BCHARGE",  "HOSTNAME",
                                         "MODEL",   "no colon on this line", "NUMXFERS"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(report_next_line("", 0, key, sizeof key, value, sizeof value), 0u);
    // A line holding just a space counts as blank too, so this text ends the walk at the first
    // call.
    EXPECT_EQ(report_next_line("\n \n", 0, key, sizeof key, value, sizeof value), 0u);
}

TEST(StatusWords, StatusLineElseStatflag)
{
    // STATUS wins when it has words: the second row stays on battery although its STATFLAG of 0x08
    // alone would read ONLINE. An empty STATUS falls back to STATFLAG, where 0x50 is 0x10 and
    // 0x40, giving ONBATT LOWBATT. Bits above 0x1FF add no word, and words come out from the
    // lowest bit up.
    struct {
        const char *text;
        int count;
        const char *words;
        unsigned flags;
    } cases[] = {
        {"STATUS   : ONLINE \n", 1, "ONLINE", UPS_ONLINE},
        {"STATUS   : ONBATT  LOWBATT\nSTATFLAG : 0x08\n", 2, "ONBATT LOWBATT", UPS_ONBATT | UPS_LOWBATT},
        {"STATFLAG : 0x05000008 Status Flag\n", 1, "ONLINE", UPS_ONLINE},
        {"STATFLAG : 0x000001FF\n", 9, "CAL TRIM BOOST ONLINE ONBATT OVERLOAD LOWBATT REPLACEBATT COMMLOST",
         0x1FF},
        {"STATUS   :\nSTATFLAG : 0x50\n", 2, "ONBATT LOWBATT", UPS_ONBATT | UPS_LOWBATT},
        {"STATUS   : SHUTTING DOWN\n", 2, "SHUTTING DOWN", 0},
        {"STATFLAG : N/A\n", 0, "", 0},
        {"MINSTATFLAG : 0x08\nLINEV    : 230\n", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const auto &c : cases) {
        char words[128] = "stale";
        EXPECT_EQ(report_status_words(c.text, words, sizeof words), c.count) << c.text;
        EXPECT_STREQ(words, c.words) << c.text;
        // The flags are taken from the text just written, so the words produced from STATFLAG must
        // be spelled as status_word_flags expects. Words it has no flag for, such as SHUTTING
        // DOWN, count as words but set no bit.
        EXPECT_EQ(status_word_flags(words), c.flags) << c.text;
    }
}

TEST(StatusWords, WordsThatDoNotFitAreLeftOut)
{
    // Both words need 15 bytes. A plain cut to ten would leave "ONBATT LO", so the second word is
    // dropped whole. The count stays 2: it tells how many words the report has, not how many were
    // stored.
    char words[10];
    EXPECT_EQ(report_status_words("STATUS   : ONBATT LOWBATT\n", words, sizeof words), 2);
    EXPECT_STREQ(words, "ONBATT");
}

// The report's DATE as a moment: its own zone counts; anything that is
// not a whole date, time and zone is unreadable rather than guessed at.
TEST(ReportDate, ReadWithItsZoneOrNotAtAll)
{
    // The first three rows are one moment: 14:22:07 at +0100 and 08:22:07 at -05:00 are both
    // 13:22:07 UTC. One second before 1970 is a valid -1, which is why success is returned apart
    // from the seconds.
    struct {
        const char *date;
        int read;
        long long seconds;
    } cases[] = {
        {"2026-11-03 14:22:07 +0100", 1, 1793712127},
        {"  2026-11-03 13:22:07 Z ", 1, 1793712127},
        {"2026-11-03T08:22:07-05:00", 1, 1793712127},
        {"2026-01-01 00:00:00 -0530", 1, 1767245400},
        {"1970-01-01 00:00:00 +0000", 1, 0},
        {"1970-01-01 00:59:59 +0100", 1, -1},
        {"2024-02-29 23:59:59 +0000", 1, 1709251199}, // leap day
        {"2000-03-01 00:00:00 +0000", 1, 951868800},
        {"2023-02-29 12:00:00 +0000", 0, 0}, // no leap day that year
        {"2026-11-03 14:22:07", 0, 0},       // no zone: the moment is unknown
        {"2026-11-03 14:22 +0100", 0, 0},
        {"2026-13-03 14:22:07 +0100", 0, 0},
        {"2026-11-03 24:00:00 +0100", 0, 0},
        {"2026-11-03 14:22:07 +1500", 0, 0},
        {"2026-11-03 14:22:07 +0100 CET", 0, 0},
        {"26-11-03 14:22:07 +0100", 0, 0},
        {"Tue Nov  3 14:22:07 CET 2026", 0, 0},
        {"N/A", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        // A refused date must leave the caller's variable alone, so 42 has to survive every row
        // marked 0.
        long long seconds = 42;
        EXPECT_EQ(report_date_seconds(c.date, &seconds), c.read) << c.date;
        EXPECT_EQ(seconds, c.read ? c.seconds : 42) << c.date;
    }
}

} // namespace

namespace {

// Every key of text, and some it lacks, read through an index and plainly.
void expect_index_agrees(const std::string &text)
{
    // Being static, the index is shared by all calls, so each build must replace what the last one
    // left; the empty report is read after three fuller ones.
    static report_index index; // too large for a test's stack frame to bother with
    report_index_build(&index, text.c_str());
    std::vector<std::string> keys = {"LINEV", "LINE", "STATUS", "STATFLAG", "MISSING", "", "K0", "K127", "K128", "K199"};
    char key[64], value[256];
    // The offset moves on only after the body has run, and a return of 0 ends the loop. Repeated
    // keys are added again, which merely checks them twice.
    for (size_t at = 0, next; (next = report_next_line(text.c_str(), at, key, sizeof key, value, sizeof value)) != 0; at = next)
        keys.push_back(key);
    for (const std::string &k : keys) {
        // Neither buffer is initialised, so both readers must write a terminated string even when
        // the key is missing, or the comparison below would read garbage.
        char plain[256], indexed[256];
        EXPECT_EQ(report_index_value(&index, k.c_str(), indexed, sizeof indexed),
                  report_value(text.c_str(), k.c_str(), plain, sizeof plain)) << k;
        EXPECT_STREQ(indexed, plain) << k;
        // Both start at -1, so for a key without a number the two readers must also agree on what
        // they leave behind.
        double a = -1, b = -1;
        EXPECT_EQ(report_index_number(&index, k.c_str(), &a), report_number(text.c_str(), k.c_str(), &b)) << k;
        EXPECT_EQ(a, b) << k;
    }
    char plain_words[128], indexed_words[128];
    EXPECT_EQ(report_index_status_words(&index, indexed_words, sizeof indexed_words),
              report_status_words(text.c_str(), plain_words, sizeof plain_words));
    EXPECT_STREQ(indexed_words, plain_words);
}

} // namespace

// The index gives the plain functions' answers: repeated keys answer from
// their first line, and lines past the index's capacity are still found.
TEST(ReportIndex, AgreesWithThePlainReading)
{
    expect_index_agrees(report);
    // LINEV must answer 1, not 2, and the status words must come from STATUS although STATFLAG is
    // present; the next report has only STATFLAG and takes the fallback.
    expect_index_agrees("STATUS   : ONBATT LOWBATT\nLINEV : 1\nLINEV : 2\nSTATFLAG : 0x08\n");
    expect_index_agrees("STATFLAG : 0x05000010\n");
    expect_index_agrees("");
    std::string long_report;
    char line[32];
    for (int i = 0; i < 200; ++i) {
        std::snprintf(line, sizeof line, "K%d : %d.5\n", i, i);
        long_report += line;
    }
    // These two lines follow 200 others. STATUS has to be found that late, and K0 must still
    // answer "0.5" from the first line rather than "again".
    long_report += "STATUS   : ONLINE\nK0 : again\n";
    expect_index_agrees(long_report);
}

TEST(ReportIndex, MarksRepeatedKeys)
{
    report_index index;
    // The blank line takes no entry, so five lines give four. The second A keeps its own entry and
    // is marked as repeated, while the first A stays unmarked.
    report_index_build(&index, "A : 1\nB : 2\nA : 3\n\nno colon\n");
    ASSERT_EQ(index.count, 4);
    EXPECT_EQ(index.lines[0].repeated, 0);
    EXPECT_EQ(index.lines[1].repeated, 0);
    EXPECT_EQ(index.lines[2].repeated, 1);
    // The key is read by its stored length, without counting on a terminator after it.
    EXPECT_EQ(std::string(index.lines[3].key, index.lines[3].key_len), "no colon");
    EXPECT_EQ(index.lines[3].value_len, 0u);
}

// Dates as metrics.cgi and the pages read them: the calendar's edges, the
// zone's forms, and what is no date.
TEST(ReportDate, CalendarAndZones)
{
    // Offsets may carry the date over an edge: 00:30 on 1 January 2027 at +0100 is 23:30 on 31
    // December in UTC. Second 60 is accepted and gives the same number as the following midnight.
    // An offset with 60 minutes is refused.
    struct {
        const char *text;
        bool read;
        long long seconds;
    } dates[] = {
        {"2026-11-03 14:22:07 +0100", true, 1793712127},
        {"2026-11-03 13:22:07 +0000", true, 1793712127},
        {"2026-11-03 08:52:07 -0430", true, 1793712127},
        {"1970-01-01 00:00:00 +0000", true, 0},
        {"1970-01-01 00:30:00 +0100", true, -1800}, // the day before in UTC
        {"2027-01-01 00:30:00 +0100", true, 1798759800},
        {"2024-02-29 12:00:00 +0000", true, 1709208000},
        {"2016-12-31 23:59:60 +0000", true, 1483228800}, // a leap second
        {"2000-03-01 00:00:00 +0000", true, 951868800},
        {"2025-02-29 12:00:00 +0000", false, 0},  // not a leap year
        {"1900-02-29 12:00:00 +0000", false, 0},  // nor is 1900
        {"2026-11-31 12:00:00 +0000", false, 0},
        {"2026-13-01 12:00:00 +0000", false, 0},
        {"2026-00-10 12:00:00 +0000", false, 0},
        {"2026-11-03 24:00:00 +0000", false, 0},
        {"2026-11-03 14:60:00 +0000", false, 0},
        {"2026-11-03 14:22:07 +0160", false, 0},
        {"2026-11-03 14:22:07", false, 0},        // no zone: the hour is unknown
        {"2026-11-03 14:22:07 CET", false, 0},
        {"2026-11-03 14:22:07 +01:00", true, 1793712127},
        {"2026-11-03 14:22:07 +0100 ", true, 1793712127},
        {"2026-11-03T14:22:07 +0100", true, 1793712127},
        {"2026-1-03 14:22:07 +01000", false, 0},
        {"Tue Nov 03 14:22:07 CET 2026", false, 0},
        {"N/A", false, 0},
        {"", false, 0},
    };
    for (const auto &c : dates) {
        long long seconds = 42;
        EXPECT_EQ(report_date_seconds(c.text, &seconds), c.read ? 1 : 0) << c.text;
        EXPECT_EQ(seconds, c.read ? c.seconds : 42) << c.text;
    }

    // A bare day is read as midnight UTC, so 1969-12-31 gives -86400. This reader is stricter than
    // the one above: a trailing blank, which report_date_seconds accepts, makes the day
    // unreadable.
    struct {
        const char *text;
        bool read;
        long long seconds;
    } days[] = {
        {"2024-03-18", true, 1710720000},
        {"1970-01-01", true, 0},
        {"1969-12-31", true, -86400},
        {"2000-02-29", true, 951782400},
        {"2023-02-29", false, 0},
        {"03/18/24", false, 0},
        {"2024-03-18 ", false, 0},
        {"2024-3-18", false, 0},
        {"", false, 0},
    };
    for (const auto &c : days) {
        long long seconds = 42;
        EXPECT_EQ(report_day_seconds(c.text, &seconds), c.read ? 1 : 0) << c.text;
        // As with full dates, a refused day leaves the caller's 42 in place.
        EXPECT_EQ(seconds, c.read ? c.seconds : 42) << c.text;
    }
}
