// A scratch directory of a test's own.
#pragma once

#include <string>

// A fresh directory under TMPDIR (or /tmp), mode 0755 (readers of another
// user enter it), removed with everything in it at the end; a test fails
// when it cannot be made or removed.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
