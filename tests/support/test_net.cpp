#include "test_net.h"

#include "status_core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <netinet/in.h>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int DEFAULT_FIRST_BLOCK = 200; // 127.200.0.0
constexpr int DEFAULT_LAST_BLOCK = 239;  // 127.239.255.255
constexpr unsigned long BLOCK_SIZE = 65536;
// Addresses tried for one reservation before the range counts as full: far
// more than any machine's tests hold at once.
constexpr int PROBES_MAX = 4096;
constexpr int HELD_MAX = 1024;
constexpr int EXACT_RETRY_MS = 20;

struct held_socket {
    char address[TEST_ADDRESS_SIZE];
    int port;
    int fd; // -1: a free slot
};

held_socket held[HELD_MAX];
int held_used = 0; // slots ever used; freed ones below it have fd -1

// Room for a holder's whole command line (see describe_owner).
char error_text[2048];

// The walk through the range: each reservation takes the next address
// after start + walked, so nothing is handed out twice.
struct range_walk {
    bool ready = false;
    bool valid = false;
    int first_block = DEFAULT_FIRST_BLOCK; // second octets
    int last_block = DEFAULT_LAST_BLOCK;
    unsigned long size = 0;
    unsigned long start = 0;
    unsigned long walked = 0;
};
range_walk walk;

void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(error_text, sizeof error_text, format, args);
    va_end(args);
}

// "127.A" or "127.A-B", second octets from A to B.
bool parse_range(std::string_view text, int *first, int *last)
{
    if (!text.starts_with("127."))
        return false;
    const char *at = text.data() + 4;
    const char *end = text.data() + text.size();
    auto [after_first, error] = std::from_chars(at, end, *first);
    if (error != std::errc() || after_first == at)
        return false;
    *last = *first;
    if (after_first < end && *after_first == '-') {
        auto [after_last, error_last] = std::from_chars(after_first + 1, end, *last);
        if (error_last != std::errc() || after_last == after_first + 1)
            return false;
        after_first = after_last;
    }
    return after_first == end && *first >= 0 && *first <= *last && *last <= 255;
}

// A start that differs between processes started at once (the pid) and
// between runs of one pid (the time), mixed so that neighbours spread out.
unsigned long pick_start(unsigned long size)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mix = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15u ^
                   (static_cast<uint64_t>(now.tv_sec) * 1000000007u + static_cast<uint64_t>(now.tv_nsec));
    mix ^= mix >> 31;
    mix *= 0xBF58476D1CE4E5B9u;
    mix ^= mix >> 27;
    mix *= 0x94D049BB133111EBu;
    mix ^= mix >> 31;
    return static_cast<unsigned long>(mix % size);
}

bool walk_ready()
{
    const char *setting = std::getenv("OHMSENTRY_TEST_NET");
    if (!walk.ready) {
        walk.ready = true;
        int first = DEFAULT_FIRST_BLOCK, last = DEFAULT_LAST_BLOCK;
        walk.valid = setting == nullptr || *setting == '\0' || parse_range(setting, &first, &last);
        if (walk.valid) {
            walk.first_block = first;
            walk.last_block = last;
            walk.size = static_cast<unsigned long>(last - first + 1) * BLOCK_SIZE;
            walk.start = pick_start(walk.size);
        }
    }
    if (!walk.valid)
        set_error("OHMSENTRY_TEST_NET=%s: give 127.A or 127.A-B (second octets, 0 to 255)", setting);
    return walk.valid;
}

unsigned long current_index()
{
    return (walk.start + walk.walked) % walk.size;
}

void format_index(unsigned long index, char *out, size_t size)
{
    std::snprintf(out, size, "127.%lu.%lu.%lu", static_cast<unsigned long>(walk.first_block) + index / BLOCK_SIZE,
                  (index >> 8) & 255, index & 255);
}

// The next address of the walk that ends neither in .0 nor in .255; false
// once the whole range has been walked.
bool next_address(char *out, size_t size)
{
    while (walk.walked < walk.size) {
        unsigned long index = current_index();
        ++walk.walked;
        unsigned long last_octet = index & 255;
        if (last_octet != 0 && last_octet != 255) {
            format_index(index, out, size);
            return true;
        }
    }
    set_error("every address of 127.%d.0.0 to 127.%d.255.255 has been handed out", walk.first_block,
              walk.last_block);
    return false;
}

