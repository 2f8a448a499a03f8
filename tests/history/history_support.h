// What the history and recorder tests share: reports made from the sample
// files, a process of another user and a store's handle (with the scratch
// directory and the look into a database file of tests/support).
#pragma once

#include "db_query.h"
#include "history_store.h"
#include "status_core.h"
#include "temp_dir.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    double watts = NAN; // the output watts the report implies
};
// Writes each row as a cycle of its own for host, as the recorder would.
void write_samples(history_db *db, const std::string &host, const std::vector<sample_row> &rows,
                   int interval = 10);
