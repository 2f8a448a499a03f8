// The recorder's log: one line per event on standard error, as
// "ohmsentry-recorder: text", or, when standard error is the journal (the
// service manager says so in JOURNAL_STREAM), as "<4>text": the journal
// records the program's name itself and files each line under the
// priority its prefix gives, so `journalctl -p warning` finds the
// failures.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

// Decides, once at start, whether stream is the journal: JOURNAL_STREAM
// ("device:inode") names the file stream is.
void log_choose_format(std::FILE *stream);

// One line of the log at priority (LOG_ERR, LOG_WARNING, LOG_INFO) to
// stream, in the format chosen; at most 1 KiB of it, flushed.
void log_write(std::FILE *stream, int priority, const char *format, va_list args);

// The recorder's own lines, to standard error.
[[gnu::format(printf, 1, 2)]] void log_error(const char *format, ...);
[[gnu::format(printf, 1, 2)]] void log_warning(const char *format, ...);
[[gnu::format(printf, 1, 2)]] void log_info(const char *format, ...);
