/*
 * Makes the inputs of the store and recorder tests and puts them where the code under test reads
 * them. Report text starts from a sample file, is altered line by line and is then wrapped as the
 * result of a fetch, while rows of readings go straight into a database, one transaction each. A
 * separate helper runs a function in a forked child and brings its text back through a pipe. The
 * helpers keep no state between calls: reports and handles belong to the caller.
 */
#include "history_support.h"

#include "file_text.h"
#include "text_helpers.h"

#include <cstdlib>
#include <cstring>
#include <cmath>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

std::string sample_text(const std::string &name)
{
    return file_text(std::string(OHMSENTRY_SAMPLE_DIR) + "/" + name);
}

// Lines are replaced, not added: a key the sample lacks stays absent, and a line with any other
// key passes through unchanged.
std::string report_with(const std::string &status, const std::string &charge, const std::string &runtime)
{
    std::istringstream in(sample_text("status.txt"));
    std::string line, out;
    while (std::getline(in, line)) {
        std::string key = line.substr(0, line.find(' '));
        // The sample's flags could contradict the STATUS words given here.
        if (key == "STATFLAG")
            continue;
        if (key == "STATUS")
            line = "STATUS   : " + status;
        else if (key == "BCHARGE" && !charge.empty())
            line = "BCHARGE  : " + charge + " Percent";
        else if (key == "TIMELEFT" && !runtime.empty())
            line = "TIMELEFT : " + runtime + " Minutes";
        // The sample is of a UPS back from a self-test; a daemon writes the
        // reason of the transfer as it goes on battery, and a power event is
        // no self-test.
        else if (key == "LASTXFER" && status.find("ONBATT") != std::string::npos)
            line = "LASTXFER : Line voltage notch or spike";
        out += line + "\n";
    }
    return out;
}

std::unique_ptr<status_report> answered(const std::string &host, const std::string &text)
{
    auto r = std::make_unique<status_report>();
    status_report_init(r.get(), host.c_str());
    copy_cut(r->text, sizeof r->text, text);
    // Measured on the copy, after any cut, so len matches what the buffer really holds.
    r->len = static_cast<int>(std::strlen(r->text));
    return r;
}

std::unique_ptr<status_report> failed(const std::string &host, const std::string &error)
{
    auto r = std::make_unique<status_report>();
    status_report_init(r.get(), host.c_str());
    // The result is a connect failure whatever the error text says.
    r->result = STATUS_FETCH_CONNECT;
    copy_cut(r->error, sizeof r->error, error);
    return r;
}

bool running_as_root()
{
    return geteuid() == 0;
}

std::string as_other_user(const std::function<std::string()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "child failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (running_as_root()) {
            const passwd *nobody = getpwnam("nobody");
            uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
            gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
            // Groups and gid go first, as a process that has given up root with setuid may no
            // longer change them.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(1);
        }
        std::string result = fn();
        ssize_t written = write(fds[1], result.data(), result.size());
        // _exit skips the exit handlers and stdio buffers inherited from the test process. A
        // result written only in part counts as a failure.
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    // While the parent holds a write end open, its read would never see the end of the data.
    close(fds[1]);
    std::string result;
    char buf[4096];
    ssize_t got;
    // Drains the pipe before waiting: a child with more text than the pipe holds blocks in write
    // until it is read, so waiting first could hang both.
    while ((got = read(fds[0], buf, sizeof buf)) > 0)
        result.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "child failed";
}

history_handle open_history(const std::string &path, int mode)
{
    history_db *db = nullptr;
    char why[HISTORY_ERROR_SIZE];
    int rc = history_open(path.c_str(), mode, &db, why, sizeof why);
    EXPECT_EQ(rc, HISTORY_OK) << why;
    // If db is still null the handle is empty, and its closer does not run.
    return history_handle(db);
}

void write_samples(history_db *db, const std::string &host, const std::vector<sample_row> &rows, int interval)
{
    for (const sample_row &row : rows) {
        history_host_state state;
        history_sample sample{};
        sample.time = row.time;
        // The row's own seconds, not interval, which goes only to the cycle. A caller polling at
        // another pace than 10 s sets both.
        sample.seconds = row.seconds;
        sample.reachable = row.reachable;
        if (!row.reachable)
            std::snprintf(sample.error, sizeof sample.error, "timed out");
        sample.flags = row.reachable ? row.flags : 0;
        // Passed on even for a failed poll, unlike the flags and readings, so that tests can show
        // such watts are not counted.
        sample.output_watts = row.watts;
        sample.readings = {row.load, row.charge, row.runtime, NAN, row.linev, NAN, NAN, NAN, NAN};
        if (!row.reachable)
            sample.readings = {NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN};
        // The chain stops at the first failure, and state.id is used only after the host's state
        // has loaded.
        bool ok = history_begin(db) == HISTORY_OK && history_load_host_state(db, host.c_str(), &state) == HISTORY_OK &&
                  history_put_sample(db, state.id, &sample) == HISTORY_OK &&
                  history_put_cycle(db, row.time, interval) == HISTORY_OK && history_commit(db) == HISTORY_OK;
        // Leaves this function at the first row that fails, so later rows are not written.
        ASSERT_TRUE(ok) << history_error(db);
    }
}
