#include "web_response.h"

#include <cstdarg>

// The pages draw nothing from elsewhere and run no script: images come
// from gauge.cgi beside the page, the style sheet and the icon (a data:
// URL) are inline in the page.
// Forms and frames are refused too, so an injected element could neither
// send data anywhere nor put the page inside another site.
const char WEB_CONTENT_SECURITY_POLICY[] =
    "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

void web_write(std::FILE *out, const char *text)
{
    std::fputs(text, out);
}

void web_write_n(std::FILE *out, const char *text, size_t len)
{
    std::fwrite(text, 1, len, out);
}

void web_printf(std::FILE *out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
}

void web_headers(std::FILE *out, const char *status, const char *content_type, int refresh_seconds)
{
    if (status)
        web_printf(out, "Status: %s\n", status);
    web_printf(out, "Content-type: %s\n", content_type);
    // A header, not <meta http-equiv>: the same reload without a delayed
    // redirect in the document, which assistive software may announce.
    if (refresh_seconds > 0)
        web_printf(out, "Refresh: %d\n", refresh_seconds);
    web_write(out, "X-Content-Type-Options: nosniff\n");
    web_printf(out, "Content-Security-Policy: %s\n", WEB_CONTENT_SECURITY_POLICY);
    web_write(out, "Referrer-Policy: same-origin\n");
    web_write(out, "Cache-Control: no-store\nPragma: no-cache\n\n");
}
