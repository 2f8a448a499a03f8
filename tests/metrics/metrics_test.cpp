// The exposition metrics.cgi writes: the writer's escaping and number
// forms, then a whole exposition for a mixed fleet of scripted status
// services, read back series by series and checked with promtool.
#include "cgi_run.h"
#include "metrics_fleet.h"
#include "metrics_text.h"
#include "status_core.h"
#include "test_peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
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
    char *bytes = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&bytes, &size);
    fn(out);
    std::fclose(out);
    std::string text(bytes, size);
    std::free(bytes);
    return text;
}

std::string format_value(double value)
{
    char text[METRIC_VALUE_SIZE];
    metric_format_value(value, text, sizeof text);
    return text;
}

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
    for (int i = 0; i < 100000; ++i) {
        uint64_t raw = bits();
        double value;
        std::memcpy(&value, &raw, sizeof value);
        if (!std::isfinite(value))
            continue;
        std::string text = format_value(value);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
}

TEST(MetricText, TooSmallABufferIsLeftEmptyAndTerminated)
{
    char text[4] = "xxx";
    EXPECT_EQ(metric_format_value(12345, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
}

TEST(MetricText, FamilyIsAnnouncedOnceBeforeItsFirstSample)
{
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
                           "SERIALNO : SP1523047731\n"
                           "FIRMWARE : 3.14.2 (ID18)\n";

// On battery, told by STATFLAG alone; most readings missing or not numbers.
const char battery_report[] = "MODEL    : SentryPower 700\n"
                              "STATFLAG : 0x05000050\n"
                              "BCHARGE  : 54.5 Percent\n"
                              "TIMELEFT : 7.5 Minutes\n"
                              "LINEV    : N/A\n"
                              "LOADPCT  : nan Percent\n"
                              "OUTPUTV  : 0x10\n"
                              "BATTV    : inf\n"
                              "MINLINEV : 224.6 Volts\n" // not LINEV
                              "TONBATT  : 95 Seconds\n"
                              "NUMXFERS : \n";

// Texts that would break the exposition unless escaped.
const char hostile_report[] = "MODEL    : <script>\"Evil\" \\ Co</script>\n"
                              "SERIALNO : \xFF\xFE bad \xC3\n"
                              "FIRMWARE : a\rb\x01\n"
                              "STATUS   : ONBATT LOWBATT REPLACEBATT\n"
                              "BCHARGE  : 5.0 Percent\n";

// A listener that never accepts: the kernel completes the handshake and
// takes the request, and no reply ever comes.
class silent_listener {
public:
    explicit silent_listener(const char *address)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(7000);
        inet_pton(AF_INET, address, &addr.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << address;
        EXPECT_EQ(listen(fd_, 8), 0);
    }
    ~silent_listener() { close(fd_); }
    silent_listener(const silent_listener &) = delete;
    silent_listener &operator=(const silent_listener &) = delete;

private:
    int fd_ = -1;
};

constexpr const char *FULL = "127.0.9.1";
constexpr const char *BATTERY = "127.0.9.2";
constexpr const char *HOSTILE = "127.0.9.3";
constexpr const char *REFUSING = "127.0.9.4";
constexpr const char *EMPTY = "127.0.9.5";
constexpr const char *NOBODY = "127.0.9.6";
constexpr const char *SILENT = "127.0.9.7";
constexpr double DEADLINE_S = 1.0;

// The exposition read back: "name{labels}" to the value's text.
using series_map = std::map<std::string, std::string>;

series_map read_series(const std::string &text)
{
    series_map series;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t blank = line.rfind(' ');
        series[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return series;
}

class MixedFleet : public testing::Test {
protected:
    void SetUp() override
    {
        const char *hosts[] = {FULL, BATTERY, HOSTILE, REFUSING, EMPTY, NOBODY, SILENT};
        count_ = static_cast<int>(std::size(hosts));
        reports_.resize(std::size(hosts));
        for (size_t i = 0; i < std::size(hosts); ++i)
            status_report_init(&reports_[i], hosts[i]);
        long long started = status_clock_ms();
        answered_ = status_fetch_fleet(reports_.data(), count_, "status", status_deadline_in(DEADLINE_S));
        elapsed_s_ = static_cast<double>(status_clock_ms() - started) / 1000;
        text_ = written([&](FILE *out) { write_fleet_metrics(out, reports_.data(), count_, true, 0); });
        series_ = read_series(text_);
    }

    test_peer full_{FULL, serve_text(full_report)};
    test_peer battery_{BATTERY, serve_in_records(battery_report, 7)};
    test_peer hostile_{HOSTILE, serve_text(hostile_report)};
    test_peer refusing_{REFUSING, serve_text("ERR ACCESS-DENIED")};
    test_peer empty_{EMPTY, peer_script{read_request(), send_end()}};
    silent_listener silent_{SILENT};
    std::vector<status_report> reports_;
    int count_ = 0;
    int answered_ = 0;
    double elapsed_s_ = 0;
    std::string text_;
    series_map series_;
};

TEST_F(MixedFleet, EveryHostHasUpAndDurationWithinTheDeadline)
{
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
        EXPECT_EQ(series_["ups_up" + ups], c.up) << c.host;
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
    EXPECT_EQ(series_[std::string("ups_info{ups=\"") + FULL +
                      "\",model=\"SentryPower 1500\",serial=\"SP1523047731\",firmware=\"3.14.2 (ID18)\","
                      "name=\"rack-ups\"}"],
              "1");
}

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
                      "\",model=\"SentryPower 700\",serial=\"\",firmware=\"\",name=\"\"}"],
              "1");
    // Hosts without a report have ups_up and the duration only.
    for (const char *host : {REFUSING, EMPTY, NOBODY, SILENT}) {
        std::string ups = std::string("ups=\"") + host + "\"";
        for (const auto &[key, value] : series_) {
            if (key.find(ups) != std::string::npos) {
                EXPECT_TRUE(key.starts_with("ups_up{") || key.starts_with("ups_scrape_duration_seconds{"))
                    << key;
            }
        }
    }
}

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
            EXPECT_EQ(series_[key], raised ? "1" : "0") << key;
        }
    for (const char *host : {REFUSING, EMPTY, NOBODY, SILENT})
        EXPECT_EQ(series_.count(std::string("ups_status{ups=\"") + host + "\",flag=\"ONLINE\"}"), 0u);
}

