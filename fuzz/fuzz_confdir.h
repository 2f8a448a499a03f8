// A scratch configuration directory for the targets that read hosts.conf:
// made once per process, removed at exit, hosts.conf rewritten per input.
#pragma once

#include "fuzz_input.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline char fuzz_confdir[] = "/tmp/ohmsentry-fuzz-XXXXXX";
inline std::string fuzz_conf_path;

inline void fuzz_remove_confdir()
{
    unlink(fuzz_conf_path.c_str());
    rmdir(fuzz_confdir);
}

inline void fuzz_make_confdir()
{
    check(mkdtemp(fuzz_confdir) != nullptr, "cannot create a configuration directory");
    fuzz_conf_path = std::string(fuzz_confdir) + "/hosts.conf";
    atexit(fuzz_remove_confdir);
}

// hosts.conf holds the input, dated an hour back: the strict reader trusts
// a last line without its newline only in a file that has settled, and
// the lenient reader does not look at the dates.
inline void fuzz_write_conf(const uint8_t *data, size_t size)
{
    int fd = open(fuzz_conf_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "cannot write hosts.conf");
    check(write(fd, data, size) == static_cast<ssize_t>(size), "cannot write hosts.conf");
    timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    check(futimens(fd, times) == 0 && close(fd) == 0, "cannot write hosts.conf");
}
