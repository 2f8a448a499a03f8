// A look into a database file through a connection of SQLite's own, for
// what the store's read side does not answer.
#pragma once

#include <string>
#include <vector>

// Rows of sql run on the database at path, read and write (a test may
// change what it looks at), columns joined by '|' and NULL as "NULL"; a
// row "<why>" when the file cannot be opened or sql not prepared.
std::vector<std::string> query(const std::string &path, const std::string &sql);

// The first column of the first row of sql, read only, as text ("" for
// none); a test fails when sql cannot be prepared.
std::string query_text(const std::string &path, const std::string &sql);
long long query_number(const std::string &path, const std::string &sql);
