// One reading of a report everywhere: the same replies through the live
// page, the JSON, the metrics and a recorder cycle give one verdict; and
// the self-tests the recorder keeps, on the UPS page and in its JSON.
#include "page_fleet.h"

#include "cgi_run.h"
#include "history_support.h"
#include "recorder_cycle.h"
#include "test_peer.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What a consumer made of a reply: the daemon answered, and the charge it
// read ("" when unknown).
struct verdict {
    // Both parts are compared, as a reply can be an answer and still have no usable charge: a NaN
    // gives {true, ""}, an error reply {false, ""}.
    bool answered;
    std::string charge;
    bool operator==(const verdict &) const = default;
};

// Lets a failed comparison print the two verdicts in words instead of as raw bytes.
std::ostream &operator<<(std::ostream &out, const verdict &v)
{
    return out << (v.answered ? "answered" : "not answered") << ", charge '" << v.charge << "'";
}

// "84", "84.5": a charge as each consumer gives it, to one decimal.
std::string one_decimal(double value)
{
    // The consumers write the same charge in different ways, such as 84, 0.84 or 8400. Bringing
    // each to one decimal makes them comparable as text: all three end as "84.0" once scaled to
    // percent.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The charge line is put in as it is, so the caller supplies its line end. Lines before and after
// it keep the report a plausible one whatever the charge says.
std::string report_of(const std::string &charge_line)
{
    return "DATE     : 2026-11-03 14:22:07 +0100\nSTATUS   : ONLINE\n" + charge_line + "LINEV    : 229.0 Volts\n";
}

// The name serves twice, as the description in the host list and as the trace of a failure.
struct reply_case {
    const char *name;
    peer_script script;
    // The verdict every consumer must give; unset: only that they agree
    // (how a NUL byte inside a record is taken is the transport's business).
    std::optional<verdict> expected;
};

// The cases fall into two kinds. Some are no report at all and must count as not answered; in
// others the report is sound but its charge is no usable number, and then the charge alone is
// unknown.
std::vector<reply_case> replies()
{
    return {
        {"a report", serve_text(report_of("BCHARGE  : 84.0 Percent\n")), verdict{true, "84.0"}},
        {"whitespace only", serve_text(" \r\n\t \n"), verdict{false, ""}},
        {"an error reply", serve_text("ERR ACCESS-DENIED\n"), verdict{false, ""}},
        {"a bad length", {read_request(), send_raw(length_field(0x8000) + "STATUS"), close_connection()},
         verdict{false, ""}},
        {"NaN", serve_text(report_of("BCHARGE  : NaN Percent\n")), verdict{true, ""}},
        {"a NUL byte",
         {read_request(), send_record(report_of("BCHARGE  : 5") + std::string(1, '\0') + "1.0 Percent\n"),
          send_end()},
         std::nullopt},
        {"1e+20", serve_text(report_of("BCHARGE  : 1e+20 Percent\n")), verdict{true, ""}},
    };
}

// Case i, peer i and host i of the list belong together. The from_ methods each give their
// verdicts in that same order, which is what lets the test compare them by index.
class OneReading : public ::testing::Test {
protected:
    void SetUp() override
    {
        cases_ = replies();
        std::ofstream list(dir_.file("hosts.conf"));
        for (const reply_case &c : cases_) {
            // The peer gets a single script although several consumers will ask it, so that each
            // of them meets the same reply.
            peers_.push_back(std::make_unique<test_peer>(std::vector<peer_script>{c.script}));
            list << "MONITOR " << peers_.back()->address() << " \"" << c.name << "\"\n";
        }
    }

    // With the database off, the programs have to ask the peers themselves. Recorded samples could
    // otherwise hide how they read a reply.
    cgi_result run(const char *program, const std::string &query)
    {
        return run_cgi_process(program, {"QUERY_STRING=" + query, "SCRIPT_NAME=/cgi-bin/status.cgi",
                                         "OHMSENTRY_CONFDIR=" + dir_.path(), "OHMSENTRY_TIMEOUT=2",
                                         "OHMSENTRY_DATABASE=off", "TZ=UTC"});
    }

    std::vector<verdict> from_json()
    {
        auto doc = json_paths(page_of(run(OHMSENTRY_STATUS_CGI, "format=json")).body);
        std::vector<verdict> out;
        for (size_t i = 0; i < cases_.size(); ++i) {
            std::string at = "$.ups[" + std::to_string(i) + "]";
            // A missing path means an unknown charge. The member must be absent for that, since a
            // null would reach std::stod() as text and make it throw. Looking up the reachable
            // path with [] may add an entry, but that leaves the iterator of a std::map valid.
            auto charge = doc.find(at + ".readings.battery_charge_percent");
            out.push_back({doc[at + ".reachable"] == "true",
                           charge == doc.end() ? "" : one_decimal(std::stod(charge->second))});
        }
        return out;
    }

    std::vector<verdict> from_page()
    {
        std::string body = page_of(run(OHMSENTRY_STATUS_CGI, "")).body;
        std::vector<verdict> out;
        for (size_t i = 0; i < cases_.size(); ++i) {
            // The rows are numbered from 1 where the cases count from 0. The row is cut out up to
            // its </tr>, so that a cell of the next host is not taken for this one's.
            size_t start = body.find("<tr id=\"ups-" + std::to_string(i + 1) + "\"");
            std::string row = start == std::string::npos ? "" : body.substr(start, body.find("</tr>", start) - start);
            const std::string cell = "data-label=\"Charge\">";
            size_t at = row.find(cell);
            std::string charge;
            // A known charge is the text up to the first space, so "84.0 %" gives "84.0". A cell
            // that begins with a tag holds no number and leaves the charge empty.
            if (at != std::string::npos && row.compare(at + cell.size(), 1, "<") != 0)
                charge = row.substr(at + cell.size(), row.find(' ', at + cell.size()) - at - cell.size());
            // The page gives the reason for a failure in a cell of its own, and that cell marks
            // the host as not answered.
            out.push_back({row.find("data-label=\"Why\"") == std::string::npos, charge});
        }
        return out;
    }

    std::vector<verdict> from_metrics()
    {
        std::string text = run(OHMSENTRY_METRICS_CGI, "").output;
        std::vector<verdict> out;
        for (const auto &peer : peers_) {
            std::string label = std::string("{ups=\"") + peer->address() + "\"} ";
            size_t charge = text.find("\nups_battery_charge_ratio" + label);
            // The 25 skips the newline and the 24 characters of the metric's name, and the label's
            // length skips the rest up to the number. The metric is a ratio, so it is multiplied
            // by 100: 0.84 becomes "84.0".
            out.push_back({text.find("\nups_up" + label + "1") != std::string::npos,
                           charge == std::string::npos
                               ? ""
                               : one_decimal(100 * std::stod(text.substr(charge + 25 + label.size())))});
        }
        return out;
    }

    // Does the recorder's work by hand: fetch the reports, write them as one cycle, then read the
    // samples back from the database. This also asks the peers live, like the other consumers.
    std::vector<verdict> from_recorder()
    {
        std::vector<host_entry> hosts(peers_.size());
        std::vector<status_report> reports(peers_.size());
        for (size_t i = 0; i < peers_.size(); ++i) {
            std::snprintf(hosts[i].host, sizeof hosts[i].host, "%s", peers_[i]->address());
            status_report_init(&reports[i], hosts[i].host);
        }
        // The fleet is fetched under one deadline of two seconds, the same time the CGI programs
        // are given.
        status_fetch_fleet(reports.data(), static_cast<int>(reports.size()), "status", status_deadline_in(2));
        const std::string db = dir_.file("history.db");
        char why[512];
        EXPECT_EQ(recorder_open(db.c_str(), why, sizeof why), 0) << why;
        int count = 0;
        EXPECT_EQ(recorder_write_cycle(hosts.data(), static_cast<int>(hosts.size()), reports.data(), nullptr,
                                       1793880000, 10, 0, nullptr, 0, &count, why, sizeof why),
                  RECORDER_CYCLE_WRITTEN)
            << why;
        // The queries below open the database by its path, so the recorder is closed first.
        recorder_close();
        std::vector<verdict> out;
        for (const auto &peer : peers_) {
            // A single cycle was written to a new database, so the host's name is enough to pick
            // out its sample.
            std::string where = std::string(" FROM samples JOIN hosts ON hosts.id = samples.host WHERE name = '") +
                                peer->address() + "'";
            bool good = query_number(db, "SELECT samples.error IS NULL" + where) == 1;
            // Whether there is a charge is asked apart from its value, as a number alone could not
            // tell a NULL from a charge of 0. The samples keep hundredths of a percent: 8400 is
            // read as "84.0".
            bool known = query_number(db, "SELECT samples.charge IS NOT NULL" + where) == 1;
            out.push_back({good, known ? one_decimal(static_cast<double>(query_number(db, "SELECT samples.charge" + where)) / 100) : ""});
        }
        return out;
    }

    temp_dir dir_;
    std::vector<reply_case> cases_;
    std::vector<std::unique_ptr<test_peer>> peers_;
};

TEST_F(OneReading, TheSameReplyGivesOneVerdictOnThePageTheJsonTheMetricsAndInTheRecorder)
{
    const struct {
        const char *consumer;
        std::vector<verdict> verdicts;
    } consumers[] = {
        {"live page", from_page()},
        {"JSON", from_json()},
        {"metrics", from_metrics()},
        {"recorder", from_recorder()},
    };
    // The expected verdict is checked against the live page, and each consumer against the live
    // page in turn. Where no verdict is expected, agreement is still required.
    for (size_t i = 0; i < cases_.size(); ++i) {
        SCOPED_TRACE(cases_[i].name);
        verdict first = consumers[0].verdicts[i];
        if (cases_[i].expected) {
            EXPECT_EQ(first, *cases_[i].expected);
        }
        for (const auto &c : consumers)
            EXPECT_EQ(c.verdicts[i], first) << c.consumer;
    }
}

// The recorder's tests record as the UPS page and its JSON show it.
TEST(SelfTests, TheUpsPageListsThemNewestFirstAndTheJsonHasThem)
{
    temp_dir dir;
    test_peer peer(serve_text(report_with("ONLINE")));
    std::ofstream(dir.file("hosts.conf")) << "MONITOR " << peer.address() << " \"Rack\"\n";
    const std::string db = dir.file("history.db");
    char why[512];
    ASSERT_EQ(recorder_open(db.c_str(), why, sizeof why), 0) << why;
    host_entry host{};
    std::snprintf(host.host, sizeof host.host, "%s", peer.address());
    // Writes one cycle at the given time from a made-up report, without asking the peer. The peer
    // serves the page's own live request later on.
    auto poll = [&](long long at, const std::string &status, const std::string &selftest, const char *charge) {
        auto r = answered(host.host, "STATUS   : " + status + "\nBCHARGE  : " + charge +
                                         " Percent\nSELFTEST : " + selftest + "\n");
        int count = 0;
        ASSERT_EQ(recorder_write_cycle(&host, 1, r.get(), nullptr, at, 10, 0, nullptr, 0, &count, why, sizeof why),
                  RECORDER_CYCLE_WRITTEN)
            << why;
    };
    // The polls lie in the last ten minutes, the newest 280 seconds ago, and their times must rise
    // from call to call.
    long long t = std::time(nullptr) - 600;
    // Two tests follow. One is seen running at t + 10 and has passed at t + 20; the other runs
    // from t + 300 and has failed at t + 320, which makes 20 s.
    poll(t, "ONLINE", "NO", "100.0");
    poll(t + 10, "ONBATT", "IP", "100.0");
    poll(t + 20, "ONLINE", "OK", "96.0");
    poll(t + 300, "ONBATT", "IP", "99.0");
    poll(t + 310, "ONBATT", "IP", "95.5");
    poll(t + 320, "ONLINE", "BT", "95.0");
    recorder_close();

    auto run = [&](const std::string &query) {
        return page_of(run_cgi_process(OHMSENTRY_STATUS_CGI,
                                       {"QUERY_STRING=" + query, "SCRIPT_NAME=/cgi-bin/status.cgi",
                                        "OHMSENTRY_CONFDIR=" + dir.path(), "OHMSENTRY_TIMEOUT=1",
                                        "OHMSENTRY_DATABASE=" + db, "TZ=UTC"}));
    };
    fleet_page page = run(std::string("host=") + peer.address());
    EXPECT_HAS(page.body, "<h2>Self-tests</h2>");
    EXPECT_HAS(page.body, "<caption>2 tests, newest first</caption>");
    size_t failed = page.body.find("<strong>failed</strong> (BT)");
    size_t passed = page.body.find("passed (OK)");
    EXPECT_NE(failed, std::string::npos);
    // The failed test is the later one, so newest first puts it above the passed one.
    EXPECT_LT(failed, passed);
    EXPECT_HAS(page.body, "<td data-label=\"How long\">20 s</td>");
    // The drop is taken between polls that saw the test running: 99.0 - 95.5 = 3.5. The 95.0 of
    // the poll that brought the result does not count.
    EXPECT_HAS(page.body, "3.5 % (99.0 \xE2\x86\x92 95.5 %)");
    // The UPS was on battery in both tests, yet a self-test is no outage.
    EXPECT_HAS(page.body, "The recorder has seen no outage of this UPS.");

    auto doc = json_paths(run(std::string("host=") + peer.address() + "&format=json").body);
    EXPECT_EQ(doc["$.tests#"], "2");
    // json_paths() leaves the quotes on strings, so a text and a number cannot be confused: "BT"
    // has them and 20 has not.
    EXPECT_EQ(doc["$.tests[0].kind"], "\"selftest\"");
    EXPECT_EQ(doc["$.tests[0].result"], "\"BT\"");
    EXPECT_EQ(doc["$.tests[0].ended"], "\"done\"");
    EXPECT_EQ(doc["$.tests[0].seconds"], "20");
    EXPECT_EQ(doc["$.tests[0].start_charge_percent"], "99");
    EXPECT_EQ(doc["$.tests[0].lowest_charge_percent"], "95.5");
    EXPECT_EQ(doc["$.tests[1].result"], "\"OK\"");
    EXPECT_EQ(doc["$.outages#"], "0");
}

} // namespace