bool fill_address(const char *address, int port, sockaddr_storage *addr, socklen_t *len)
{
    *addr = {};
    auto *in4 = reinterpret_cast<sockaddr_in *>(addr);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(addr);
    if (inet_pton(AF_INET, address, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *in4;
        return true;
    }
    if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *in6;
        return true;
    }
    return false;
}

// A socket bound to address:port, or -1 with errno set.  Without
// SO_REUSEADDR: with it, a second socket that sets it too could bind the
// same address as long as neither listens.
int bind_exclusive(const char *address, int port)
{
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (port < 1 || port > 65535 || !fill_address(address, port, &addr, &len)) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    if (addr.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

held_socket *find_held(const char *address, int port)
{
    for (int i = 0; i < held_used; ++i)
        if (held[i].fd >= 0 && held[i].port == port && std::strcmp(held[i].address, address) == 0)
            return &held[i];
    return nullptr;
}

// Keeps fd as the holder of address:port; the address text as kept, or
// nullptr (fd closed) when the table is full.
const char *keep(const char *address, int port, int fd)
{
    held_socket *slot = nullptr;
    for (int i = 0; i < held_used && slot == nullptr; ++i)
        if (held[i].fd < 0)
            slot = &held[i];
    if (slot == nullptr && held_used < HELD_MAX)
        slot = &held[held_used++];
    if (slot == nullptr) {
        close(fd);
        set_error("more than %d addresses held at once", HELD_MAX);
        return nullptr;
    }
    std::snprintf(slot->address, sizeof slot->address, "%s", address);
    slot->port = port;
    slot->fd = fd;
    return slot->address;
}

void say_taken(const char *address, int port)
{
    char holder[TEST_HOLDER_SIZE];
    describe_address_holder(address, port, holder, sizeof holder);
    set_error("%s port %d is taken, held by %s", address, port, holder);
}

// ---- who holds an address ------------------------------------------------

// address:port as the kernel writes a local address in /proc/net/tcp and
// tcp6: the address's 32-bit words as the machine reads them, in hex.
void kernel_form(const void *bytes, size_t size, int port, char *out, size_t out_size)
{
    uint32_t words[4] = {};
    std::memcpy(words, bytes, size);
    size_t used = 0;
    for (size_t i = 0; i < size / 4; ++i)
        used += static_cast<size_t>(std::snprintf(out + used, out_size - used, "%08X", words[i]));
    std::snprintf(out + used, out_size - used, ":%04X", static_cast<unsigned>(port));
}

// The forms a socket that holds address:port may have in one table: the
// address itself, and the wildcard address; for IPv4 in tcp6 also the
// IPv4-mapped form.  Returns how many.
int holder_forms(const char *address, int port, bool in_tcp6, char forms[3][48])
{
    in_addr v4{};
    in6_addr v6{};
    int count = 0;
    if (inet_pton(AF_INET, address, &v4) == 1) {
        if (!in_tcp6) {
            kernel_form(&v4, 4, port, forms[count++], 48);
            in_addr any{};
            kernel_form(&any, 4, port, forms[count++], 48);
            return count;
        }
        unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        std::memcpy(mapped + 12, &v4, 4);
        kernel_form(mapped, 16, port, forms[count++], 48);
    } else if (inet_pton(AF_INET6, address, &v6) == 1) {
        if (!in_tcp6)
            return 0;
        kernel_form(&v6, 16, port, forms[count++], 48);
    } else {
        return 0;
    }
    in6_addr any6{};
    kernel_form(&any6, 16, port, forms[count++], 48);
    return count;
}

// The inode of a socket in table (/proc/net/tcp or tcp6) whose local
// address is one of forms; a listening one before any other.  0: none.
unsigned long find_socket_inode(const char *table, char forms[3][48], int count)
{
    FILE *file = std::fopen(table, "r");
    if (file == nullptr)
        return 0;
    unsigned long found = 0;
    bool found_listening = false;
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr && !found_listening) {
        char local[64];
        unsigned state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*d: %63s %*s %x %*s %*s %*s %*d %*d %lu", local, &state, &inode) != 3 ||
            inode == 0)
            continue;
        for (int i = 0; i < count; ++i) {
            if (strcasecmp(local, forms[i]) != 0)
                continue;
            found = inode;
            found_listening = state == 0x0A;
        }
    }
    std::fclose(file);
    return found;
}

