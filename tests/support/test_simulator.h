// The status-service simulator as a child process, for the tests that run
// programs against it: it serves the tree's samples on the addresses it is
// given, which this process reserved and releases just before the start,
// and the fixture returns once every one of them accepts connections.
#pragma once

#include "test_net.h"

#include <string>
#include <sys/types.h>
#include <vector>

// Starts args[0] with args, its standard output and error on out_fd and
// err_fd (-1: the test's own); the pid, or -1.
pid_t spawn_program(const std::vector<std::string> &args, int out_fd, int err_fd);

class test_simulator {
public:
    // One --address option per entry of listens ("ADDRESS" or
    // "ADDRESS,SCENARIO"), then extra options; port is the one they give it.
    explicit test_simulator(const std::vector<std::string> &listens, const std::vector<std::string> &extra = {},
                            int port = TEST_STATUS_PORT);
    ~test_simulator();
    test_simulator(const test_simulator &) = delete;
    test_simulator &operator=(const test_simulator &) = delete;

    // The exit status after sig, or -1 when it took longer than 3 s (it
    // is then killed).
    int stop(int sig);

private:
    bool wait_until_listening(const std::string &address);

    pid_t pid_ = -1;
    int port_;
};
