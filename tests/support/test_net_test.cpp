// The test address allocator: what it hands out is held, refuses
// connections and is bound by nobody else; the range follows its setting;
// a taken address is reported with what holds it.
#include "test_net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Port and address both have to be in network byte order: htons turns the port, and inet_pton
// writes the four octets in that order by itself.
sockaddr_in status_address(const std::string &address)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(TEST_STATUS_PORT);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    return addr;
}

// errno of a connection attempt, 0 when it connected.
int connect_error(const std::string &address)
{
    sockaddr_in addr = status_address(address);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // errno is read in the same expression as the connect, before close() can overwrite it.
    int error = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
    close(fd);
    return error;
}

// errno of a bind as a server would do it (SO_REUSEADDR), 0 when it bound.
int bind_error(const std::string &address)
{
    sockaddr_in addr = status_address(address);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // With SO_REUSEADDR old connections in TIME_WAIT do not stop the bind, so EADDRINUSE means
    // that a live socket holds the address.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int error = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
    // The probe lets go at once, so a bind that worked leaves the address as free as it was.
    close(fd);
    return error;
}

struct command_result {
    std::string out; // standard output and error
    // -1 when the command could not be started or was ended by a signal.
    int status;
};

command_result run_command(const std::string &setting, const std::string &args)
{
    // The setting stands in single quotes and reaches the command as it is, while args is left for
    // the shell to split: "-n 3" becomes two words. An empty setting still defines the variable,
    // as an empty string.
    std::string line = "OHMSENTRY_TEST_NET='" + setting + "' " TEST_NET_COMMAND " " + args + " 2>&1";
    command_result r{"", -1};
    FILE *pipe = popen(line.c_str(), "r");
    if (pipe == nullptr)
        return r;
    char chunk[512];
    // Reads until the command closes its output. Doing this before pclose matters: pclose closes
    // the pipe and waits, so later output would be lost.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        r.out.append(chunk, n);
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The kernel ends each argument with a NUL byte. With the NULs turned into spaces and the trailing
// ones dropped, "a\0b\0" becomes "a b", the form in which a holder is described.
std::string own_command_line()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (char &c : line)
        if (c == '\0')
            c = ' ';
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

TEST(TestNet, AddressesAreHeldRefusedAndNeverHandedOutTwice)
{
    std::set<std::string> seen;
    for (int i = 0; i < 40; ++i) {
        std::string address = test_address();
        SCOPED_TRACE(address);
        EXPECT_TRUE(seen.insert(address).second) << "handed out twice";
        in_addr v4{};
        ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &v4), 1);
        uint32_t value = ntohl(v4.s_addr);
        EXPECT_EQ(value >> 24, 127u);
        EXPECT_GE((value >> 16) & 255, 200u);
        EXPECT_LE((value >> 16) & 255, 239u);
        EXPECT_NE(value & 255, 0u);
        EXPECT_NE(value & 255, 255u);
        EXPECT_EQ(connect_error(address), ECONNREFUSED);
        EXPECT_EQ(bind_error(address), EADDRINUSE);
        EXPECT_EQ(test_address_handed_out(address.c_str()), 1);
    }
    // Taken over, the socket listens; released, a server can bind it.
    std::string served = *seen.begin();
    int fd = take_test_socket(served.c_str(), TEST_STATUS_PORT);
    ASSERT_GE(fd, 0);
    // The first take handed the socket over for good, so the allocator holds none there any more.
    EXPECT_EQ(take_test_socket(served.c_str(), TEST_STATUS_PORT), -1);
    ASSERT_EQ(listen(fd, 4), 0);
    // No accept is needed: the kernel completes the connection for a listening socket and queues
    // it.
    EXPECT_EQ(connect_error(served), 0);
    close(fd);
    // The set is sorted and holds 40 different addresses, so its last one is not the one served
    // above.
    std::string released = *seen.rbegin();
    release_test_address(released.c_str(), TEST_STATUS_PORT);
    EXPECT_EQ(bind_error(released), 0);
    // Releasing closes the socket but keeps the record, which is what stops the address from being
    // handed out again.
    EXPECT_EQ(test_address_handed_out(released.c_str()), 1);
    EXPECT_EQ(test_address_handed_out("127.0.0.1"), 0);
}

