/*
 * Writes hosts.conf for tests, either once with a chosen age or over and over from a background
 * thread. Both ways truncate the file in place, so a reader can meet it empty or half written. The
 * thread runs from construction until the destructor sets the stop flag and joins it.
 */
#include "hosts_conf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

namespace {

void write_all(int fd, const char *bytes, size_t len)
{
    // write may take fewer bytes than asked, so the rest is sent until none is left or a call
    // fails.
    while (len > 0) {
        ssize_t put = ::write(fd, bytes, len);
        if (put <= 0)
            return;
        bytes += put;
        len -= static_cast<size_t>(put);
    }
}

} // namespace

conf_dir::conf_dir(const std::string &text)
{
    write(text);
}

void conf_dir::write(const std::string &text, double seconds_ago) const
{
    int fd = open(list_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << list_path();
    write_all(fd, text.data(), text.size());
    close(fd);
    if (seconds_ago == 0)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec -
                   std::llround(seconds_ago * 1e9);
    timespec times[2];
    times[0] = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, list_path().c_str(), times, 0), 0);
}

// thread_ is the last member declared, so the paths, versions and flags that run() uses exist
// before it starts.
list_rewriter::list_rewriter(std::string path, version first, version second)
    : path_(std::move(path)), versions_{std::move(first), std::move(second)}, thread_([this] { run(); })
{
}

list_rewriter::~list_rewriter()
{
    stop_ = true;
    thread_.join();
}

void list_rewriter::run()
{
    // A short pause mid-write, long enough for readers to meet the torn
    // text, short enough that most readings see a whole version.
    const timespec pause{0, 300 * 1000};
    for (int i = 0; !stop_; ++i) {
        const version &v = versions_[i % 2];
        // With no O_CREAT, the list must already exist, or the thread ends with no rewrite
        // counted.
        int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return;
        write_all(fd, v.text.data(), v.pause_at);
        nanosleep(&pause, nullptr);
        write_all(fd, v.text.data() + v.pause_at, v.text.size() - v.pause_at);
        close(fd);
        ++rewrites_;
        nanosleep(&pause, nullptr);
    }
}
