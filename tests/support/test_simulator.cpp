/*
 * Runs the simulator as a child process and ties its life to an object. The constructor releases
 * each address this process holds, starts the program and then tries to connect to each address in
 * turn until it answers. The child's pid is the shared state: it is -1 whenever there is no child
 * left to signal or reap, which the destructor relies on.
 */
#include "test_simulator.h"

#include "status_core.h"
#include "test_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

// Handed to posix_spawn, so that the child gets this process's environment.
extern char **environ;

namespace {

// Readiness, not timing: how long a simulator may take to listen.
constexpr int READY_TRIES = 500;
// 500 tries with 10 ms between them: about 5 seconds for each address.
constexpr int READY_PAUSE_MS = 10;

bool accepts_connections(const std::string &address, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

} // namespace

pid_t spawn_program(const std::vector<std::string> &args, int out_fd, int err_fd)
{
    // The pointers lead into args, which must stay unchanged until posix_spawn returns. The array
    // has to end with a null pointer.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative descriptor adds no action, so the child keeps the one it inherits. dup2 also
    // clears close-on-exec on the copy, so descriptors opened with O_CLOEXEC work here.
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = -1;
    // argv[0] is used as a path as it stands: posix_spawn does not search PATH.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

test_simulator::test_simulator(const std::vector<std::string> &listens, const std::vector<std::string> &extra,
                               int port)
    : port_(port)
{
    // The tree's samples: the built simulator's default is where they are installed.
    std::vector<std::string> args = {OHMSENTRY_SIMULATOR, "--samples", OHMSENTRY_SAMPLE_DIR};
    std::vector<std::string> addresses;
    for (const std::string &listen : listens) {
        addresses.push_back(listen.substr(0, listen.find(',')));
        // Has to come before the start, since the simulator cannot bind an address while this
        // process holds it.
        release_test_address(addresses.back().c_str(), port_);
        args.insert(args.end(), {"--address", listen});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = spawn_program(args, -1, -1);
    EXPECT_GT(pid_, 0) << "cannot start " << OHMSENTRY_SIMULATOR;
    for (const std::string &address : addresses)
        if (!wait_until_listening(address))
            break;
}

bool test_simulator::wait_until_listening(const std::string &address)
{
    const char *why = "does not listen";
    for (int tries = 0; pid_ > 0 && tries < READY_TRIES; ++tries) {
        if (accepts_connections(address, port_))
            return true;
        int status = 0;
        // A child that has ended is noticed at once instead of after all the tries. This waitpid
        // reaps it, so pid_ is cleared to keep stop() from signalling a pid that may by then
        // belong to another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            why = "ended without listening";
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(READY_PAUSE_MS));
    }
    char holder[TEST_HOLDER_SIZE];
    describe_address_holder(address.c_str(), port_, holder, sizeof holder);
    ADD_FAILURE() << "the simulator " << why << " on " << address << " port " << port_
                  << "; the address is held by " << holder;
    return false;
}

test_simulator::~test_simulator()
{
    if (pid_ > 0)
        stop(SIGTERM);
}

int test_simulator::stop(int sig)
{
    kill(pid_, sig);
    int status = 0;
    long long start = status_clock_ms();
    // 0 means that the child still runs. It is asked every 10 ms, and past 3000 ms SIGKILL, which
    // cannot be caught, ends the wait.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (status_clock_ms() - start > 3000) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
