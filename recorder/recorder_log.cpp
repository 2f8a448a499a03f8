/*
 * Formats each message into a bounded buffer and writes it as one line, its prefix picked by a
 * flag that stays at the plain form until log_choose_format matches the stream to the journal.
 */
#include "recorder_log.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *PROGRAM = "ohmsentry-recorder";

// Set once at start, before the notification runner's thread, then read only.
bool to_journal = false;

// An inherited JOURNAL_STREAM may outlive a redirection, so the descriptor's own device and inode
// must match it.
bool names_file(const char *stream_id, int fd)
{
    unsigned long long device = 0, inode = 0;
    char end = '\0';
    // The %c catches trailing text: "8:1234" converts two fields and passes, "8:1234x" three and
    // is refused.
    if (std::sscanf(stream_id, "%llu:%llu%c", &device, &inode, &end) != 2)
        return false;
    struct stat st{};
    return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

} // namespace

void log_choose_format(std::FILE *stream)
{
    const char *id = std::getenv("JOURNAL_STREAM");
    to_journal = id != nullptr && names_file(id, fileno(stream));
}

void log_write(std::FILE *stream, int priority, const char *format, va_list args)
{
    char line[1024];
    // Cuts at 1023 bytes; the newline is added afterwards, so a cut line still ends properly.
    std::vsnprintf(line, sizeof line, format, args);
    if (to_journal)
        std::fprintf(stream, "<%d>%s\n", priority, line);
    else
        std::fprintf(stream, "%s: %s\n", PROGRAM, line);
    std::fflush(stream);
}

// Expands to several statements and needs the caller's last named parameter to be called format.
#define LOG_AT(priority)                                                                                   \
    va_list args;                                                                                          \
    va_start(args, format);                                                                                \
    log_write(stderr, priority, format, args);                                                             \
    va_end(args)

void log_error(const char *format, ...)
{
    LOG_AT(LOG_ERR);
}

void log_warning(const char *format, ...)
{
    LOG_AT(LOG_WARNING);
}

void log_info(const char *format, ...)
{
    LOG_AT(LOG_INFO);
}
