/*
 * Starts a program through posix_spawn with no shell and no arguments, and collects its two output
 * streams differently. Standard output comes through a pipe drained while the program runs;
 * standard error is read from a temporary file after the program has been reaped. If setup or the
 * spawn fails, exit_status keeps its default of -1, the same as for a program ended by a signal.
 */
#include "cgi_run.h"

#include "status_core.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

extern char **environ;

namespace {

void add_sanitizer_settings(std::vector<std::string> &environment)
{
    for (char **v = environ; *v; ++v) {
        std::string_view entry(*v);
        if (entry.starts_with("ASAN_") || entry.starts_with("UBSAN_"))
            environment.emplace_back(entry);
    }
}

void append_all(int fd, std::string &text)
{
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
}

} // namespace

cgi_result run_cgi_process(const char *program, std::vector<std::string> environment)
{
    cgi_result result;
    add_sanitizer_settings(environment);
    std::vector<char *> envp;
    // envp points into these strings, so environment must not grow or change between here and the
    // spawn.
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program;
    char *argv[] = {path.data(), nullptr};

    int out[2];
    if (pipe(out) != 0)
        return result;
    // Standard error goes to a file: a second pipe could fill while the
    // first one is being read.
    char errors_path[] = "/tmp/cgi-errors-XXXXXX";
    int errors_fd = mkstemp(errors_path);
    if (errors_fd < 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    // The open descriptor keeps the file alive without its name, so nothing stays behind in /tmp.
    unlink(errors_path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errors_fd, 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addclose(&actions, errors_fd);

    long long started_us = status_clock_us();
    pid_t pid;
    int rc = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process still held a write end, read would never report end of file and
    // append_all would hang.
    close(out[1]);
    if (rc == 0) {
        // Drained before waitpid, since a program with more output than the pipe holds would block
        // and never exit.
        append_all(out[0], result.output);
        int status;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.exit_status = WEXITSTATUS(status);
    }
    result.seconds = static_cast<double>(status_clock_us() - started_us) / 1e6;
    close(out[0]);
    // The program wrote through a duplicate that shares this file offset, which now stands at the
    // end of its text.
    lseek(errors_fd, 0, SEEK_SET);
    append_all(errors_fd, result.errors);
    close(errors_fd);
    return result;
}

cgi_result run_cgi(const char *program, const std::optional<std::string> &query)
{
    std::vector<std::string> environment;
    if (query)
        environment.push_back("QUERY_STRING=" + *query);
    cgi_result result = run_cgi_process(program, std::move(environment));
    std::fputs(result.errors.c_str(), stderr);
    return result;
}
