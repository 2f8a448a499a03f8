// interleave: runs programs in turn, A, B, C, A, B, C ..., and prints the
// median wall time of each, exec to exit, in microseconds, tab-separated.
// Taking turns spreads the shared machine's drift over every program alike;
// runs in blocks (all of A, then all of B) hand it to whichever program
// happened to run while the machine was busy.
//   interleave WARMUP RUNS PROGRAM...
// Each program runs without arguments, with this process's environment
// (QUERY_STRING included) and its output sent to /dev/null.
#include "status_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int MAX_PROGRAMS = 8;

// Wall time of one run in microseconds, or -1 when it cannot start or fails.
long long run_once(const char *program, const posix_spawn_file_actions_t *actions)
{
    char *argv[] = {const_cast<char *>(program), nullptr};
    long long start = status_clock_us();
    pid_t pid = 0;
    if (posix_spawn(&pid, program, actions, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return status_clock_us() - start;
}

long long median(std::vector<long long> &samples)
{
    auto middle = samples.begin() + static_cast<long>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc - 3 > MAX_PROGRAMS) {
        std::fprintf(stderr, "usage: interleave WARMUP RUNS PROGRAM... (at most %d)\n", MAX_PROGRAMS);
        return 64;
    }
    int warmup = std::atoi(argv[1]);
    int runs = std::atoi(argv[2]);
    int count = argc - 3;
    if (warmup < 0 || runs < 1) {
        std::fprintf(stderr, "interleave: WARMUP must be 0 or more, RUNS 1 or more\n");
        return 64;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<long long> samples[MAX_PROGRAMS];
    for (int round = 0; round < warmup + runs; ++round) {
        for (int p = 0; p < count; ++p) {
            long long us = run_once(argv[3 + p], &actions);
            if (us < 0) {
                std::fprintf(stderr, "interleave: %s failed\n", argv[3 + p]);
                return 1;
            }
            if (round >= warmup)
                samples[p].push_back(us);
        }
    }
    posix_spawn_file_actions_destroy(&actions);

    for (int p = 0; p < count; ++p)
        std::printf("%s%lld", p ? "\t" : "", median(samples[p]));
    std::printf("\n");
    return 0;
}
