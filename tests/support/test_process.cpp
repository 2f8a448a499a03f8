/*
 * Polls for what another process does, and starts programs with their output out of the way. The
 * exit wait runs on the same 20 ms polling loop as the general one.
 */
#include "test_process.h"

#include "status_core.h"
#include "test_simulator.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

bool wait_for(const std::function<bool()> &done, double seconds)
{
    long long until = status_clock_ms() + static_cast<long long>(seconds * 1000);
    while (!done() && status_clock_ms() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asked once more, so a condition that came true as the time ran out still counts.
    return done();
}

pid_t spawn_logging(const std::vector<std::string> &args, const std::string &err_path)
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = err_path.empty() ? null : open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = spawn_program(args, null, err);
    // With an empty err_path both names are one descriptor, which must be closed once.
    if (err != null)
        close(err);
    close(null);
    return pid;
}

int wait_exit(pid_t pid, double seconds)
{
    int status = 0;
    bool ended = false;
    // ended remembers the success, since wait_for asks again after its loop and a second waitpid
    // would fail on a child already reaped.
    if (!wait_for([&] { return ended || (ended = waitpid(pid, &status, WNOHANG) == pid); }, seconds)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
