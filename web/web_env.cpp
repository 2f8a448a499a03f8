// The web programs' settings from their environment.
#include "web_env.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#ifndef OHMSENTRY_CONFDIR
#define OHMSENTRY_CONFDIR "/etc/ohmsentry"
#endif
// The recorder's own default, from the same build setting.
#ifndef OHMSENTRY_DATABASE
#define OHMSENTRY_DATABASE "/var/lib/ohmsentry/history.db"
#endif

namespace {

constexpr double DEFAULT_TIMEOUT = 5.0;
constexpr double MIN_TIMEOUT = 0.1;
// Past any web server's own limit for a CGI.
constexpr double MAX_TIMEOUT = 300.0;
constexpr int DEFAULT_REFRESH = 30;
constexpr long MAX_REFRESH = 86400;

const char *setting(const char *name)
{
    const char *text = std::getenv(name);
    return text && *text ? text : nullptr;
}

} // namespace

const char *web_config_dir()
{
    const char *dir = setting("OHMSENTRY_CONFDIR");
    return dir ? dir : OHMSENTRY_CONFDIR;
}

double web_timeout_seconds()
{
    const char *text = setting("OHMSENTRY_TIMEOUT");
    if (!text)
        return DEFAULT_TIMEOUT;
    char *end = nullptr;
    double seconds = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0)
        return DEFAULT_TIMEOUT;
    return seconds < MIN_TIMEOUT ? MIN_TIMEOUT : seconds > MAX_TIMEOUT ? MAX_TIMEOUT : seconds;
}

int web_refresh_seconds()
{
    const char *text = setting("OHMSENTRY_REFRESH");
    if (!text)
        return DEFAULT_REFRESH;
    char *end = nullptr;
    errno = 0;
    long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || seconds < 0)
        return DEFAULT_REFRESH;
    return static_cast<int>(seconds > MAX_REFRESH ? MAX_REFRESH : seconds);
}

const char *web_database_path(bool *explicit_setting)
{
    const char *path = setting("OHMSENTRY_DATABASE");
    *explicit_setting = path != nullptr;
    if (path)
        return std::strcmp(path, "off") == 0 ? nullptr : path;
    return access(OHMSENTRY_DATABASE, F_OK) == 0 ? OHMSENTRY_DATABASE : nullptr;
}
