/*
 * Both entry points open a connection for one statement and close it again, so nothing is shared
 * between calls. One gathers every row and reports errors as rows; the other takes a single value
 * and fails the running test when the SQL is bad. The numeric form is built on the latter.
 */
#include "db_query.h"

#include <cstdlib>
#include <sqlite3.h>

#include <gtest/gtest.h>

std::vector<std::string> query(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    std::vector<std::string> rows;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {"<cannot open>"};
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        rows.push_back(std::string("<") + sqlite3_errmsg(db) + ">");
    // After a failed prepare s is still null, so the loop is skipped and the "<why>" row stands
    // alone.
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            const unsigned char *text = sqlite3_column_text(s, i);
            if (i > 0)
                row += '|';
            row += text != nullptr ? reinterpret_cast<const char *>(text) : "NULL";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

std::string query_text(const std::string &path, const std::string &sql)
{
    sqlite3 *conn = nullptr;
    std::string result;
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
        else if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
            result = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close(conn);
    return result;
}

long long query_number(const std::string &path, const std::string &sql)
{
    // An empty result, a NULL and text without leading digits all come back as 0.
    return std::atoll(query_text(path, sql).c_str());
}