TEST_F(MixedFleet, HostileTextsAreEscaped)
{
    EXPECT_EQ(series_[std::string("ups_info{ups=\"") + HOSTILE +
                      "\",model=\"<script>\\\"Evil\\\" \\\\ Co</script>\","
                      "serial=\"\xEF\xBF\xBD\xEF\xBF\xBD bad \xEF\xBF\xBD\",firmware=\"a\rb\x01\",name=\"\"}"],
              "1");
    // One line per sample: nothing split a line, every line is a comment or
    // a series.
    std::istringstream lines(text_);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_TRUE(line.starts_with("# HELP ") || line.starts_with("# TYPE ") || line.starts_with("ups_")) << line;
}

TEST_F(MixedFleet, EachFamilyOnceWithHelpAndTypeBeforeItsSamples)
{
    std::istringstream lines(text_);
    std::string line, current;
    std::map<std::string, int> announced;
    while (std::getline(lines, line)) {
        if (line.starts_with("# HELP ")) {
            current = line.substr(7, line.find(' ', 7) - 7);
            ++announced[current];
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            EXPECT_TRUE(line.starts_with("# TYPE " + current + " ")) << line;
            std::string type = line.substr(line.rfind(' ') + 1);
            EXPECT_EQ(type, current.ends_with("_total") ? "counter" : "gauge") << line;
            continue;
        }
        std::string name = line.substr(0, line.find_first_of("{ "));
        EXPECT_EQ(name, current) << "sample outside its family: " << line;
    }
    for (const auto &[family, times] : announced)
        EXPECT_EQ(times, 1) << family;
    EXPECT_EQ(announced.size(), 22u); // the 20 families of the table and the two of the list
}

TEST_F(MixedFleet, PromtoolFindsNothingToComplainAbout)
{
#ifndef OHMSENTRY_PROMTOOL
    GTEST_SKIP() << "promtool not found";
#else
    char path[] = "/tmp/metrics-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text_.data(), text_.size()), static_cast<ssize_t>(text_.size()));
    close(fd);
    std::string command = std::string(OHMSENTRY_PROMTOOL) + " check metrics <" + path + " 2>&1";
    FILE *check = popen(command.c_str(), "r");
    ASSERT_NE(check, nullptr);
    std::string said;
    char chunk[512];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, check)) > 0;)
        said.append(chunk, n);
    int status = pclose(check);
    unlink(path);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "");
#endif
}

// ---- metrics.cgi as a web server runs it ---------------------------------

