#include "web_response.h"

#include <cstdarg>

namespace {

std::FILE *out_stream = nullptr;

} // namespace

// The pages draw nothing from elsewhere and run no script: images come
// from gauge.cgi beside the page, the style sheet is inline in the page.
// Forms and frames are refused too, so an injected element could neither
// send data anywhere nor put the page inside another site.
const char WEB_CONTENT_SECURITY_POLICY[] =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

std::FILE *web_out()
{
    return out_stream ? out_stream : stdout;
}

void web_set_out(std::FILE *stream)
{
    out_stream = stream;
}

void web_write(const char *text)
{
    std::fputs(text, web_out());
}

void web_write_n(const char *text, size_t len)
{
    std::fwrite(text, 1, len, web_out());
}

void web_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(web_out(), format, args);
    va_end(args);
}

void web_headers(const char *status, const char *content_type, int refresh_seconds)
{
    if (status)
        web_printf("Status: %s\n", status);
    web_printf("Content-type: %s\n", content_type);
    // A header, not <meta http-equiv>: the same reload without a delayed
    // redirect in the document, which assistive software may announce.
    if (refresh_seconds > 0)
        web_printf("Refresh: %d\n", refresh_seconds);
    web_write("X-Content-Type-Options: nosniff\n");
    web_printf("Content-Security-Policy: %s\n", WEB_CONTENT_SECURITY_POLICY);
    web_write("Referrer-Policy: same-origin\n");
    web_write("Cache-Control: no-store\nPragma: no-cache\n\n");
}
