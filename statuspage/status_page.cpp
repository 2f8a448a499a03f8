// status.cgi: the status page of one UPS.  For a host on the host list it
// asks the monitoring daemon's status service for the report and writes one
// HTML page: model, status and last transfer reason as text, and the six
// gauges as <img> elements pointing at gauge.cgi next to this program.
// Without a host it lists the hosts of hosts.conf as links.
//
// The host comes from the request, so it is checked against the host list
// before any connection is made: the page must not become a way to probe
// arbitrary machines.  The library counts every host as monitored when the
// list cannot be read; the page then serves 127.0.0.1 only and says why.
//
// The configuration directory is the library's build setting; a server may
// point the page elsewhere with the environment variable OHMSENTRY_CONFDIR.
// A CGI's environment is set by the server, never by the client (request
// headers arrive as HTTP_* variables), so that override is the
// administrator's alone.
#include "status_internal.h"
#include "status_queries.h"
#include "status_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef OHMSENTRY_CONFDIR
#define OHMSENTRY_CONFDIR "/etc/ohmsentry"
#endif

namespace {

// The host served when the host list cannot be read.
constexpr const char *LOCAL_HOST = "127.0.0.1";
// The same capacities the library works with: status_host and the path and
// line buffers of the host-list reader.
constexpr size_t HOST_SIZE = 256;
constexpr size_t PATH_SIZE = 256;
constexpr size_t LINE_SIZE = 256;
// gauge.cgi keeps 15 characters of each value.
constexpr size_t GAUGE_VALUE_SIZE = 16;
constexpr size_t TEXT_VALUE_SIZE = 256;

const char page_style[] =
    "body{font-family:sans-serif;background:#f4f1ea;color:#222;margin:2em}"
    "dl{display:grid;grid-template-columns:max-content auto;gap:.3em 1em}"
    "dt{font-weight:bold}dd{margin:0}"
    ".gauges{display:flex;flex-wrap:wrap;gap:1em;margin-top:1.5em}"
    "figure{margin:0;text-align:center}.note{color:#8a1c00}";

// ---- output helpers -------------------------------------------------------

// Text for HTML content and attribute values.  Control characters other
// than tab and newline have no place in a page and are shown as blanks.
void put_html(const char *text)
{
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '&': std::fputs("&amp;", stdout); break;
        case '<': std::fputs("&lt;", stdout); break;
        case '>': std::fputs("&gt;", stdout); break;
        case '"': std::fputs("&quot;", stdout); break;
        case '\'': std::fputs("&#39;", stdout); break;
        default: std::putchar(c < 0x20 && c != '\t' && c != '\n' ? ' ' : c); break;
        }
    }
}

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// Percent-encodes text for a URL, keeping the unreserved characters and, in
// paths, "/".  The result is also safe inside an HTML attribute.
void put_url_encoded(const char *text, bool keep_slash)
{
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (is_unreserved(c) || (keep_slash && c == '/'))
            std::putchar(c);
        else
            std::printf("%%%02X", c);
    }
}

void put_header(const char *status, const char *type)
{
    if (status)
        std::printf("Status: %s\n", status);
    std::printf("Content-type: %s\nPragma: no-cache\n\n", type);
}

void begin_page(const char *status, const char *title, const char *host)
{
    put_header(status, "text/html; charset=utf-8");
    std::printf("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>");
    put_html(title);
    if (host) {
        std::fputs(": ", stdout);
        put_html(host);
    }
    std::printf("</title>\n<style>%s</style>\n</head>\n<body>\n<h1>", page_style);
    put_html(title);
    if (host) {
        std::fputs(": ", stdout);
        put_html(host);
    }
    std::fputs("</h1>\n", stdout);
}

void end_page()
{
    std::fputs("</body>\n</html>\n", stdout);
}

void refuse(const char *status, const char *why)
{
    put_header(status, "text/plain; charset=utf-8");
    std::printf("status.cgi: %s\n", why);
}

// ---- where things are -----------------------------------------------------

const char *config_dir()
{
    const char *dir = std::getenv("OHMSENTRY_CONFDIR");
    return dir && *dir ? dir : OHMSENTRY_CONFDIR;
}

// The host list's path as the library forms it; false when it does not fit.
bool host_list_path(char *path)
{
    int n = std::snprintf(path, PATH_SIZE, "%s/hosts.conf", config_dir());
    return n > 0 && static_cast<size_t>(n) < PATH_SIZE;
}

