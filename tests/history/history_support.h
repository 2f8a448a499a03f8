// What the history and recorder tests share: a scratch directory, reports
// made from the sample files, a process of another user, and a look into
// a database file with SQLite itself.
#pragma once

#include "history_store.h"
#include "status_core.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A directory of its own, mode 0755 (readers of another user enter it),
// removed with everything in it at the end.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A sample file of deploy/sample ("status.txt", "onbatt.txt", ...).
std::string sample_text(const std::string &name);
// status.txt with the STATUS line's words, STATFLAG dropped, and the
// charge and runtime given (an empty text leaves the sample's line); on
// battery, LASTXFER names a power event rather than the sample's self test.
std::string report_with(const std::string &status, const std::string &charge = "",
                        const std::string &runtime = "");

// A report as a fetch leaves it: answered with text, or failed with error.
std::unique_ptr<status_report> answered(const std::string &host, const std::string &text);
std::unique_ptr<status_report> failed(const std::string &host, const std::string &error);

// Runs fn in a child process, as the user nobody when this process runs as
// root (so that file permissions hold), and returns what fn returned, or
// "child failed" when it did not return.
std::string as_other_user(const std::function<std::string()> &fn);
bool running_as_root();

// The first column of the first row of sql run on the database file at
// path, as text ("" for none); through a connection of SQLite's own.
std::string query_text(const std::string &path, const std::string &sql);
long long query_number(const std::string &path, const std::string &sql);

// An open history handle that closes itself.
struct db_closer {
    void operator()(history_db *db) const { history_close(db); }
};
using history_handle = std::unique_ptr<history_db, db_closer>;
// Opens path in mode, failing the test when it cannot.
history_handle open_history(const std::string &path, int mode);

// One poll of a host as the store tests write it; readings NaN when unknown.
struct sample_row {
    long long time;
    double load, charge, runtime, linev;
    unsigned flags = 0x08; // ONLINE
    bool reachable = true;
    int seconds = 10;
};
// Writes each row as a cycle of its own for host, as the recorder would.
void write_samples(history_db *db, const std::string &host, const std::vector<sample_row> &rows,
                   int interval = 10);
