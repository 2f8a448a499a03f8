// The exposition metrics.cgi writes: the writer's escaping and number
// forms, then a whole exposition for a mixed fleet of scripted status
// services, read back series by series and checked with promtool.
#include "cgi_run.h"
#include "exposition_series.h"
#include "hosts_conf.h"
#include "metrics_fleet.h"
#include "metrics_text.h"
#include "scrape_deadline.h"
#include "status_core.h"
#include "test_peer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What a writer call puts on a stream, as a string.
template <typename Fn> std::string written(Fn fn)
{
    // open_memstream sets bytes and size reliably only once the stream is flushed or closed, so
    // fclose comes before they are read. The buffer then belongs to the caller, who has to free
    // it. Building the string from pointer and size keeps NUL bytes, should a writer put any out.
    char *bytes = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&bytes, &size);
    fn(out);
    std::fclose(out);
    std::string text(bytes, size);
    std::free(bytes);
    return text;
}

// Ignores the returned length and reads up to the terminator, so a value that did not fit would
// show as an empty string.
std::string format_value(double value)
{
    char text[METRIC_VALUE_SIZE];
    metric_format_value(value, text, sizeof text);
    return text;
}

// Invalid UTF-8 is replaced byte by byte with U+FFFD (EF BF BD). In E2 82 followed by a quote, the
// first two bytes begin a three-byte character that the quote cuts off: two replacements come out,
// and the quote is still escaped as itself rather than swallowed with the broken character.
TEST(MetricText, LabelValuesAreEscapedAndValidUtf8)
{
    struct {
        const char *raw;
        const char *escaped;
    } cases[] = {
        {"rack-ups", "rack-ups"},
        {"", ""},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\\nb", "a\\\\nb"},          // a backslash before n is not a newline
        {"one\ntwo", "one\\ntwo"},
        {"<script>&'", "<script>&'"}, // nothing to escape in this format
        {"tab\there", "tab\there"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"x\xC3", "x\xEF\xBF\xBD"},                       // cut at the end
        {"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD\\\""},  // cut before a quote
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
    };
    for (const auto &c : cases)
        EXPECT_EQ(written([&](FILE *out) { metric_put_label_value(out, c.raw); }), c.escaped)
            << "raw: " << c.raw;
}