bool host_list_readable(const char *path)
{
    std::FILE *f = std::fopen(path, "r");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

bool host_is_monitored(const char *host)
{
    const char *dir = std::getenv("OHMSENTRY_CONFDIR");
    return dir && *dir ? check_monitored_host_in(dir, host) == 1 : check_monitored_host(host) == 1;
}

// This program's URL path and that of gauge.cgi beside it, from the
// server's SCRIPT_NAME; relative names when it is missing.
const char *script_name()
{
    const char *name = std::getenv("SCRIPT_NAME");
    return name && *name == '/' ? name : "status.cgi";
}

void put_gauge_base()
{
    const char *self = script_name();
    const char *slash = std::strrchr(self, '/');
    if (slash) {
        char dir[PATH_SIZE];
        size_t len = static_cast<size_t>(slash - self) + 1;
        if (len < sizeof dir) {
            std::memcpy(dir, self, len);
            dir[len] = '\0';
            put_url_encoded(dir, true);
        }
    }
    std::fputs("gauge.cgi", stdout);
}

void put_host_link(const char *host)
{
    std::fputs("<a href=\"", stdout);
    put_url_encoded(script_name(), true);
    std::fputs("?host=", stdout);
    put_url_encoded(host, false);
    std::fputs("\">", stdout);
    put_html(host);
    std::fputs("</a>", stdout);
}

// ---- the request ----------------------------------------------------------

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes a form value of len bytes ("+" and %XX) into out.  False when it
// does not fit or decodes to a NUL byte, which no host name holds.
bool url_decode(const char *text, size_t len, char *out, size_t out_size)
{
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < len && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            c = static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        }
        if (c == '\0' || n + 1 >= out_size)
            return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

enum class host_param { absent, ok, bad };

// The last host= parameter of the query string, decoded.
host_param read_host_param(char *host)
{
    const char *query = std::getenv("QUERY_STRING");
    host_param found = host_param::absent;
    for (const char *p = query ? query : ""; *p;) {
        const char *end = std::strchr(p, '&');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len >= 5 && std::strncmp(p, "host=", 5) == 0)
            found = url_decode(p + 5, len - 5, host, HOST_SIZE) ? host_param::ok : host_param::bad;
        p += len + (end ? 1 : 0);
    }
    if (found == host_param::ok && host[0] == '\0')
        return host_param::absent;
    return found;
}

// ---- the host list page ---------------------------------------------------

// A MONITOR line, read the way the library reads it: the second word is the
// host; what follows is shown as its description.
void list_monitor_line(const char *line)
{
    char host[LINE_SIZE];
    int rest = 0;
    if (std::strncmp(line, "MONITOR", 7) != 0 || std::sscanf(line, "%*s %255s %n", host, &rest) < 1)
        return;
    std::fputs("<li>", stdout);
    put_host_link(host);
    char description[LINE_SIZE];
    std::snprintf(description, sizeof description, "%s", rest > 0 ? line + rest : "");
    description[std::strcspn(description, "\r\n")] = '\0';
    size_t len = std::strlen(description);
    if (len >= 2 && description[0] == '"' && description[len - 1] == '"') {
        description[len - 1] = '\0';
        std::memmove(description, description + 1, len - 1);
    }
    if (description[0]) {
        std::fputs(" — ", stdout);
        put_html(description);
    }
    std::fputs("</li>\n", stdout);
}

void show_host_list(const char *path, bool readable)
{
    begin_page(nullptr, "UPS hosts", nullptr);
    std::fputs("<ul>\n", stdout);
    std::FILE *f = readable ? std::fopen(path, "r") : nullptr;
    if (f) {
        char line[LINE_SIZE];
        while (std::fgets(line, sizeof line, f))
            list_monitor_line(line);
        std::fclose(f);
    } else {
        std::fputs("<li>", stdout);
        put_host_link(LOCAL_HOST);
        std::fputs("</li>\n", stdout);
    }
    std::fputs("</ul>\n", stdout);
    if (!f) {
        std::fputs("<p class=\"note\">The host list ", stdout);
        put_html(path);
        std::fputs(" cannot be read, so only 127.0.0.1 is served.</p>\n", stdout);
    }
    end_page();
}

// ---- the status page ------------------------------------------------------

// A variable of the cached report; false when the report does not give it.
// "N/A" is shown as text but is no reading for a gauge.
bool lookup(const char *host, const char *name, char *value, size_t size, bool na_is_value)
{
    int found = lookup_status_var(host, name, value, size);
    return found == 1 || (na_is_value && found == 0 && std::strcmp(value, "N/A") == 0);
}

void show_text_var(const char *host, const char *label, const char *name)
{
    char value[TEXT_VALUE_SIZE];
    bool found = lookup(host, name, value, sizeof value, true);
    std::printf("<dt>%s</dt><dd>", label);
    put_html(found ? value : "not reported");
    std::fputs("</dd>\n", stdout);
}

