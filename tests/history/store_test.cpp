// The store's own rules: the daemon's event lines stored once, read back
// newest first into a buffer; a transition's readings; statements that
// seek, never scan.
#include "history_internal.h"
#include "history_support.h"
#include "status_report.h"

#include <cmath>
#include <sqlite3.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Stores a fetched log for host; how many lines were new.
int store_log(history_db *db, const char *host, const std::string &log, bool truncated)
{
    history_host_state state;
    int added = -1;
    bool ok = history_begin(db) == HISTORY_OK && history_load_host_state(db, host, &state) == HISTORY_OK &&
              history_put_event_lines(db, state.id, 1000, log.c_str(), truncated, &added) == HISTORY_OK &&
              history_commit(db) == HISTORY_OK;
    EXPECT_TRUE(ok) << history_error(db);
    return added;
}

std::string stored_lines(history_db *db, const char *host, size_t size = 4096, int *count = nullptr)
{
    std::vector<char> text(size);
    int lines = -1;
    EXPECT_EQ(history_event_lines(db, host, text.data(), text.size(), &lines), HISTORY_OK);
    if (count != nullptr)
        *count = lines;
    return size > 0 ? std::string(text.data()) : std::string();
}

TEST(EventLines, EachLineOfOverlappingFetchesIsStoredOnce)
{
    temp_dir dir;
    history_handle db = open_history(dir.file("history.db"), HISTORY_WRITE);
    // Each fetch is the daemon's window of its newest lines.
    const struct {
        const char *fetched;
        bool truncated;
        int added;
        const char *stored;
    } fetches[] = {
        {"A\nB\nC\n", false, 3, "A\nB\nC\n"},
        {"B\nC\nD\n", false, 1, "A\nB\nC\nD\n"},
        {"B\nC\nD\n", false, 0, "A\nB\nC\nD\n"},
        // A line the daemon really logged twice in a row is kept twice.
        {"C\nD\nD\n", false, 1, "A\nB\nC\nD\nD\n"},
        {"D\nD\nD\n", false, 1, "A\nB\nC\nD\nD\nD\n"},
        // Nothing in common: the window moved past what was stored.
        {"X\nY", false, 2, "A\nB\nC\nD\nD\nD\nX\nY\n"},
        // Carriage returns and blank lines go, and so does the last line
        // of a cut reply, which may be part of one.
        {"Y\r\n\n  \nZ\nW, cut sh", true, 1, "A\nB\nC\nD\nD\nD\nX\nY\nZ\n"},
        {"", false, 0, "A\nB\nC\nD\nD\nD\nX\nY\nZ\n"},
        // Repeated lines: the overlap is the longest, wherever the shorter
        // ones also match, and a window matched inside the tail is no overlap.
        {"Z\nA\nZ\nA\nZ\n", false, 4, "A\nB\nC\nD\nD\nD\nX\nY\nZ\nA\nZ\nA\nZ\n"},
        {"Z\nA\nZ\nA\nZ\nA\nZ\nB\n", false, 3, "A\nB\nC\nD\nD\nD\nX\nY\nZ\nA\nZ\nA\nZ\nA\nZ\nB\n"},
        {"Z\nA\n", false, 2, "A\nB\nC\nD\nD\nD\nX\nY\nZ\nA\nZ\nA\nZ\nA\nZ\nB\nZ\nA\n"},
    };
    for (const auto &f : fetches) {
        EXPECT_EQ(store_log(db.get(), "ups1", f.fetched, f.truncated), f.added) << f.fetched;
        EXPECT_EQ(stored_lines(db.get(), "ups1"), f.stored) << f.fetched;
    }
    // Another host's log is its own.
    EXPECT_EQ(store_log(db.get(), "ups2", "Z\n", false), 1);
    EXPECT_EQ(stored_lines(db.get(), "ups2"), "Z\n");
}

TEST(EventLines, TheNewestThatFitComeBackInLogOrder)
{
    temp_dir dir;
    history_handle db = open_history(dir.file("history.db"), HISTORY_WRITE);
    store_log(db.get(), "ups1", "first\nsecond\nthird\n", false);
    const struct {
        size_t size;
        const char *text;
        int lines;
    } cases[] = {
        {4096, "first\nsecond\nthird\n", 3},
        // "second\nthird\n" and its terminator fit exactly, one less does not.
        {14, "second\nthird\n", 2},
        {13, "third\n", 1},
        {7, "third\n", 1},
        {6, "", 0},
        {1, "", 0},
    };
    for (const auto &c : cases) {
        int lines = -1;
        EXPECT_EQ(stored_lines(db.get(), "ups1", c.size, &lines), c.text) << c.size;
        EXPECT_EQ(lines, c.lines) << c.size;
    }
    int lines = -1;
    char none[16] = "x";
    EXPECT_EQ(history_event_lines(db.get(), "never-seen", none, sizeof none, &lines), HISTORY_OK);
    EXPECT_STREQ(none, "");
    EXPECT_EQ(lines, 0);
}

