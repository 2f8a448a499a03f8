#include "web_response.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstring>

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

namespace {

// The whole part and the fraction of value (>= 0, below 1e12) times scale,
// rounded as printf rounds the exact binary value: to nearest, a tie to
// even.  fma gives the sign of value * scale - c exactly, so neither
// rounding the product nor the decimal look of the value can mislead it.
unsigned long long scaled_round(double value, double scale)
{
    auto n = static_cast<unsigned long long>(value * scale);
    auto d = static_cast<double>(n);
    if (std::fma(value, scale, -d) < 0) // the product rounded up to n
        d = static_cast<double>(--n);
    else if (std::fma(value, scale, -(d + 1)) >= 0)
        d = static_cast<double>(++n);
    double beyond_half = std::fma(value, scale, -(d + 0.5));
    return beyond_half > 0 || (beyond_half == 0 && n % 2 == 1) ? n + 1 : n;
}

} // namespace

size_t format_fixed(char *out, size_t size, double value, int decimals)
{
    if (size == 0)
        return 0;
    constexpr unsigned long long SCALES[] = {1, 10, 100};
    if (decimals < 0 || decimals > 2 || !std::isfinite(value) || std::fabs(value) >= 1e12) {
        int n = std::snprintf(out, size, "%.*f", decimals, value);
        return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
    }
    unsigned long long scale = SCALES[decimals];
    unsigned long long n = scaled_round(std::fabs(value), static_cast<double>(scale));
    char text[32]; // sign, 12 digits, point, 2 decimals
    char *at = text;
    if (std::signbit(value))
        *at++ = '-';
    at = std::to_chars(at, text + sizeof text, n / scale).ptr;
    if (decimals > 0) {
        unsigned long long fraction = n % scale;
        *at++ = '.';
        for (unsigned long long digit = scale / 10; digit > 0; digit /= 10) {
            *at++ = static_cast<char>('0' + fraction / digit);
            fraction %= digit;
        }
    }
    size_t len = std::min(static_cast<size_t>(at - text), size - 1);
    std::memcpy(out, text, len);
    out[len] = '\0';
    return len;
}

void web_write_fixed(std::FILE *out, double value, int decimals)
{
    char text[64];
    size_t len = format_fixed(text, sizeof text, value, decimals);
    web_write_n(out, text, len);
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