struct gauge_spec {
    const char *display;
    const char *title;
    const char *vars[3]; // value, value2, value3; null where none
};

const gauge_spec gauges[] = {
    {"upsload", "Load", {"upsload", nullptr, nullptr}},
    {"battcap", "Battery charge", {"battcap", "mbattchg", nullptr}},
    {"battvolt", "Battery voltage", {"battvolt", "nombattv", nullptr}},
    {"utility", "Line voltage", {"utility", "translo", "transhi"}},
    {"outputv", "Output voltage", {"outputv", nullptr, nullptr}},
    {"runtime", "Runtime", {"runtime", "mintimel", nullptr}},
};

// One gauge image.  gauge.cgi reads its parameters undecoded and keeps 15
// characters of each, so each value is cut to 15 before encoding; the
// report's numbers consist of unreserved characters and pass unchanged.
void show_gauge(const char *host, const gauge_spec &g)
{
    static const char *const params[] = {"value", "value2", "value3"};
    char value[GAUGE_VALUE_SIZE];
    std::fputs("<figure>", stdout);
    if (!lookup(host, g.vars[0], value, sizeof value, false)) {
        std::printf("<p>%s: not reported</p></figure>\n", g.title);
        return;
    }
    std::fputs("<img src=\"", stdout);
    put_gauge_base();
    std::printf("?display=%s", g.display);
    for (int i = 0; i < 3 && g.vars[i]; ++i) {
        if (i > 0 && !lookup(host, g.vars[i], value, sizeof value, false))
            continue;
        std::printf("&amp;%s=", params[i]);
        put_url_encoded(value, false);
    }
    std::printf("\" width=\"150\" height=\"350\" alt=\"%s\"><figcaption>%s</figcaption></figure>\n",
                g.title, g.title);
}

void show_back_link()
{
    std::fputs("<p><a href=\"", stdout);
    put_url_encoded(script_name(), true);
    std::fputs("\">All UPS hosts</a></p>\n", stdout);
}

void show_failure(const char *status, const char *host, const char *what, const char *detail)
{
    begin_page(status, "UPS status", host);
    std::printf("<p class=\"note\">%s", what);
    if (detail && *detail) {
        std::fputs(": ", stdout);
        char text[TEXT_VALUE_SIZE];
        std::snprintf(text, sizeof text, "%s", detail);
        text[std::strcspn(text, "\n")] = '\0';
        put_html(text);
    }
    std::fputs("</p>\n", stdout);
    show_back_link();
    end_page();
}

void show_status(const char *host, bool list_readable, const char *path)
{
    if (!fetch_status(host)) {
        show_failure("503 Service Unavailable", host,
                     "The status service cannot be reached", net_errmsg);
        return;
    }
    if (status_len == 0) {
        show_failure("502 Bad Gateway", host, "The status service sent an empty report", nullptr);
        return;
    }
    if (classify_reply(status_buffer) == -1) {
        show_failure("502 Bad Gateway", host, "The status service refused", status_buffer);
        return;
    }
    begin_page(nullptr, "UPS status", host);
    if (!list_readable) {
        std::fputs("<p class=\"note\">The host list ", stdout);
        put_html(path);
        std::fputs(" cannot be read, so only 127.0.0.1 is served.</p>\n", stdout);
    }
    std::fputs("<dl>\n", stdout);
    show_text_var(host, "Model", "model");
    show_text_var(host, "Status", "status");
    show_text_var(host, "Last transfer", "lastxfer");
    std::fputs("</dl>\n<div class=\"gauges\">\n", stdout);
    for (const gauge_spec &g : gauges)
        show_gauge(host, g);
    std::fputs("</div>\n", stdout);
    show_back_link();
    end_page();
}

} // namespace

int main()
{
    char path[PATH_SIZE];
    bool list_readable = false;
    if (host_list_path(path))
        list_readable = host_list_readable(path);
    else
        std::snprintf(path, sizeof path, "%s", "(its directory's name is too long)");

    char host[HOST_SIZE] = "";
    switch (read_host_param(host)) {
    case host_param::bad:
        refuse("400 Bad Request", "the host parameter is not a host name");
        return 0;
    case host_param::absent:
        show_host_list(path, list_readable);
        return 0;
    case host_param::ok:
        break;
    }
    if (!list_readable && std::strcmp(host, LOCAL_HOST) != 0)
        refuse("403 Forbidden", "the host list cannot be read, so only 127.0.0.1 is served");
    else if (list_readable && !host_is_monitored(host))
        refuse("403 Forbidden", "that host is not on the host list");
    else
        show_status(host, list_readable, path);
    return 0;
}