// The text has to be as short as it can be without losing the value: 23.0 / 100 gives 0.23, while
// 0.1 + 0.2 is another double than 0.3 and needs all 17 digits. Infinities and NaN take the
// spellings of the exposition format.
TEST(MetricText, ValuesAreShortestAndExact)
{
    struct {
        double value;
        const char *text;
    } cases[] = {
        {23.0 / 100, "0.23"},
        {41.5 * 60, "2490"},
        {0, "0"},
        {-4, "-4"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-07"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {HUGE_VAL, "+Inf"},
        {-HUGE_VAL, "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(format_value(c.value), c.text);

    // Whatever the double, the text reads back as the same double.
    std::mt19937_64 bits(20261220);
    // Random bit patterns reach all exponents, both signs and subnormals, which evenly spread
    // values would hardly touch. The seed is fixed, so a failure comes back on the next run.
    for (int i = 0; i < 100000; ++i) {
        uint64_t raw = bits();
        double value;
        // Copying the bytes is the defined way to read an integer's bits as a double; a pointer
        // cast would break the aliasing rules.
        std::memcpy(&value, &raw, sizeof value);
        // A NaN compares unequal even to itself and would fail the comparison below; the table
        // above covers it and the infinities.
        if (!std::isfinite(value))
            continue;
        std::string text = format_value(value);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
}

TEST(MetricText, TooSmallABufferIsLeftEmptyAndTerminated)
{
    // "12345" needs six bytes with its terminator and only four are there. The buffer starts out
    // filled so that the test can tell a cleared buffer from an untouched one; a cut "123" would
    // be a wrong value that looks right.
    char text[4] = "xxx";
    EXPECT_EQ(metric_format_value(12345, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
}

TEST(MetricText, FamilyIsAnnouncedOnceBeforeItsFirstSample)
{
    // The same family object goes to all three calls, and the expected text has HELP and TYPE
    // once, ahead of the first sample. In the help text a backslash and a newline are escaped. A
    // sample without labels is written without braces.
    metric_family family{"ups_up", "gauge", "Help with a \\ and a\nnewline.", false};
    std::string text = written([&](FILE *out) {
        metric_label a{"ups", "a"}, b{"ups", "b"};
        metric_put_sample(out, family, &a, 1, 1);
        metric_put_sample(out, family, &b, 1, 0);
        metric_put_sample(out, family, nullptr, 0, 0.5);
    });
    EXPECT_EQ(text, "# HELP ups_up Help with a \\\\ and a\\nnewline.\n"
                    "# TYPE ups_up gauge\n"
                    "ups_up{ups=\"a\"} 1\n"
                    "ups_up{ups=\"b\"} 0\n"
                    "ups_up 0.5\n");
}

// A header of 3 leaves 3 - 0.5 = 2.5 seconds, less than the setting of 5; 10 leaves 9.5, so the
// setting holds. Without a header the setting stands and nothing is reported. The header must be
// plain decimal digits, with digits on both sides of a point: signs, blanks, units, exponents,
// hex, inf and nan are refused, as is a value of half a second or less.
TEST(ScrapeDeadline, TheShorterOfTheScrapeTimeoutLessHalfASecondAndTheSetting)
{
    struct {
        double configured;
        const char *header;
        double seconds;
        bool ignored; // with a reason for the log
    } cases[] = {
        {5, nullptr, 5, false},
        {5, "10", 5, false},
        {5, "5.5", 5, false},
        {5, "3", 2.5, false},
        {5, "1.25", 0.75, false},
        {5, "0.6", 0.6 - SCRAPE_MARGIN_S, false},
        {0.1, "2", 0.1, false},
        {5, "0.5", 5, true}, // nothing left
        {5, "0.25", 5, true},
        {5, "0", 5, true},
        {5, "", 5, true},
        {5, "-3", 5, true},
        {5, "+3", 5, true},
        {5, " 3", 5, true},
        {5, "3 ", 5, true},
        {5, "3s", 5, true},
        {5, "1e1", 5, true},
        {5, "0x10", 5, true},
        {5, "inf", 5, true},
        {5, "nan", 5, true},
        {5, ".5", 5, true},
        {5, "3.", 5, true},
        {5, "1.2.3", 5, true},
    };
    for (const auto &c : cases) {
        // Filled beforehand, so that a call which accepts the header must also clear the reason; a
        // leftover text would count as a complaint.
        char why[160] = "stale";
        EXPECT_DOUBLE_EQ(scrape_deadline_seconds(c.configured, c.header, why, sizeof why), c.seconds)
            << (c.header ? c.header : "(none)");
        EXPECT_EQ(why[0] != '\0', c.ignored) << (c.header ? c.header : "(none)") << ": " << why;
    }
}

// ---- a mixed fleet on scripted peers -------------------------------------

// Every key metrics.cgi exports, with units as a daemon writes them.
const char full_report[] = "DATE     : 2026-11-03 14:22:07 +0100\n"
                           "UPSNAME  : rack-ups\n"
                           "MODEL    : SentryPower 1500\n"
                           "STATUS   : ONLINE \n"
                           "STATFLAG : 0x05000010\n" // STATUS wins over the flags
                           "LINEV    : 229.6 Volts\n"
                           "LOADPCT  : 23.0 Percent\n"
                           "BCHARGE  : 100.0 Percent\n"
                           "TIMELEFT : 41.5 Minutes\n"
                           "MBATTCHG : 10 Percent\n"
                           "MINTIMEL : 5 Minutes\n"
                           "OUTPUTV  : 230.4 Volts\n"
                           "LOTRANS  : 196.0 Volts\n"
                           "HITRANS  : 253.0 Volts\n"
                           "ITEMP    : 29.2 C\n"
                           "LINEFREQ : 50.0 Hz\n"
                           "BATTV    : 27.3 Volts\n"
                           "NOMBATTV : 24.0 Volts\n"
                           "NUMXFERS : 3\n"
                           "TONBATT  : 0 Seconds\n"
                           "CUMONBATT: 1234 Seconds\n"
                           "SELFTEST : NO\n"
                           "LASTXFER : Low line voltage\n"
                           "SERIALNO : SP1523047731\n"
                           "BATTDATE : 2024-03-18\n"
                           "FIRMWARE : 3.14.2 (ID18)\n";

// On battery, told by STATFLAG alone; most readings missing or not numbers.
const char battery_report[] = "DATE     : Tue Nov 03 14:22:07 CET 2026\n"
                              "MODEL    : SentryPower 700\n"
                              "STATFLAG : 0x05000050\n"
                              "BCHARGE  : 54.5 Percent\n"
                              "TIMELEFT : 7.5 Minutes\n"
                              "LINEV    : N/A\n"
                              "LOADPCT  : nan Percent\n"
                              "OUTPUTV  : 0x10\n"
                              "BATTV    : inf\n"
                              "MINLINEV : 224.6 Volts\n" // not LINEV
                              "TONBATT  : 95 Seconds\n"
                              "SELFTEST : BT  battery capacity low\n"
                              "LASTXFER : \n"
                              "BATTDATE : 03/18/24\n"
                              "NUMXFERS : \n";

// Texts that would break the exposition unless escaped.
const char hostile_report[] = "MODEL    : <script>\"Evil\" \\ Co</script>\n"
                              "SERIALNO : \xFF\xFE bad \xC3\n"
                              "FIRMWARE : a\rb\x01\n"
                              "STATUS   : ONBATT LOWBATT REPLACEBATT\n"
                              "LASTXFER : \"Forced\" by \\ \xFF\n"
                              "BCHARGE  : 5.0 Percent\n";

// A listener that never accepts: the kernel completes the handshake and
// takes the request, and no reply ever comes.  On a fresh address.
class silent_listener {
public:
    // Takes an address of its own, so that several listeners and peers can use the one status port
    // side by side.
    silent_listener() : address_(test_address())
    {
        fd_ = take_test_socket(address_.c_str(), TEST_STATUS_PORT);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failure
        // here is recorded and the test runs on.
        EXPECT_EQ(listen(fd_, 8), 0) << address_;
    }
    ~silent_listener() { close(fd_); }
    // The destructor closes the descriptor; a copy would close the same number a second time, by
    // then perhaps another socket's.
    silent_listener(const silent_listener &) = delete;
    silent_listener &operator=(const silent_listener &) = delete;
    const char *address() const { return address_.c_str(); }

private:
    std::string address_;
    int fd_ = -1;
};

// Seconds the fleet fetch may take. The silent host uses it up in full, so this is also about what
// each MixedFleet test costs to set up.
constexpr double DEADLINE_S = 1.0;

// Seven hosts, one for each way a status service may behave: a full report, a partial one, a
// hostile one, a refusal, an empty reply, a refused connection and no reply. googletest builds a
// new fixture for each test, so the peers, the fetch and the exposition are fresh every time and
// no test sees what another added to series_.
class MixedFleet : public testing::Test {
protected:
    // Fetches the fleet once and writes the exposition once. The tests then look at the result in
    // two forms: text_ for order and line structure, series_ for single values.
    void SetUp() override
    {
        count_ = static_cast<int>(std::size(hosts_));
        reports_.resize(std::size(hosts_));
        for (size_t i = 0; i < std::size(hosts_); ++i)
            status_report_init(&reports_[i], hosts_[i]);
        // The clock is read right around the fetch, so that neither starting the peers nor writing
        // the text counts against the deadline.
        long long started = status_clock_ms();
        answered_ = status_fetch_fleet(reports_.data(), count_, "status", status_deadline_in(DEADLINE_S));
        elapsed_s_ = static_cast<double>(status_clock_ms() - started) / 1000;
        text_ = written(
            [&](FILE *out) { write_fleet_metrics(out, reports_.data(), descriptions_, count_, true, 0); });
        series_ = read_series(text_);
    }

    test_peer full_{serve_text(full_report)};
    test_peer battery_{serve_in_records(battery_report, 7)};
    test_peer hostile_{serve_text(hostile_report)};
    test_peer refusing_{serve_text("ERR ACCESS-DENIED")};
    // Takes the request and ends the reply without a single status line: the connection succeeds,
    // yet the host must count as down.
    test_peer empty_{peer_script{read_request(), send_end()}};
    silent_listener silent_;
    const std::string nobody_ = test_address(); // held: connections are refused
    // These point into the members above. Members are initialised in the order of their
    // declaration, so the peers and nobody_ have to stay before the pointers, and the pointers
    // before hosts_.
    const char *const FULL = full_.address();
    const char *const BATTERY = battery_.address();
    const char *const HOSTILE = hostile_.address();
    const char *const REFUSING = refusing_.address();
    const char *const EMPTY = empty_.address();
    const char *const NOBODY = nobody_.c_str();
    const char *const SILENT = silent_.address();
    // Sizes both hosts_ and descriptions_, which run in parallel: entry i of one belongs to entry
    // i of the other and to reports_[i].
    static constexpr int HOSTS = 7;
    const char *hosts_[HOSTS] = {FULL, BATTERY, HOSTILE, REFUSING, EMPTY, NOBODY, SILENT};
    // As hosts.conf gives them, where any bytes may stand.
    const char *descriptions_[HOSTS] = {"Server room", "", "\"Rack\" \\ 2 \xC3", "", "", "", ""};
    std::vector<status_report> reports_;
    int count_ = 0;
    int answered_ = 0;
    double elapsed_s_ = 0;
    std::string text_;
    series_map series_;
};

TEST_F(MixedFleet, EveryHostHasUpAndDurationWithinTheDeadline)
{
    // The 0.3 seconds on top are slack for a busy machine, not part of the deadline.
    EXPECT_LT(elapsed_s_, DEADLINE_S + 0.3);
    struct {
        const char *host;
        const char *up;
    } cases[] = {
        {FULL, "1"}, {BATTERY, "1"}, {HOSTILE, "1"}, {REFUSING, "0"},
        {EMPTY, "0"}, {NOBODY, "0"}, {SILENT, "0"},
    };
    for (const auto &c : cases) {
        std::string ups = std::string("{ups=\"") + c.host + "\"}";
        // operator[] adds an empty entry for a key that is absent, so a missing series shows up as
        // "" against "1" or "0" and fails, rather than passing unseen.
        EXPECT_EQ(series_["ups_up" + ups], c.up) << c.host;
        // Has to come before the lookup below: a missing series would read as "", strtod would
        // make that 0, and both range checks would pass.
        ASSERT_TRUE(series_.count("ups_scrape_duration_seconds" + ups)) << c.host;
        double took = std::strtod(series_["ups_scrape_duration_seconds" + ups].c_str(), nullptr);
        EXPECT_GE(took, 0) << c.host;
        EXPECT_LT(took, DEADLINE_S + 0.3) << c.host;
    }
    // The silent host is the one that used up the deadline.
    EXPECT_GE(std::strtod(series_[std::string("ups_scrape_duration_seconds{ups=\"") + SILENT + "\"}"].c_str(),
                          nullptr),
              DEADLINE_S - 0.05);
    EXPECT_EQ(series_["ups_hosts_list_readable"], "1");
}

// Percentages become ratios and minutes become seconds: LOADPCT 23.0 gives 0.23, MBATTCHG 10 gives
// 0.1, TIMELEFT 41.5 gives 41.5 * 60 = 2490 and MINTIMEL 5 gives 300. Volts, hertz, degrees and
// seconds pass unscaled. Values are compared as text, so the short number form is checked along
// with the arithmetic.
TEST_F(MixedFleet, ReadingsInBaseUnits)
{
    std::string full = std::string("{ups=\"") + FULL + "\"}";
    struct {
        const char *name;
        const char *value;
    } cases[] = {
        {"ups_load_ratio", "0.23"},
        {"ups_battery_charge_ratio", "1"},
        {"ups_battery_charge_min_ratio", "0.1"},
        {"ups_battery_runtime_seconds", "2490"},
        {"ups_battery_runtime_min_seconds", "300"},
        {"ups_battery_volts", "27.3"},
        {"ups_battery_nominal_volts", "24"},
        {"ups_line_volts", "229.6"},
        {"ups_output_volts", "230.4"},
        {"ups_transfer_low_volts", "196"},
        {"ups_transfer_high_volts", "253"},
        {"ups_line_frequency_hertz", "50"},
        {"ups_temperature_celsius", "29.2"},
        {"ups_transfers_total", "3"},
        {"ups_battery_time_on_seconds", "0"},
        {"ups_battery_cumulative_on_seconds_total", "1234"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(series_[c.name + full], c.value) << c.name;
    // The key is the whole label set as one string, so this also fixes the order of the labels.
    // The description comes from the host list (descriptions_), the other labels from the report.
    EXPECT_EQ(series_[std::string("ups_info{ups=\"") + FULL +
                      "\",model=\"SentryPower 1500\",serial=\"SP1523047731\",firmware=\"3.14.2 (ID18)\","
                      "name=\"rack-ups\",description=\"Server room\"}"],
              "1");
}

// A reading that is not a finite number must leave its series out altogether; a 0 or NaN in its
// place would look like a measurement. The good readings of the same report still come through:
// 54.5 percent as 0.545 and 7.5 minutes as 450 seconds.
TEST_F(MixedFleet, ValueSeriesOnlyForFiniteNumbers)
{
    std::string battery = std::string("{ups=\"") + BATTERY + "\"}";
    EXPECT_EQ(series_["ups_battery_charge_ratio" + battery], "0.545");
    EXPECT_EQ(series_["ups_battery_runtime_seconds" + battery], "450");
    EXPECT_EQ(series_["ups_battery_time_on_seconds" + battery], "95");
    // N/A, nan, hex, inf, an empty value, a key only inside another key, or
    // no line at all: no series.
    for (const char *name : {"ups_line_volts", "ups_load_ratio", "ups_output_volts", "ups_battery_volts",
                             "ups_transfers_total", "ups_temperature_celsius", "ups_battery_charge_min_ratio"})
        EXPECT_EQ(series_.count(name + battery), 0u) << name;
    // Empty labels for what the report lacks.
    EXPECT_EQ(series_[std::string("ups_info{ups=\"") + BATTERY +
                      "\",model=\"SentryPower 700\",serial=\"\",firmware=\"\",name=\"\",description=\"\"}"],
              "1");
    // Hosts without a report have ups_up and the duration only.
    for (const char *host : {REFUSING, EMPTY, NOBODY, SILENT}) {
        std::string ups = std::string("ups=\"") + host + "\"";
        // Walks all the series instead of asking for known names, so that a family added later
        // fails here too if it is written for a host without a report.
        for (const auto &[key, value] : series_) {
            if (key.find(ups) != std::string::npos) {
                EXPECT_TRUE(key.starts_with("ups_up{") || key.starts_with("ups_scrape_duration_seconds{"))
                    << key;
            }
        }
    }
}

TEST_F(MixedFleet, DatesAndTextsOnlyWhenTheReportHasThem)
{
    // Lists what must be there, and the comparison below is for equality, so a series too many
    // fails as well as one missing. DATE 14:22:07 +0100 is 13:22:07 UTC, which gives 1793712127;
    // BATTDATE has no time of day and counts as midnight UTC, 1710720000.
    struct {
        const char *host;
        std::vector<std::string> present; // series beyond ups_info, up and the readings, after ups="HOST"
    } cases[] = {
        {FULL,
         {"ups_report_timestamp_seconds{@} 1793712127",
          "ups_battery_date_timestamp_seconds{@} 1710720000",
          "ups_selftest_info{@,result=\"NO\"} 1",
          "ups_last_transfer_info{@,reason=\"Low line voltage\"} 1"}},
        // A DATE and a BATTDATE in other forms, an empty LASTXFER: none of
        // the three; a self test result is its first word.
        {BATTERY, {"ups_selftest_info{@,result=\"BT\"} 1"}},
        {HOSTILE, {"ups_last_transfer_info{@,reason=\"\\\"Forced\\\" by \\\\ \xEF\xBF\xBD\"} 1"}},
    };
    // Only these four families are collected. The brace at the end of each makes it match the
    // whole name, not the beginning of a longer one.
    const char *families[] = {"ups_report_timestamp_seconds{", "ups_battery_date_timestamp_seconds{",
                              "ups_selftest_info{", "ups_last_transfer_info{"};
    for (const auto &c : cases) {
        std::vector<std::string> found;
        std::string ups = std::string("ups=\"") + c.host + "\"";
        for (const auto &[key, value] : series_)
            for (const char *family : families)
                if (key.starts_with(family) && key.find(ups) != std::string::npos)
                    found.push_back(key + " " + value);
        // @ stands for the host's label, whose address the allocator chose.
        std::vector<std::string> expected;
        // Taken by value, because replace() changes the string and the table is const.
        for (std::string series : c.present)
            expected.push_back(series.replace(series.find('@'), 1, ups));
        // Sorted on both sides, so the table can list its series in any order.
        std::sort(expected.begin(), expected.end());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << c.host;
    }
}

// A reachable host gets a sample for all nine flags, 0 for those not raised, so a flag that drops
// has a sample to say so. In the partial report 0x50 is 0x10 and 0x40 together, ONBATT and
// LOWBATT.
TEST_F(MixedFleet, NineStatusFlagsForEveryReachableHost)
{
    const char *flags[] = {"CAL", "TRIM", "BOOST", "ONLINE", "ONBATT", "OVERLOAD", "LOWBATT", "REPLACEBATT", "COMMLOST"};
    struct {
        const char *host;
        std::vector<std::string> raised;
    } cases[] = {
        {FULL, {"ONLINE"}},                             // the STATUS line, not STATFLAG's ONBATT
        {BATTERY, {"ONBATT", "LOWBATT"}},               // 0x50 from STATFLAG
        {HOSTILE, {"ONBATT", "LOWBATT", "REPLACEBATT"}},
    };
    for (const auto &c : cases)
        for (const char *flag : flags) {
            std::string key = std::string("ups_status{ups=\"") + c.host + "\",flag=\"" + flag + "\"}";
            bool raised = std::find(c.raised.begin(), c.raised.end(), flag) != c.raised.end();
            // A flag that is not raised must be there as "0"; a series left out would read as ""
            // and fail.
            EXPECT_EQ(series_[key], raised ? "1" : "0") << key;
        }
    // Without a report the state is unknown, and zeros would claim to know it. ONLINE stands in
    // for the nine.
    for (const char *host : {REFUSING, EMPTY, NOBODY, SILENT})
        EXPECT_EQ(series_.count(std::string("ups_status{ups=\"") + host + "\",flag=\"ONLINE\"}"), 0u);
}

// FF and FE cannot occur in UTF-8 and the C3 at the end of the line lacks its second byte, so the
// serial number gets three replacement characters. The carriage return and the 01 byte in the
// firmware stay as they are: only backslash, quote and newline are escaped in a label value.
TEST_F(MixedFleet, HostileTextsAreEscaped)
{
    EXPECT_EQ(series_[std::string("ups_info{ups=\"") + HOSTILE +
                      "\",model=\"<script>\\\"Evil\\\" \\\\ Co</script>\","
                      "serial=\"\xEF\xBF\xBD\xEF\xBF\xBD bad \xEF\xBF\xBD\",firmware=\"a\rb\x01\",name=\"\","
                      "description=\"\\\"Rack\\\" \\\\ 2 \xEF\xBF\xBD\"}"],
              "1");
    EXPECT_EQ(series_[std::string("ups_last_transfer_info{ups=\"") + HOSTILE +
                      "\",reason=\"\\\"Forced\\\" by \\\\ \xEF\xBF\xBD\"}"],
              "1");
    // One line per sample: nothing split a line, every line is a comment or
    // a series.
    std::istringstream lines(text_);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_TRUE(line.starts_with("# HELP ") || line.starts_with("# TYPE ") || line.starts_with("ups_")) << line;
}

// Reads the text in order and keeps the family announced last in current. TYPE must name that
// family and so must the samples that follow, which rules out interleaved families; one taken up
// again later would need a second HELP, and the count would show it.
TEST_F(MixedFleet, EachFamilyOnceWithHelpAndTypeBeforeItsSamples)
{
    std::istringstream lines(text_);
    std::string line, current;
    std::map<std::string, int> announced;
    while (std::getline(lines, line)) {
        if (line.starts_with("# HELP ")) {
            // "# HELP " is seven characters long, so the name starts at 7 and runs to the next
            // blank: in "# HELP ups_up Help" that blank is at 13, and 13 - 7 = 6 characters give
            // ups_up.
            current = line.substr(7, line.find(' ', 7) - 7);
            ++announced[current];
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            EXPECT_TRUE(line.starts_with("# TYPE " + current + " ")) << line;
            std::string type = line.substr(line.rfind(' ') + 1);
            // The naming rule ties the two together: a family is a counter exactly when its name
            // ends in _total.
            EXPECT_EQ(type, current.ends_with("_total") ? "counter" : "gauge") << line;
            continue;
        }
        // Ends at the brace, or at the blank for a sample without labels such as
        // ups_hosts_list_readable.
        std::string name = line.substr(0, line.find_first_of("{ "));
        EXPECT_EQ(name, current) << "sample outside its family: " << line;
    }
    for (const auto &[family, times] : announced)
        EXPECT_EQ(times, 1) << family;
    EXPECT_EQ(announced.size(), 27u); // the 25 families of the table and the two of the list
}

TEST_F(MixedFleet, PromtoolFindsNothingToComplainAbout)
{
#ifndef OHMSENTRY_PROMTOOL
    GTEST_SKIP() << "promtool not found";
#else
    // An array and not a pointer to a literal, because mkstemp writes the name it chose over the
    // X's.
    char path[] = "/tmp/metrics-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text_.data(), text_.size()), static_cast<ssize_t>(text_.size()));
    close(fd);
    // The text goes to promtool on its standard input. Its error output joins the pipe, so
    // complaints from either stream end up in said and in the failure message.
    std::string command = std::string(OHMSENTRY_PROMTOOL) + " check metrics <" + path + " 2>&1";
    FILE *check = popen(command.c_str(), "r");
    ASSERT_NE(check, nullptr);
    std::string said;
    char chunk[512];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, check)) > 0;)
        said.append(chunk, n);
    // pclose waits for the command and returns its wait status, 0 only when it exited with 0. The
    // file is removed after that, when nothing reads it any more.
    int status = pclose(check);
    unlink(path);
    EXPECT_EQ(status, 0) << said;
    // Checked besides the status, so that a remark which does not change the exit status also
    // fails the test.
    EXPECT_EQ(said, "");
#endif
}

// ---- metrics.cgi as a web server runs it ---------------------------------

struct cgi_run {
    std::string headers;
    std::string body;
    std::string errors;
    // Stays -1 unless run_metrics_cgi fills it in, so a run that never happened does not look like
    // a success.
    int exit_status = -1;
    double seconds = 0;
};

// Runs metrics.cgi with only the given environment, as a server would,
// and splits its output at the blank line after the header block.
cgi_run run_metrics_cgi(std::vector<std::string> environment)
{
    // The environment is the function's own copy and can be moved on; a caller may change its
    // vector and run again, as the scrape timeout test does.
    cgi_result result = run_cgi_process(OHMSENTRY_METRICS_CGI, std::move(environment));
    cgi_run run;
    run.errors = std::move(result.errors);
    run.exit_status = result.exit_status;
    run.seconds = result.seconds;
    const std::string &output = result.output;
    size_t blank = output.find("\n\n");
    // Keeps the newline that ends the last header, so a search for "\nName: value\n" finds that
    // one too; the body starts after the second newline. Output without a blank line is all
    // headers and no body.
    run.headers = output.substr(0, blank == std::string::npos ? output.size() : blank + 1);
    run.body = blank == std::string::npos ? "" : output.substr(blank + 2);
    return run;
}

// The ups label of every series, in order of first appearance.
std::vector<std::string> hosts_in(const std::string &body)
{
    std::vector<std::string> hosts;
    // Steps past the five characters of ups=" before reading the host, which also moves the next
    // search forward. The host ends at the next quote; the addresses used here contain none.
    for (size_t at = 0; (at = body.find("ups=\"", at)) != std::string::npos;) {
        at += 5;
        std::string host = body.substr(at, body.find('"', at) - at);
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
            hosts.push_back(host);
    }
    return hosts;
}

TEST(MetricsCgi, EveryListedHostOnceWhateverElseTheRequestAsks)
{
    test_peer full(serve_text(full_report));
    const std::string nobody = test_address();
    const char *const FULL = full.address();
    const char *const NOBODY = nobody.c_str();
    conf_dir conf(std::string("# UPSes\nMONITOR ") + FULL + " \"rack\"\nMONITOR " + NOBODY +
                    "\nMONITOR " + FULL + " \"listed twice\"\nMONITORS 192.0.2.9\n");
    cgi_run run = run_metrics_cgi({"OHMSENTRY_CONFDIR=" + conf.path(), "REQUEST_METHOD=GET",
                                   "QUERY_STRING=host=192.0.2.1&ups=&format=json", "OHMSENTRY_TIMEOUT=2"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(run.headers.starts_with("Content-type: text/plain; version=0.0.4; charset=utf-8\n"))
        << run.headers;
    EXPECT_NE(run.headers.find("\nCache-Control: no-store\n"), std::string::npos) << run.headers;
    EXPECT_EQ(hosts_in(run.body), (std::vector<std::string>{FULL, NOBODY}));
    series_map series = read_series(run.body);
    EXPECT_EQ(series[std::string("ups_up{ups=\"") + FULL + "\"}"], "1");
    EXPECT_EQ(series[std::string("ups_up{ups=\"") + NOBODY + "\"}"], "0");
    EXPECT_EQ(series["ups_hosts_list_readable"], "1");
    EXPECT_EQ(run.errors, "");
}

// Three peers would all answer if asked, so the connection counts show which hosts the program
// really contacted. Names are compared after decoding: %20 adds a blank, which makes it a name not
// on the list (403), while %00 or a name of STATUS_HOST_SIZE characters is no host name at all
// (400).
TEST(MetricsCgi, UpsParameterAsksThatListedHostAlone)
{
    test_peer one(serve_text(full_report));
    test_peer other(serve_text(full_report));
    test_peer unlisted(serve_text(full_report));
    const char *const ONE = one.address();
    const char *const OTHER = other.address();
    const char *const UNLISTED = unlisted.address();
    conf_dir conf(std::string("MONITOR ") + ONE + " \"Server room\"\nMONITOR " + OTHER + "\n");
    struct {
        std::string query;
        const char *status; // null for 200
        std::vector<std::string> hosts;
        const char *body;   // the start of a refusal
    } cases[] = {
        {std::string("ups=") + ONE, nullptr, {ONE}, nullptr},
        {std::string("ups=") + OTHER + "&ups=" + ONE, nullptr, {ONE}, nullptr}, // the last one counts
        {std::string("ups=") + UNLISTED, "403 Forbidden", {}, "That host is not on the host list.\n"},
        {std::string("ups=") + ONE + "%20", "403 Forbidden", {}, "That host"},          // exactly as listed
        {std::string("ups=") + ONE + "%00", "400 Bad Request", {}, "The ups parameter is not a host name.\n"},
        {"ups=" + std::string(STATUS_HOST_SIZE, 'a'), "400 Bad Request", {}, "The ups parameter"},
    };
    for (const auto &c : cases) {
        // The peers serve all the cases in turn. ONE is expected to have a count of exactly 1 in
        // both accepted cases, so the count must start again with each replay.
        one.replay();
        other.replay();
        unlisted.replay();
        cgi_run run = run_metrics_cgi({"OHMSENTRY_CONFDIR=" + conf.path(), "QUERY_STRING=" + c.query,
                                       "OHMSENTRY_TIMEOUT=2"});
        EXPECT_EQ(run.exit_status, 0) << c.query;
        // Stopped first and counted after, when no further connection can be added.
        one.stop();
        other.stop();
        unlisted.stop();
        // No connection beyond the host asked for, and none at all when refused.
        EXPECT_EQ(one.connections(), c.status ? 0 : 1) << c.query;
        EXPECT_EQ(other.connections(), 0) << c.query;
        EXPECT_EQ(unlisted.connections(), 0) << c.query;
        // A null status stands for an accepted request, whose output has no Status line checked
        // here. A refusal is matched by the start of its body and then skips the rest, since it
        // has no series to read.
        if (c.status) {
            EXPECT_TRUE(run.headers.starts_with(std::string("Status: ") + c.status + "\n")) << run.headers;
            EXPECT_TRUE(run.body.starts_with(c.body)) << c.query << ": " << run.body;
            continue;
        }
        EXPECT_EQ(hosts_in(run.body), c.hosts) << c.query;
        series_map series = read_series(run.body);
        EXPECT_EQ(series[std::string("ups_up{ups=\"") + ONE + "\"}"], "1");
        EXPECT_EQ(series[std::string("ups_info{ups=\"") + ONE +
                         "\",model=\"SentryPower 1500\",serial=\"SP1523047731\",firmware=\"3.14.2 (ID18)\","
                         "name=\"rack-ups\",description=\"Server room\"}"],
                  "1");
        EXPECT_EQ(series["ups_hosts_list_readable"], "1");
    }
}

// The list that names ONE exists, but the directory given is a missing one below it, so the
// program cannot know that ONE is listed. It must refuse and say why in words of its own, not
// claim that the host is absent from a list it never read, and it must not connect.
TEST(MetricsCgi, UpsParameterWithoutAListServesTheLocalHostAlone)
{
    test_peer one(serve_text(full_report));
    const char *const ONE = one.address();
    conf_dir conf(std::string("MONITOR ") + ONE + "\n");
    cgi_run run = run_metrics_cgi({"OHMSENTRY_CONFDIR=" + conf.path() + "/missing",
                                   std::string("QUERY_STRING=ups=") + ONE});
    one.stop();
    EXPECT_EQ(one.connections(), 0);
    EXPECT_TRUE(run.headers.starts_with("Status: 403 Forbidden\n")) << run.headers;
    EXPECT_EQ(run.body, "The host list cannot be read, so only 127.0.0.1 is served.\n");
    EXPECT_NE(run.errors.find("only 127.0.0.1 is asked"), std::string::npos) << run.errors;
}

// The duration of a host that never answers is the deadline the request
// had: OHMSENTRY_TIMEOUT or the scrape's timeout less half a second.
TEST(MetricsCgi, ScrapeTimeoutHeaderShortensTheDeadline)
{
    silent_listener hung;
    const char *const HUNG = hung.address();
    conf_dir conf(std::string("MONITOR ") + HUNG + "\n");
    // The second and third entries are replaced by position further down, so their order matters.
    std::vector<std::string> environment = {"OHMSENTRY_CONFDIR=" + conf.path(), "OHMSENTRY_TIMEOUT=5",
                                            "HTTP_X_PROMETHEUS_SCRAPE_TIMEOUT_SECONDS=1.5"};
    cgi_run run = run_metrics_cgi(environment);
    double took = std::strtod(
        read_series(run.body)[std::string("ups_scrape_duration_seconds{ups=\"") + HUNG + "\"}"].c_str(), nullptr);
    // A timeout of 1.5 less the half second leaves 1.0. The lower bound allows a little for clock
    // rounding; the upper one is far from the 5 seconds of the setting, which would show that the
    // header had been ignored.
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(run.errors, "");

    // A header that does not read as a plain number is left aside, and the
    // server's error log says so.
    environment[1] = "OHMSENTRY_TIMEOUT=0.5";
    environment[2] = "HTTP_X_PROMETHEUS_SCRAPE_TIMEOUT_SECONDS=1e-9";
    run = run_metrics_cgi(environment);
    took = std::strtod(
        read_series(run.body)[std::string("ups_scrape_duration_seconds{ups=\"") + HUNG + "\"}"].c_str(), nullptr);
    // With the header left aside the setting of 0.5 applies again. A duration near zero would mean
    // that 1e-9 had been taken as the deadline.
    EXPECT_GE(took, 0.45);
    EXPECT_EQ(run.errors, "metrics.cgi: X-Prometheus-Scrape-Timeout-Seconds is not a plain decimal number; "
                          "ignored\n");
}

// The silent host stands first in the list. If hosts were asked one after another it would use up
// the whole second and the one behind it would get no answer; the 1 expected for FULL shows that
// they share the time.
TEST(MetricsCgi, SilentHostCostsTheDeadlineAndNoMore)
{
    test_peer full(serve_text(full_report));
    silent_listener silent;
    const char *const FULL = full.address();
    const char *const SILENT = silent.address();
    conf_dir conf(std::string("MONITOR ") + SILENT + "\nMONITOR " + FULL + "\n");
    cgi_run run = run_metrics_cgi({"OHMSENTRY_CONFDIR=" + conf.path(), "OHMSENTRY_TIMEOUT=1"});
    EXPECT_EQ(run.exit_status, 0);
    // Half a second for starting the process and writing the output, on top of the deadline.
    EXPECT_LT(run.seconds, 1.0 + 0.5);
    series_map series = read_series(run.body);
    EXPECT_EQ(series[std::string("ups_up{ups=\"") + SILENT + "\"}"], "0");
    EXPECT_EQ(series[std::string("ups_up{ups=\"") + FULL + "\"}"], "1");
}

// Compares the whole body, so families of single hosts must not appear even as HELP and TYPE lines
// without samples. The MONITORX line must not be taken for a MONITOR line. A readable list without
// hosts is not an error: it does not fall back to 127.0.0.1.
TEST(MetricsCgi, ListWithoutHostsGivesTheListFamiliesAlone)
{
    conf_dir conf("# no UPS yet\nMONITORX 127.0.9.1\n");
    cgi_run run = run_metrics_cgi({"OHMSENTRY_CONFDIR=" + conf.path()});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.body, "# HELP ups_hosts_list_readable 1 when hosts.conf could be read; 0 when it cannot, "
                        "and only 127.0.0.1 is asked.\n"
                        "# TYPE ups_hosts_list_readable gauge\n"
                        "ups_hosts_list_readable 1\n"
                        "# HELP ups_hosts_list_dropped MONITOR lines of hosts.conf past the list's capacity of "
                        "512 hosts, left out; 0 when none.\n"
                        "# TYPE ups_hosts_list_dropped gauge\n"
                        "ups_hosts_list_dropped 0\n");
}

// 512 is the last count that fits and must pass without a word; 600 leaves out 600 - 512 = 88,
// which both the metric and the error log have to show.
TEST(MetricsCgi, HostsPastTheListsCapacityAreCountedAndSaid)
{
    // Nothing listens on these (the allocator holds them): every host is
    // refused at once.
    const std::string p = test_block(250);
    for (int hosts : {512, 600}) {
        std::string list;
        for (int i = 0; i < hosts; ++i)
            list += "MONITOR " + p + "." + std::to_string(i % 250 + 1) + "\n";
        conf_dir conf(list);
        cgi_run run = run_metrics_cgi({"OHMSENTRY_CONFDIR=" + conf.path(), "OHMSENTRY_TIMEOUT=1"});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(read_series(run.body)["ups_hosts_list_dropped"], hosts > 512 ? "88" : "0");
        // Compared in full, so any other message in the error log fails the test as well, and at
        // 512 hosts the log must be empty.
        EXPECT_EQ(run.errors, hosts > 512 ? "metrics.cgi: " + conf.path() +
                                                "/hosts.conf names 600 hosts; only the first 512 are served\n"
                                          : "");
    }
}

// A list that cannot be read is no reason to fail the scrape: the program exits with 0, serves the
// local host and reports the state in ups_hosts_list_readable, where an alert can find it.
TEST(MetricsCgi, UnreadableListAsksTheLocalHostOnly)
{
    conf_dir conf("MONITOR 127.0.9.1\n");
    for (const std::string &dir : {conf.path() + "/missing", conf.path() + "/hosts.conf"}) {
        cgi_run run = run_metrics_cgi({"OHMSENTRY_CONFDIR=" + dir, "OHMSENTRY_TIMEOUT=1"});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(hosts_in(run.body), std::vector<std::string>{"127.0.0.1"}) << dir;
        EXPECT_EQ(read_series(run.body)["ups_hosts_list_readable"], "0") << dir;
        // The reason goes to the server's error log.
        EXPECT_TRUE(run.errors.starts_with("metrics.cgi: ")) << run.errors;
        EXPECT_NE(run.errors.find("only 127.0.0.1 is asked"), std::string::npos) << run.errors;
    }
}

} // namespace
