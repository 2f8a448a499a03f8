#include "scrape_deadline.h"

#include "plain_text.h"

#include <cstdio>
#include <cstring>

namespace {

// The form Prometheus writes, digits with an optional fraction ("10",
// "9.5"): the programs' one rule for a plain decimal number (no signs,
// blanks, exponents, hexadecimal or "inf"), and digits on both sides of
// the point.
bool read_header_seconds(const char *text, double *seconds)
{
    size_t len = std::strlen(text);
    return len > 0 && text[0] != '.' && text[len - 1] != '.' && parse_plain_decimal(text, seconds) == 1;
}

} // namespace

double scrape_deadline_seconds(double configured, const char *header, char *why, size_t why_size)
{
    if (why_size > 0)
        why[0] = '\0';
    if (!header)
        return configured;
    double limit = 0;
    if (!read_header_seconds(header, &limit)) {
        std::snprintf(why, why_size,
                      "X-Prometheus-Scrape-Timeout-Seconds is not a plain decimal number; ignored");
        return configured;
    }
    double left = limit - SCRAPE_MARGIN_S;
    if (left <= 0) {
        // Only digits and a point, so safe to repeat in a log.
        std::snprintf(why, why_size,
                      "X-Prometheus-Scrape-Timeout-Seconds %.20s leaves no time after %.1f s for the "
                      "server; ignored",
                      header, SCRAPE_MARGIN_S);
        return configured;
    }
    return left < configured ? left : configured;
}
