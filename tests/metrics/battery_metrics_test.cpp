// The battery families of metrics.cgi, from a fleet the recorder judged
// through its own cycle: each figure only where the recorder knows it, for
// the hosts of the scrape alone, and none without the database.
#include "battery_fleet.h"

#include "cgi_run.h"
#include "exposition_series.h"
#include "hosts_conf.h"
#include "scripted_batteries.h"
#include "history_support.h"
#include "test_net.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char *const FAMILIES[] = {
    "ups_battery_health_ratio",
    "ups_runtime_accuracy_ratio",
    "ups_runtime_accuracy_latest_two_max_ratio",
    "ups_battery_qualifying_discharges",
    "ups_battery_replace_by_timestamp_seconds",
    "ups_battery_projected_80_percent_timestamp_seconds",
};

bool is_battery_family(const std::string &name)
{
    for (const char *family : FAMILIES)
        if (name == family)
            return true;
    return false;
}

// The battery series of a scrape: "name{ups=\"host\"}" to the value.
using figure_map = std::map<std::string, double>;

// metrics.cgi's battery series for the list in confdir and the database,
// with the query given; the whole body in *body when asked.
figure_map battery_series(const std::string &database, const std::string &confdir, const std::string &query = "",
                          std::string *body = nullptr)
{
    cgi_result r = run_cgi_process(OHMSENTRY_METRICS_CGI,
                                   {"QUERY_STRING=" + query, "OHMSENTRY_CONFDIR=" + confdir,
                                    "OHMSENTRY_DATABASE=" + database, "OHMSENTRY_TIMEOUT=1"});
    EXPECT_EQ(r.exit_status, 0) << r.errors;
    std::string text = r.output.substr(r.output.find("\n\n") + 2);
    if (body)
        *body = text;
    figure_map figures;
    for (const auto &[name, value] : read_series(text))
        if (is_battery_family(name.substr(0, name.find('{'))))
            figures[name] = std::stod(value);
    return figures;
}

// The family's value for host, NaN when the scrape has none.
double figure(const figure_map &series, const char *family, const std::string &host)
{
    auto found = series.find(std::string(family) + "{ups=\"" + host + "\"}");
    return found == series.end() ? NAN : found->second;
}

// The fleet, recorded once for the whole suite; its last cycle an hour ago,
// so that the scrape asks the daemons (the hosts are held addresses, which
// refuse at once) and the batteries still come from the database.
class BatteryMetrics : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new temp_dir;
        for (int role = 0; role < battery_roles; ++role)
            hosts_.push_back(test_address());
        std::string why = record_battery_fleet(database(), hosts_, std::time(nullptr) - 3600);
        ASSERT_EQ(why, "");
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        hosts_.clear();
    }
    static std::string database() { return dir_->file("history.db"); }
    static std::string host_list(int leave_out = battery_roles)
    {
        std::string list;
        for (int role = 0; role < battery_roles; ++role)
            if (role != leave_out)
                list += "MONITOR " + hosts_[static_cast<size_t>(role)] + " \"UPS\"\n";
        return list;
    }
    history_battery stored(int role) const
    {
        history_handle db = open_history(database(), HISTORY_READ);
        history_battery battery{};
        history_host_battery(db.get(), hosts_[static_cast<size_t>(role)].c_str(), &battery);
        return battery;
    }

    static temp_dir *dir_;
    static std::vector<std::string> hosts_;
};

temp_dir *BatteryMetrics::dir_ = nullptr;
std::vector<std::string> BatteryMetrics::hosts_;

constexpr double NONE = NAN;

