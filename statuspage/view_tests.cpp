// A UPS's self-tests and calibrations: a test puts the UPS on battery for
// seconds (or, calibrating, for as long as the battery lasts), so the page
// shows them apart from its outages.
#include "view_tests.h"

#include "history_store.h"
#include "html_writer.h"
#include "json_writer.h"
#include "web_response.h"
#include "web_time.h"

#include <cmath>
#include <cstring>

namespace {

// Reads one host's recorded self-tests and calibrations from the recorder's database and writes
// them twice over: as a table for the page and as a JSON array. Both entry points have
// history_tests fill the one static array and then walk its first entries, so neither may run
// while the other is still using it. The table shows at most 20 tests and says how many there are
// in all; the JSON lists up to 100 and gives no total.
constexpr int TEST_ROWS = 20;
constexpr int TESTS_JSON_MAX = 100;

// Sized for the larger of the two limits; a limit raised above TESTS_JSON_MAX would let
// history_tests write past the end.
history_test tests[TESTS_JSON_MAX];

// Works by exclusion: a code not named here, such as "BT", counts as a failure. An empty result is
// no failure, only unreported.
bool is_failure(const char *result)
{
    return result[0] != '\0' && std::strcmp(result, "OK") != 0 && std::strcmp(result, "NO") != 0;
}

} // namespace

void write_test_result_html(std::FILE *out, const history_test &t)
{
    // How the test ended is looked at before its result, so a test that became an outage says so
    // even if a result was recorded too.
    if (std::strcmp(t.ended, "ongoing") == 0) {
        web_write(out, "running");
    } else if (std::strcmp(t.ended, "outage") == 0) {
        web_write(out, "became an outage");
    } else if (std::strcmp(t.ended, "lost") == 0) {
        web_write(out, "UPS lost");
    } else if (t.result[0] == '\0') {
        web_write(out, "<span class=\"muted\">not reported</span>");
    } else {
        web_write(out, is_failure(t.result) ? "<strong>failed</strong> (" : "passed (");
        html_text(out, t.result);
        web_write(out, ")");
    }
}

namespace {

// "4.0 % (100.0 → 96.0 %)", or a dash when either end is unknown.
void write_charge_drop(std::FILE *out, const history_test &t)
{
    if (!std::isfinite(t.start_charge_percent) || !std::isfinite(t.lowest_charge_percent)) {
        web_write(out, "<td class=\"num\" data-label=\"Charge drop\"><span class=\"muted\">\xE2\x80\x94</span></td>");
        return;
    }
    web_write(out, "<td class=\"num\" data-label=\"Charge drop\">");
    // The drop is taken from the unrounded readings, so it can differ from the two figures beside
    // it: 99.96 and 95.92 give 4.0 % (100.0 → 95.9 %).
    web_write_fixed(out, t.start_charge_percent - t.lowest_charge_percent, 1);
    web_write(out, " % (");
    web_write_fixed(out, t.start_charge_percent, 1);
    web_write(out, " \xE2\x86\x92 ");
    web_write_fixed(out, t.lowest_charge_percent, 1);
    web_write(out, " %)</td>");
}

const char *kind_label(const history_test &t)
{
    // Every kind but "calibration" reads as a self-test here; the JSON passes the kind on
    // unchanged.
    return std::strcmp(t.kind, "calibration") == 0 ? "Calibration" : "Self-test";
}

void write_test_json(std::FILE *out, const history_test &t, long long now)
{
    // Separator state of this one object, apart from the array's own list in write_tests_json.
    json_list test;
    web_write(out, "{");
    json_member(out, test, "start");
    json_time(out, t.start);
    json_member(out, test, "end");
    json_time(out, t.end); // null while it runs
    json_member(out, test, "seconds");
    // A running test has no end yet, hence now is passed along.
    web_printf(out, "%lld", span_seconds(t.start, t.end, now));
    json_member(out, test, "kind");
    json_string(out, t.kind);
    json_member(out, test, "ended");
    json_string(out, t.ended);
    json_member(out, test, "result");
    if (t.result[0] != '\0')
        json_string(out, t.result);
    else
        web_write(out, "null");
    const struct {
        const char *name;
        double value;
    } readings[] = {
        {"start_charge_percent", t.start_charge_percent},
        {"lowest_charge_percent", t.lowest_charge_percent},
        {"start_runtime_minutes", t.start_runtime_minutes},
        {"lowest_runtime_minutes", t.lowest_runtime_minutes},
    };
    for (const auto &r : readings) {
        json_member(out, test, r.name);
        json_number(out, r.value, nullptr); // null when unknown
    }
    web_write(out, "}");
}

} // namespace

void write_tests_html(std::FILE *out, const recorder_source &source, const char *host, long long now)
{
    // Returns before the heading, so a page without a database has no empty section.
    if (!source.db)
        return;
    int count = 0, total = 0;
    web_write(out, "<h2>Self-tests</h2>\n");
    if (history_tests(source.db, host, tests, TEST_ROWS, &count, &total) < 0) {
        web_write(out, "<p class=\"note\">The self-tests cannot be read: ");
        html_text(out, history_error(source.db));
        web_write(out, "</p>\n");
        return;
    }
    if (total == 0) {
        web_write(out, "<p class=\"muted\">The recorder has seen no self-test or calibration of this UPS.</p>\n");
        return;
    }
    // Styled as the outages table, which it resembles.
    web_write(out, "<table class=\"outages tests\">\n");
    // With 35 tests on record the caption reads "The latest 20 of 35 tests"; with one, "1 test".
    if (total > count)
        web_printf(out, "<caption>The latest %d of %d tests, newest first</caption>\n", count, total);
    else
        web_printf(out, "<caption>%d test%s, newest first</caption>\n", total, total == 1 ? "" : "s");
    web_write(out, "<thead><tr><th scope=\"col\">When</th><th scope=\"col\">Test</th>"
              "<th scope=\"col\">How long</th><th scope=\"col\">Result</th>"
              "<th scope=\"col\">Charge drop</th></tr></thead>\n<tbody>\n");
    for (int i = 0; i < count; ++i) {
        const history_test &t = tests[i];
        char start[32], duration[32];
        write_clock_minutes(start, sizeof start, t.start, now);
        write_duration(duration, sizeof duration, span_seconds(t.start, t.end, now));
        // Each cell is labelled, so a phone's card says what it holds.
        web_printf(out,
                   "<tr><td data-label=\"When\">%s</td><td data-label=\"Test\">%s</td>"
                   "<td data-label=\"How long\">%s</td><td data-label=\"Result\">",
                   start, kind_label(t), duration);
        // Writes the cell's content only; the cell is opened above and closed below.
        write_test_result_html(out, t);
        web_write(out, "</td>");
        write_charge_drop(out, t);
        web_write(out, "</tr>\n");
    }
    web_write(out, "</tbody>\n</table>\n");
}

void write_tests_json(std::FILE *out, const recorder_source &source, const char *host, long long now)
{
    web_write(out, ", \"tests\": [");
    int listed = 0, total = 0;
    // A failed read leaves the array empty, just as a null database does, and the closing bracket
    // is written either way.
    if (source.db && history_tests(source.db, host, tests, TESTS_JSON_MAX, &listed, &total) >= 0) {
        json_list list;
        for (int i = 0; i < listed; ++i) {
            json_next(out, list);
            write_test_json(out, tests[i], now);
        }
    }
    web_write(out, "]");
}
