// The fleet fetch against one host: the reports of 64 healthy simulated
// daemons in one status_fetch_fleet call, and one daemon's report, each in
// the same process.  Runs alternate (fleet, one, fleet, one, ...) so drift
// of a shared machine falls on both alike; the medians and their ratio are
// printed.
//
// The simulated daemons are one server thread answering on port 7000 of
// 64 addresses from the tests' address allocator, with a 31-line report
// sent one record a line, as the daemon does; so it runs beside the demo
// and the test suite.
//   build/bench/fleet_bench [RUNS]
#include "status_core.h"
#include "test_net.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int HOSTS = 64;

std::string report_records()
{
    std::string out;
    for (int i = 0; i < 31; ++i) {
        char line[64];
        int n = std::snprintf(line, sizeof line, "KEY%-6d : value %d of the report\n", i, i);
        out += static_cast<char>(0);
        out += static_cast<char>(n);
        out.append(line, static_cast<size_t>(n));
    }
    out.append(2, '\0');
    return out;
}

// One thread, one poll loop: reads each client's request record, answers
// with the whole report at once, and closes once the client has.
class daemons {
public:
    daemons()
    {
        reply_ = report_records();
        for (int i = 0; i < HOSTS; ++i) {
            const char *host = reserve_test_address(TEST_STATUS_PORT);
            if (host == nullptr) {
                std::fprintf(stderr, "fleet_bench: %s\n", test_net_error());
                std::exit(1);
            }
            int fd = take_test_socket(host, TEST_STATUS_PORT);
            if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0 || listen(fd, 128) != 0) {
                std::perror(host);
                std::exit(1);
            }
            addresses_.push_back(host);
            listeners_.push_back(fd);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~daemons()
    {
        stop_ = true;
        thread_.join();
        for (int fd : listeners_)
            close(fd);
    }
    const char *address(int i) const { return addresses_[static_cast<size_t>(i)].c_str(); }

private:
    struct client {
        int fd;
        size_t got; // request bytes read
        bool answered;
    };

    void serve()
    {
        std::vector<client> clients;
        std::vector<pollfd> fds;
        while (!stop_) {
            fds.clear();
            for (int fd : listeners_)
                fds.push_back({fd, POLLIN, 0});
            for (const client &c : clients)
                fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < listeners_.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                int fd;
                while ((fd = accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
                    clients.push_back({fd, 0, false});
            }
            size_t first = listeners_.size();
            for (size_t k = 0; k + first < fds.size(); ++k)
                if (fds[k + first].revents)
                    handle(clients[k]);
            clients.erase(std::remove_if(clients.begin(), clients.end(),
                                         [](const client &c) { return c.fd < 0; }),
                          clients.end());
        }
        for (const client &c : clients)
            close(c.fd);
    }

    void handle(client &c)
    {
        char buf[512];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0) {
            close(c.fd);
            c.fd = -1;
            return;
        }
        c.got += static_cast<size_t>(n);
        // "status" as a record is 8 bytes; the end record that follows the
        // reply is read and dropped.
        if (!c.answered && c.got >= 8) {
            c.answered = true;
            if (write(c.fd, reply_.data(), reply_.size()) < 0) {
                close(c.fd);
                c.fd = -1;
            }
        }
    }

    std::string reply_;
    std::vector<std::string> addresses_;
    std::vector<int> listeners_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double fetch_fleet(const daemons &servers, std::vector<status_report> &reports, int count)
{
    for (int i = 0; i < count; ++i)
        status_report_init(&reports[static_cast<size_t>(i)], servers.address(i));
    long long start = status_clock_us();
    int ok = status_fetch_fleet(reports.data(), count, "status", status_deadline_in(5));
    double us = static_cast<double>(status_clock_us() - start);
    if (ok != count) {
        std::fprintf(stderr, "fleet_bench: %d of %d fetches failed: %s\n", count - ok, count,
                     reports[0].error);
        std::exit(1);
    }
    return us;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 300;
    if (runs < 1)
        runs = 1;
    daemons servers;
    std::vector<status_report> reports(HOSTS);
    for (int i = 0; i < 20; ++i) { // warm-up
        fetch_fleet(servers, reports, HOSTS);
        fetch_fleet(servers, reports, 1);
    }
    std::vector<double> fleet, one;
    for (int i = 0; i < runs; ++i) {
        fleet.push_back(fetch_fleet(servers, reports, HOSTS));
        one.push_back(fetch_fleet(servers, reports, 1));
    }
    double a = median(fleet);
    double b = median(one);
    std::printf("fleet fetch, %d runs interleaved\n", runs);
    std::printf("  %d hosts: median %.0f us (%.1f us a host)\n", HOSTS, a, a / HOSTS);
    std::printf("  1 host:   median %.0f us\n", b);
    std::printf("  ratio:    %.1fx for %dx the hosts\n", a / b, HOSTS);
    return 0;
}
