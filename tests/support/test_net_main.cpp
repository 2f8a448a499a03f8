// test-net: the test address allocator for shell tests and scripts.
//   test-net [-n COUNT] [-p PORT]   COUNT fresh addresses free on PORT, one a line
//                                   (default 1 and 7000)
//   test-net -b COUNT [-p PORT]     a prefix A.B.C whose A.B.C.1 to A.B.C.COUNT
//                                   are free on PORT
//   test-net -w ADDRESS PORT        what holds ADDRESS:PORT ("pid N (command)",
//                                   or "unknown")
// The addresses are released as the command exits, for the server the
// caller starts next: see release_test_address in test_net.h for why that
// short window is accepted.  Exit status 0, 1 when no address could be had
// (the reason on standard error), 64 for a usage error.
#include "test_net.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr int USAGE = 64;

int usage(const char *why)
{
    std::fprintf(stderr, "test-net: %s\nusage: test-net [-n COUNT] [-p PORT] | -b COUNT [-p PORT] | -w ADDRESS PORT\n",
                 why);
    return USAGE;
}

bool number(const char *text, int low, int high, int *out)
{
    std::string_view v(text);
    auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), *out);
    return error == std::errc() && end == v.data() + v.size() && *out >= low && *out <= high;
}

int print_addresses(int count, int port)
{
    for (int i = 0; i < count; ++i) {
        const char *address = reserve_test_address(port);
        if (address == nullptr) {
            std::fprintf(stderr, "test-net: %s\n", test_net_error());
            return 1;
        }
        std::printf("%s\n", address);
    }
    return 0;
}

int print_block(int count, int port)
{
    char prefix[TEST_ADDRESS_SIZE];
    if (reserve_test_block(count, port, prefix, sizeof prefix) != 0) {
        std::fprintf(stderr, "test-net: %s\n", test_net_error());
        return 1;
    }
    std::printf("%s\n", prefix);
    return 0;
}

int print_holder(const char *address, const char *port_text)
{
    int port = 0;
    if (!number(port_text, 1, 65535, &port))
        return usage("-w needs an address and a port from 1 to 65535");
    char holder[TEST_HOLDER_SIZE];
    describe_address_holder(address, port, holder, sizeof holder);
    std::printf("%s\n", holder);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int count = 1;
    int block = 0;
    int port = TEST_STATUS_PORT;
    for (int i = 1; i < argc; ++i) {
        const char *option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(option, "-w") == 0)
            return i + 2 < argc ? print_holder(argv[i + 1], argv[i + 2]) : usage("-w needs an address and a port");
        bool known = std::strcmp(option, "-n") == 0 || std::strcmp(option, "-b") == 0 ||
                     std::strcmp(option, "-p") == 0;
        if (!known)
            return usage("unknown option");
        bool good = value != nullptr &&
                    (option[1] == 'n'   ? number(value, 1, 1024, &count)
                     : option[1] == 'b' ? number(value, 1, 254, &block)
                                        : number(value, 1, 65535, &port));
        if (!good)
            return usage("-n takes 1 to 1024, -b 1 to 254, -p 1 to 65535");
        ++i;
    }
    return block > 0 ? print_block(block, port) : print_addresses(count, port);
}