bool process_has_socket(long pid, const char *link)
{
    char path[32]; // "/proc/" + a pid + "/fd"
    std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
    DIR *dir = opendir(path);
    if (dir == nullptr)
        return false;
    bool has = false;
    while (const dirent *entry = readdir(dir)) {
        char target[64];
        ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (std::strcmp(target, link) == 0) {
            has = true;
            break;
        }
    }
    closedir(dir);
    return has;
}

// The command line of pid, its arguments joined by blanks and cut to size.
void command_line(long pid, char *out, size_t size)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    size_t n = 0;
    if (FILE *file = std::fopen(path, "r")) {
        n = std::fread(out, 1, size - 1, file);
        std::fclose(file);
    }
    for (size_t i = 0; i < n; ++i)
        if (out[i] == '\0')
            out[i] = ' ';
    while (n > 0 && out[n - 1] == ' ')
        --n;
    out[n] = '\0';
}

// "pid N (command line)" of the process with the socket inode open.
bool describe_owner(unsigned long inode, char *out, size_t size)
{
    char link[64];
    std::snprintf(link, sizeof link, "socket:[%lu]", inode);
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    bool found = false;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || !process_has_socket(pid, link))
            continue;
        char command[TEST_COMMAND_LINE_SIZE];
        command_line(pid, command, sizeof command);
        std::snprintf(out, size, "pid %ld (%s)", pid, command);
        found = true;
        break;
    }
    closedir(proc);
    return found;
}

// Binds PREFIX.1 to PREFIX.count from the walk's index first on; how many
// it holds when one fails (those it released again), or count.  *hard is
// set when the failure is another than a taken address.
int bind_block(unsigned long first, int count, int port, bool *hard)
{
    char address[TEST_ADDRESS_SIZE];
    int bound = 0;
    for (; bound < count; ++bound) {
        format_index(first + static_cast<unsigned long>(bound), address, sizeof address);
        int fd = bind_exclusive(address, port);
        if (fd < 0 && errno != EADDRINUSE) {
            set_error("cannot bind %s port %d: %s", address, port, std::strerror(errno));
            *hard = true;
        }
        if (fd < 0)
            break;
        if (keep(address, port, fd) == nullptr) {
            *hard = true;
            break;
        }
    }
    if (bound == count)
        return count;
    for (int i = 0; i < bound; ++i) {
        format_index(first + static_cast<unsigned long>(i), address, sizeof address);
        release_test_address(address, port);
    }
    return bound;
}

} // namespace

const char *test_net_error()
{
    return error_text;
}

const char *reserve_test_address(int port)
{
    if (!walk_ready())
        return nullptr;
    char address[TEST_ADDRESS_SIZE];
    char first_taken[TEST_ADDRESS_SIZE] = "";
    for (int probe = 0; probe < PROBES_MAX; ++probe) {
        if (!next_address(address, sizeof address))
            return nullptr;
        int fd = bind_exclusive(address, port);
        if (fd >= 0)
            return keep(address, port, fd);
        if (errno != EADDRINUSE) {
            set_error("cannot bind %s port %d: %s", address, port, std::strerror(errno));
            return nullptr;
        }
        if (first_taken[0] == '\0')
            std::snprintf(first_taken, sizeof first_taken, "%s", address);
    }
    // Every address tried was taken: most likely a wildcard listener on
    // the port, which the first one's holder names.
    char holder[TEST_HOLDER_SIZE];
    describe_address_holder(first_taken, port, holder, sizeof holder);
    set_error("no free address in %d tries; the first, %s port %d, is held by %s", PROBES_MAX, first_taken, port,
              holder);
    return nullptr;
}