// A transition keeps the load, charge and runtime of its moment, in
// hundredths, an unknown one as NULL.
TEST(Transitions, KeepTheReadingsOfTheirMoment)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    history_handle db = open_history(path, HISTORY_WRITE);
    history_host_state state;
    history_readings readings{12.5, NAN, 7.25, 27.1, 230, 229, 31, 50, 40};
    history_db *h = db.get();
    bool ok = history_begin(h) == HISTORY_OK && history_load_host_state(h, "ups1", &state) == HISTORY_OK &&
              history_put_transition(h, state.id, 1000, "onbatt", UPS_ONBATT, &readings, "") == HISTORY_OK &&
              history_commit(h) == HISTORY_OK;
    ASSERT_TRUE(ok) << history_error(h);
    EXPECT_EQ(query_text(path, "SELECT load || ' ' || coalesce(charge, 'NULL') || ' ' || runtime FROM transitions"),
              "1250 NULL 725");
}

// Every statement finds its rows through a key or an index: with a year
// of rows a scan of a table would cost the recorder's cycle, or a page's
// answer, its time.  Only the host list itself (a row a host) is walked.
TEST(Statements, EverySeekFindsItsRowsByKey)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    open_history(path, HISTORY_WRITE);
    sqlite3 *conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const char *sql : statement_sql) {
        sqlite3_stmt *s = nullptr;
        std::string explain = std::string("EXPLAIN QUERY PLAN ") + sql;
        ASSERT_EQ(sqlite3_prepare_v2(conn, explain.c_str(), -1, &s, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(conn);
        std::string plan;
        while (sqlite3_step(s) == SQLITE_ROW)
            plan += std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, 3))) + "; ";
        sqlite3_finalize(s);
        for (const char *table : {"samples", "minutes", "quarters", "transitions", "outages", "event_lines"})
            EXPECT_EQ(plan.find(std::string("SCAN ") + table), std::string::npos) << sql << "\n" << plan;
    }
    sqlite3_close(conn);
}

// Runs sql on path, read-write.
void write_sql(const std::string &path, const std::string &sql)
{
    sqlite3 *conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_free(error);
    sqlite3_close(conn);
}

TEST(Batteries, HoursRecordedHotAgeTheBatteryFasterThanTheCalendar)
{
    temp_dir dir;
    const std::string path = dir.file("history.db");
    history_handle db = open_history(path, HISTORY_WRITE);
    // Fitted 2026-01-01; since then 10 days recorded at 35 °C (twice the
    // ageing), 10 days at 25 °C and 10 days of unknown temperature.
    const long long fitted = 1767225600, day = 86400;
    std::string sql = "INSERT INTO hosts (id, name, report) VALUES (1, 'ups1', 'STATUS : ONLINE\nBATTDATE : 2026-01-01\n');";
    for (int i = 0; i < 30 * 96; ++i) {
        const char *temp = i < 10 * 96 ? "3500" : i < 20 * 96 ? "2500" : "NULL";
        sql += "INSERT INTO quarters (host, time, onbatt_s, reachable_s, temp_mean) VALUES (1, " +
               std::to_string(fitted + 900LL * i) + ", 0, 900, " + temp + ");";
    }
    // And a quarter of an hour before the battery was fitted, which is not
    // its, but makes the battery date one the recording holds.
    sql += "INSERT INTO quarters (host, time, onbatt_s, reachable_s, temp_mean) VALUES (1, " +
           std::to_string(fitted - 900) + ", 0, 900, 6000);";
    write_sql(path, sql);
    int hosts = 0;
    ASSERT_EQ(history_recompute_batteries(db.get(), fitted + 100 * day, &hosts), HISTORY_OK) << history_error(db.get());
    EXPECT_EQ(hosts, 1);
    EXPECT_EQ(query_text(path, "SELECT age_days || ' ' || thermal_age_days || ' ' || ((replace_by - battery_date) / 86400)"
                               " || ' ' || basis FROM batteries WHERE host = 1"),
              "100 110 1451 battery date");
    history_set_battery_life_years(db.get(), 2);
    ASSERT_EQ(history_recompute_batteries(db.get(), fitted + 100 * day, &hosts), HISTORY_OK);
    EXPECT_EQ(query_number(path, "SELECT (replace_by - battery_date) / 86400 FROM batteries"), 720);
}

} // namespace
