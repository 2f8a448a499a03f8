/*
 * Makes a uniquely named directory on construction and deletes its tree on destruction, reporting
 * failures to gtest.
 */
#include "temp_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    // A nonzero result ends the walk and becomes nftw's own.
    return std::remove(path);
}

} // namespace

temp_dir::temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/ohmsentry-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        return;
    }
    // mkdtemp creates it with mode 0700.
    chmod(pattern.c_str(), 0755);
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    // Still empty when mkdtemp failed.
    if (path_.empty())
        return;
    // A test may have taken rights away from its own directory.
    chmod(path_.c_str(), 0755);
    // Contents come before their directory, which must be empty to go; symbolic links are removed,
    // not followed.
    if (nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        ADD_FAILURE() << "cannot remove " << path_ << ": " << std::strerror(errno);
}
