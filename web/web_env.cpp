// The web programs' settings from their environment.
#include "web_env.h"

#include "ohmsentry_config.h"
#include "plain_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr double DEFAULT_TIMEOUT = 5.0;
constexpr double MIN_TIMEOUT = 0.1;
// Past any web server's own limit for a CGI.
constexpr double MAX_TIMEOUT = 300.0;
constexpr int DEFAULT_REFRESH = 30;
constexpr double MAX_REFRESH = 86400;
// As much of a refused value as the warning echoes, escaped.
constexpr size_t ECHO_SIZE = 128;

const char *setting(const char *name)
{
    const char *text = std::getenv(name);
    return text && *text ? text : nullptr;
}

// One line on standard error for a value that is not taken, the first time
// only: a page reads its settings more than once, and the environment of a
// CGI does not change while it runs.
void refuse_setting(bool &warned, const char *name, const char *text, const char *wanted,
                    double fallback)
{
    if (warned)
        return;
    warned = true;
    char shown[ECHO_SIZE];
    escape_controls(text, std::strlen(text), shown, sizeof shown);
    std::fprintf(stderr, "%s: %s '%s' is not %s; using %g\n", program_invocation_short_name, name,
                 shown, wanted, fallback);
}

} // namespace

const char *web_config_dir()
{
    const char *dir = setting("OHMSENTRY_CONFDIR");
    return dir ? dir : OHMSENTRY_CONFIG_DIR;
}

double web_timeout_seconds()
{
    static bool warned = false;
    const char *text = setting("OHMSENTRY_TIMEOUT");
    if (!text)
        return DEFAULT_TIMEOUT;
    double seconds = 0;
    if (!parse_plain_decimal(text, &seconds) || seconds <= 0) {
        refuse_setting(warned, "OHMSENTRY_TIMEOUT", text, "a plain decimal number of seconds above 0",
                       DEFAULT_TIMEOUT);
        return DEFAULT_TIMEOUT;
    }
    return seconds < MIN_TIMEOUT ? MIN_TIMEOUT : seconds > MAX_TIMEOUT ? MAX_TIMEOUT : seconds;
}

int web_refresh_seconds()
{
    static bool warned = false;
    const char *text = setting("OHMSENTRY_REFRESH");
    if (!text)
        return DEFAULT_REFRESH;
    double seconds = 0;
    if (std::strchr(text, '.') != nullptr || !parse_plain_decimal(text, &seconds)) {
        refuse_setting(warned, "OHMSENTRY_REFRESH", text, "a whole number of seconds", DEFAULT_REFRESH);
        return DEFAULT_REFRESH;
    }
    return static_cast<int>(seconds > MAX_REFRESH ? MAX_REFRESH : seconds);
}

const char *web_database_path(bool *explicit_setting)
{
    const char *path = setting("OHMSENTRY_DATABASE");
    *explicit_setting = path != nullptr;
    if (path)
        return std::strcmp(path, "off") == 0 ? nullptr : path;
    // The recorder's own default, from the same build setting.
    return access(OHMSENTRY_DATABASE_PATH, F_OK) == 0 ? OHMSENTRY_DATABASE_PATH : nullptr;
}