TEST(TestNet, BlockIsOneSlash24FromDotOne)
{
    char prefix[TEST_ADDRESS_SIZE];
    ASSERT_EQ(reserve_test_block(4, TEST_STATUS_PORT, prefix, sizeof prefix), 0) << test_net_error();
    for (int i = 1; i <= 4; ++i) {
        std::string address = std::string(prefix) + "." + std::to_string(i);
        EXPECT_EQ(connect_error(address), ECONNREFUSED) << address;
        EXPECT_EQ(bind_error(address), EADDRINUSE) << address;
    }
    // Number 5 lies just past the block of four: the allocator keeps no more than it was asked
    // for.
    EXPECT_EQ(bind_error(std::string(prefix) + ".5"), 0);
    // 254 is the largest count, since a block of 255 would end in .255.
    EXPECT_EQ(reserve_test_block(255, TEST_STATUS_PORT, prefix, sizeof prefix), -1);
}

// An address another socket holds: the wait ends, and the reason names
// the address and the process, here this one, with its command line.
TEST(TestNet, TakenExactAddressNamesItsHolder)
{
    std::string address = test_address();
    // Taken from the allocator, the socket now counts as a stranger's to reserve_exact_address. It
    // has to listen as well, because a socket that is just bound is not listed with its process.
    int fd = take_test_socket(address.c_str(), TEST_STATUS_PORT);
    ASSERT_EQ(listen(fd, 4), 0);
    const std::string holder = "pid " + std::to_string(getpid()) + " (" + own_command_line() + ")";
    EXPECT_EQ(reserve_exact_address(address.c_str(), TEST_STATUS_PORT, 50), TEST_ADDRESS_TAKEN);
    EXPECT_EQ(std::string(test_net_error()), address + " port 7000 is taken, held by " + holder);
    // The command, another process, finds it the same way.
    command_result found = run_command("", "-w " + address + " 7000");
    EXPECT_EQ(found.out, holder + "\n");
    EXPECT_EQ(found.status, 0);
    close(fd);
    EXPECT_EQ(run_command("", "-w " + address + " 7000").out, "unknown\n");
    // With the listener closed, the same call gets the address within the same 50 ms, and holds it
    // without listening.
    EXPECT_EQ(reserve_exact_address(address.c_str(), TEST_STATUS_PORT, 50), 0) << test_net_error();
    EXPECT_EQ(connect_error(address), ECONNREFUSED);
}

TEST(TestNet, CommandFollowsTheRangeSetting)
{
    struct {
        const char *setting;
        const char *first, *last; // the second octets allowed
    } ranges[] = {{"", "200", "239"}, {"127.210", "210", "210"}, {"127.240-241", "240", "241"}};
    for (const auto &r : ranges) {
        SCOPED_TRACE(r.setting);
        command_result got = run_command(r.setting, "-n 3");
        EXPECT_EQ(got.status, 0) << got.out;
        int lines = 0;
        // at is the start of a line. The search finds that line's newline and steps past it, so
        // after the last newline at equals the size and the loop ends.
        for (size_t at = 0; at < got.out.size(); at = got.out.find('\n', at) + 1, ++lines) {
            int block = std::atoi(got.out.c_str() + at + 4);
            EXPECT_EQ(got.out.compare(at, 4, "127."), 0) << got.out;
            EXPECT_GE(block, std::atoi(r.first)) << got.out;
            EXPECT_LE(block, std::atoi(r.last)) << got.out;
        }
        EXPECT_EQ(lines, 3);
    }
    // Every process starts its walk elsewhere.
    EXPECT_NE(run_command("", "").out, run_command("", "").out);
    // In turn: a first octet other than 127, an octet above 255, a range that runs backwards, no
    // number, and a range without its end.
    for (const char *bad : {"10.1", "127.256", "127.6-5", "127.x", "127.1-"}) {
        SCOPED_TRACE(bad);
        command_result got = run_command(bad, "");
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, std::string("test-net: OHMSENTRY_TEST_NET=") + bad +
                               ": give 127.A or 127.A-B (second octets, 0 to 255)\n");
    }
    command_result block = run_command("127.220", "-b 4");
    EXPECT_EQ(block.status, 0);
    EXPECT_EQ(block.out.compare(0, 8, "127.220."), 0) << block.out;
    // Two dots make three octets: a prefix A.B.C, not a whole address.
    EXPECT_EQ(std::count(block.out.begin(), block.out.end(), '.'), 2) << block.out;
}

} // namespace
