#include "cgi_run.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

cgi_result run_cgi(const char *program, const std::optional<std::string> &query)
{
    cgi_result result;
    int out[2];
    if (pipe(out) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);

    std::string env_entry = query ? "QUERY_STRING=" + *query : std::string();
    std::vector<char *> envp;
    if (query)
        envp.push_back(env_entry.data());
    envp.push_back(nullptr);
    std::string path = program;
    char *argv[] = {path.data(), nullptr};

    pid_t pid;
    int rc = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc == 0) {
        char buf[65536];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            result.output.append(buf, static_cast<size_t>(n));
        int status;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.exit_status = WEXITSTATUS(status);
    }
    close(out[0]);
    return result;
}
