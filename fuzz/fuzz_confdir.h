// A scratch configuration directory for the targets that read hosts.conf:
// made once per process, removed at exit, hosts.conf rewritten per input.
// Their input is one byte that steers the target, then the file.
#pragma once

#include "fuzz_input.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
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

// The input after its steering byte, written as hosts.conf, into file;
// false for an input without that byte, which is no case to run.
inline bool fuzz_take_conf(const uint8_t *data, size_t size, std::string_view &file)
{
    if (size < 1)
        return false;
    fuzz_write_conf(data + 1, size - 1);
    file = std::string_view(reinterpret_cast<const char *>(data + 1), size - 1);
    return true;
}

// Every target that includes this header reads hosts.conf, so the
// directory is made as libFuzzer starts.  A target is one source file, so
// this is the one definition in its program.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_make_confdir();
    return 0;
}
