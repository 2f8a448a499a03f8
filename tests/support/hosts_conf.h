// hosts.conf for tests: a configuration directory of a test's own, and a
// writer that rewrites the list in place over and over, as an editor that
// saves without a rename does, for the readers to catch mid-write.
#pragma once

#include "temp_dir.h"

#include <atomic>
#include <string>
#include <thread>

// A fresh directory under TMPDIR (or /tmp) holding hosts.conf with text;
// both are removed at the end.
class conf_dir {
public:
    explicit conf_dir(const std::string &text);

    const std::string &path() const { return dir_.path(); }
    std::string list_path() const { return dir_.file("hosts.conf"); }
    // Replaces the list's text and dates it seconds_ago into the past (a
    // negative value dates it into the future).
    void write(const std::string &text, double seconds_ago = 0) const;

private:
    temp_dir dir_;
};

// Rewrites path in place, alternating two versions, until destroyed: each
// time the file is truncated, the version's text is written up to its
// pause point, the writer sleeps briefly, then writes the rest.
class list_rewriter {
public:
    struct version {
        std::string text;
        size_t pause_at; // bytes written before the pause
    };
    list_rewriter(std::string path, version first, version second);
    ~list_rewriter();
    list_rewriter(const list_rewriter &) = delete;
    list_rewriter &operator=(const list_rewriter &) = delete;

    // Whole rewrites finished so far.
    int rewrites() const { return rewrites_.load(); }

private:
    void run();

    std::string path_;
    version versions_[2];
    std::atomic<bool> stop_{false};
    std::atomic<int> rewrites_{0};
    std::thread thread_;
};