int reserve_test_block(int count, int port, char *prefix, size_t size)
{
    if (count < 1 || count > 254) {
        set_error("a block holds 1 to 254 addresses, not %d", count);
        return -1;
    }
    if (!walk_ready())
        return -1;
    for (int probe = 0; probe < PROBES_MAX; ++probe) {
        // On to the next PREFIX.1 of the walk; its /24 lies in the range.
        while (walk.walked < walk.size && (current_index() & 255) != 1)
            ++walk.walked;
        if (walk.walked + static_cast<unsigned long>(count) > walk.size)
            break;
        unsigned long first = current_index();
        walk.walked += static_cast<unsigned long>(count);
        bool hard = false;
        if (bind_block(first, count, port, &hard) == count) {
            char address[TEST_ADDRESS_SIZE];
            format_index(first, address, sizeof address);
            *std::strrchr(address, '.') = '\0';
            std::snprintf(prefix, size, "%s", address);
            return 0;
        }
        if (hard)
            return -1;
    }
    set_error("no free block of %d addresses in 127.%d.0.0 to 127.%d.255.255", count, walk.first_block,
              walk.last_block);
    return -1;
}

int reserve_exact_address(const char *address, int port, int wait_ms)
{
    long long until = status_clock_ms() + wait_ms;
    for (;;) {
        int fd = bind_exclusive(address, port);
        if (fd >= 0)
            return keep(address, port, fd) != nullptr ? 0 : -1;
        if (errno != EADDRINUSE) {
            set_error("cannot bind %s port %d: %s", address, port, std::strerror(errno));
            return -1;
        }
        if (status_clock_ms() >= until) {
            say_taken(address, port);
            return TEST_ADDRESS_TAKEN;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(EXACT_RETRY_MS));
    }
}

int take_test_socket(const char *address, int port)
{
    held_socket *slot = find_held(address, port);
    if (slot == nullptr)
        return -1;
    int fd = slot->fd;
    slot->fd = -1;
    return fd;
}

void release_test_address(const char *address, int port)
{
    int fd = take_test_socket(address, port);
    if (fd >= 0)
        close(fd);
}

int test_address_handed_out(const char *address)
{
    in_addr v4{};
    if (!walk.ready || !walk.valid || inet_pton(AF_INET, address, &v4) != 1)
        return 0;
    uint32_t value = ntohl(v4.s_addr);
    unsigned long block = (value >> 16) & 255;
    if ((value >> 24) != 127 || block < static_cast<unsigned long>(walk.first_block) ||
        block > static_cast<unsigned long>(walk.last_block))
        return 0;
    unsigned long index = (block - static_cast<unsigned long>(walk.first_block)) * BLOCK_SIZE + (value & 0xFFFF);
    return (index + walk.size - walk.start) % walk.size < walk.walked ? 1 : 0;
}

int test_server_socket(const char *address, int port)
{
    int fd = take_test_socket(address, port);
    if (fd >= 0)
        return fd;
    if (test_address_handed_out(address)) {
        set_error("%s was handed out before and is held no more: take a fresh address", address);
        return -1;
    }
    if (reserve_exact_address(address, port, TEST_EXACT_WAIT_MS) != 0)
        return -1;
    return take_test_socket(address, port);
}

void describe_address_holder(const char *address, int port, char *out, size_t size)
{
    std::snprintf(out, size, "unknown");
    const char *tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    for (const char *table : tables) {
        char forms[3][48];
        int count = holder_forms(address, port, table == tables[1], forms);
        unsigned long inode = find_socket_inode(table, forms, count);
        if (inode != 0 && describe_owner(inode, out, size))
            return;
    }
}

namespace {

[[noreturn]] void end_without_addresses()
{
    std::fprintf(stderr, "test addresses: %s\n", test_net_error());
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

std::string test_address(int port)
{
    const char *address = reserve_test_address(port);
    if (address == nullptr)
        end_without_addresses();
    return address;
}

std::string test_block(int count)
{
    char prefix[TEST_ADDRESS_SIZE];
    if (reserve_test_block(count, TEST_STATUS_PORT, prefix, sizeof prefix) != 0)
        end_without_addresses();
    return prefix;
}
