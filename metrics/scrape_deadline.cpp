#include "scrape_deadline.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Digits, optionally a point and more digits: the form Prometheus writes,
// and nothing strtod would read more loosely (signs, blanks, exponents,
// hexadecimal, "inf").
bool is_plain_decimal(std::string_view text)
{
    size_t digits = 0, point = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9')
            ++digits;
        else if (text[i] == '.' && point == std::string_view::npos && i > 0)
            point = i;
        else
            return false;
    }
    return digits > 0 && point != text.size() - 1;
}

} // namespace

double scrape_deadline_seconds(double configured, const char *header, char *why, size_t why_size)
{
    if (why_size > 0)
        why[0] = '\0';
    if (!header)
        return configured;
    if (!is_plain_decimal(header)) {
        std::snprintf(why, why_size,
                      "X-Prometheus-Scrape-Timeout-Seconds is not a plain decimal number; ignored");
        return configured;
    }
    double left = std::strtod(header, nullptr) - SCRAPE_MARGIN_S;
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