TEST_F(BatteryMetrics, EachFigureOnlyWhereTheRecorderKnowsIt)
{
    struct expected {
        int role;
        double health, accuracy, latest_two, qualifying;
        bool replace_by, projected;
    };
    // The ratios within 2 %: the reports give the estimate to the hundredth
    // of a minute.
    const expected cases[] = {
        {steady, 1, 1, 1, 3, true, false},            // a trend that does not fall
        {weak, 0.5, 0.5, 0.5, 4, true, true},         // both latest overstated, falling to 80 %
        {one_low, 1, 0.5, 1, 2, false, false},        // only the latest overstated; no BATTDATE
        {flat_estimate, 1, NONE, NONE, 2, true, false}, // an estimate that never fell
        {single, NONE, 0.9, NONE, 1, true, false},    // below two: health unknown
        {blip, NONE, NONE, NONE, 0, true, false},     // nothing qualifies, yet the count is known
        {never, NONE, NONE, NONE, NONE, false, false}, // no battery at all
    };
    conf_dir conf(host_list());
    std::string body;
    figure_map series = battery_series(database(), conf.path(), "", &body);
    for (const expected &c : cases) {
        const std::string &host = hosts_[static_cast<size_t>(c.role)];
        SCOPED_TRACE("role " + std::to_string(c.role));
        // The dates exactly as the recorder stored them.
        history_battery battery = stored(c.role);
        const double wanted[] = {
            c.health, c.accuracy, c.latest_two, c.qualifying,
            c.replace_by ? static_cast<double>(battery.replace_by) : NONE,
            c.projected ? static_cast<double>(battery.projected_80_percent) : NONE,
        };
        for (size_t f = 0; f < std::size(FAMILIES); ++f) {
            double got = figure(series, FAMILIES[f], host);
            if (std::isnan(wanted[f]))
                EXPECT_TRUE(std::isnan(got)) << FAMILIES[f] << " " << got;
            else
                EXPECT_NEAR(got, wanted[f], f < 3 ? 0.02 : 0) << FAMILIES[f];
        }
    }
    // Each family announced once, a gauge, before its first sample.
    for (const char *family : FAMILIES) {
        std::string type = std::string("# TYPE ") + family + " gauge\n";
        size_t at = body.find(type);
        ASSERT_NE(at, std::string::npos) << family;
        EXPECT_EQ(body.find(type, at + 1), std::string::npos) << family;
        EXPECT_LT(at, body.find(std::string("\n") + family + "{")) << family;
        EXPECT_NE(body.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
    }
    EXPECT_NE(body.find("\nups_recorder_database_ok 1\n"), std::string::npos) << body;
}

TEST_F(BatteryMetrics, OnlyTheHostsOfTheScrape)
{
    // A host the list no longer names has its battery in the database, and
    // none in the scrape.
    conf_dir without_weak(host_list(weak));
    figure_map all = battery_series(database(), without_weak.path());
    EXPECT_FALSE(all.empty());
    for (const auto &[name, value] : all)
        EXPECT_EQ(name.find(hosts_[weak]), std::string::npos) << name;

    conf_dir conf(host_list());
    figure_map one = battery_series(database(), conf.path(), "ups=" + hosts_[steady]);
    EXPECT_EQ(one.size(), 5u); // all but the projection
    for (const auto &[name, value] : one)
        EXPECT_NE(name.find("ups=\"" + hosts_[steady] + "\""), std::string::npos) << name;
}

// A database whose batteries cannot be read is one that cannot be read: the
// scrape says so, and gives none of their families rather than some.
TEST_F(BatteryMetrics, BatteriesThatCannotBeReadMakeTheDatabaseUnreadable)
{
    std::string broken = dir_->file("broken.db");
    std::filesystem::copy_file(database(), broken, std::filesystem::copy_options::overwrite_existing);
    query(broken, "ALTER TABLE batteries RENAME TO batteries_gone");
    conf_dir conf(host_list());
    std::string body;
    EXPECT_TRUE(battery_series(broken, conf.path(), "", &body).empty());
    EXPECT_NE(body.find("\nups_recorder_database_ok 0\n"), std::string::npos) << body;
    EXPECT_NE(body.find("no such table: batteries\"} 1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nups_up{"), std::string::npos) << body;
}

TEST_F(BatteryMetrics, NoneWithoutTheDatabase)
{
    conf_dir conf(host_list());
    std::string body;
    EXPECT_TRUE(battery_series("off", conf.path(), "", &body).empty());
    EXPECT_EQ(body.find("ups_battery_health"), std::string::npos);
    EXPECT_NE(body.find("\nups_up{"), std::string::npos) << body;
}

// The fleet the batteries page ranks, scraped: the same figures as the
// page's, within 5 %, each only where the recorder knows it.
TEST(BatteryMetricsOfThePagesFleet, TheScrapeSaysWhatTheBatteriesPageSays)
{
    temp_dir dir;
    std::vector<std::string> hosts;
    std::string list;
    for (int role = 0; role < scripted_batteries_count; ++role) {
        hosts.push_back(test_address());
        list += "MONITOR " + hosts.back() + " \"UPS\"\n";
    }
    std::string why;
    ASSERT_TRUE(record_scripted_batteries(dir.file("history.db"), hosts, std::time(nullptr), &why)) << why;
    conf_dir conf(list);
    figure_map series = battery_series(dir.file("history.db"), conf.path());
    for (int role = 0; role < scripted_batteries_count; ++role) {
        const scripted_battery_expected &e = scripted_battery_expectations[role];
        const std::string &host = hosts[static_cast<size_t>(role)];
        SCOPED_TRACE(e.name);
        double health = figure(series, "ups_battery_health_ratio", host);
        if (std::isnan(e.health))
            EXPECT_TRUE(std::isnan(health)) << health;
        else
            EXPECT_NEAR(health, e.health, e.health * 0.05);
        EXPECT_NEAR(figure(series, "ups_runtime_accuracy_ratio", host), e.accuracy, e.accuracy * 0.05);
        EXPECT_EQ(figure(series, "ups_battery_qualifying_discharges", host), e.qualifying);
        EXPECT_EQ(std::isnan(figure(series, "ups_battery_projected_80_percent_timestamp_seconds", host)),
                  !e.trend_falls);
    }
}

} // namespace