struct cgi_run {
    std::string headers;
    std::string body;
    std::string errors;
    int exit_status = -1;
    double seconds = 0;
};

// Runs metrics.cgi with only the given environment, as a server would,
// and splits its output at the blank line after the header block.
cgi_run run_metrics_cgi(std::vector<std::string> environment)
{
    cgi_result result = run_cgi_process(OHMSENTRY_METRICS_CGI, std::move(environment));
    cgi_run run;
    run.errors = std::move(result.errors);
    run.exit_status = result.exit_status;
    run.seconds = result.seconds;
    const std::string &output = result.output;
    size_t blank = output.find("\n\n");
    run.headers = output.substr(0, blank == std::string::npos ? output.size() : blank + 1);
    run.body = blank == std::string::npos ? "" : output.substr(blank + 2);
    return run;
}

// A configuration directory holding hosts.conf with the given text.
class config_dir {
public:
    explicit config_dir(const std::string &hosts_conf)
    {
        char templ[] = "/tmp/metrics-conf-XXXXXX";
        path_ = mkdtemp(templ);
        FILE *f = std::fopen((path_ + "/hosts.conf").c_str(), "w");
        std::fputs(hosts_conf.c_str(), f);
        std::fclose(f);
    }
    ~config_dir()
    {
        unlink((path_ + "/hosts.conf").c_str());
        rmdir(path_.c_str());
    }
    config_dir(const config_dir &) = delete;
    config_dir &operator=(const config_dir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The ups label of every series, in order of first appearance.
std::vector<std::string> hosts_in(const std::string &body)
{
    std::vector<std::string> hosts;
    for (size_t at = 0; (at = body.find("ups=\"", at)) != std::string::npos;) {
        at += 5;
        std::string host = body.substr(at, body.find('"', at) - at);
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
            hosts.push_back(host);
    }
    return hosts;
}

TEST(MetricsCgi, EveryListedHostOnceWhateverTheRequestAsks)
{
    test_peer full(FULL, serve_text(full_report));
    config_dir conf(std::string("# UPSes\nMONITOR ") + FULL + " \"rack\"\nMONITOR " + NOBODY +
                    "\nMONITOR " + FULL + " \"listed twice\"\nMONITORS 192.0.2.9\n");
    cgi_run run = run_metrics_cgi({"OHMSENTRY_CONFDIR=" + conf.path(), "REQUEST_METHOD=GET",
                                   "QUERY_STRING=host=192.0.2.1&ups=192.0.2.1", "OHMSENTRY_TIMEOUT=2"});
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

TEST(MetricsCgi, SilentHostCostsTheDeadlineAndNoMore)
{
    test_peer full(FULL, serve_text(full_report));
    silent_listener silent(SILENT);
    config_dir conf(std::string("MONITOR ") + SILENT + "\nMONITOR " + FULL + "\n");
    cgi_run run = run_metrics_cgi({"OHMSENTRY_CONFDIR=" + conf.path(), "OHMSENTRY_TIMEOUT=1"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_LT(run.seconds, 1.0 + 0.5);
    series_map series = read_series(run.body);
    EXPECT_EQ(series[std::string("ups_up{ups=\"") + SILENT + "\"}"], "0");
    EXPECT_EQ(series[std::string("ups_up{ups=\"") + FULL + "\"}"], "1");
}

TEST(MetricsCgi, ListWithoutHostsGivesTheListFamiliesAlone)
{
    config_dir conf("# no UPS yet\nMONITORX 127.0.9.1\n");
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

TEST(MetricsCgi, HostsPastTheListsCapacityAreCountedAndSaid)
{
    // Nothing listens on these: every host is refused at once.
    for (int hosts : {512, 600}) {
        std::string list;
        for (int i = 0; i < hosts; ++i)
            list += "MONITOR 127.0.50." + std::to_string(i % 250 + 1) + "\n";
        config_dir conf(list);
        cgi_run run = run_metrics_cgi({"OHMSENTRY_CONFDIR=" + conf.path(), "OHMSENTRY_TIMEOUT=1"});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(read_series(run.body)["ups_hosts_list_dropped"], hosts > 512 ? "88" : "0");
        EXPECT_EQ(run.errors, hosts > 512 ? "metrics.cgi: " + conf.path() +
                                                "/hosts.conf names 600 hosts; only the first 512 are served\n"
                                          : "");
    }
}

TEST(MetricsCgi, UnreadableListAsksTheLocalHostOnly)
{
    config_dir conf("MONITOR 127.0.9.1\n");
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
