// Plain decimal numbers and visible control bytes; see plain_text.h.
#include "plain_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" {

int parse_plain_decimal(const char *text, double *value)
{
    std::string_view s(text);
    size_t points = 0;
    for (char c : s) {
        if (c == '.')
            ++points;
        else if (c < '0' || c > '9')
            return 0;
    }
    if (points > 1 || s.size() == points)
        return 0;
    // The programs never set a locale, so strtod reads "." as the point.
    double number = std::strtod(text, nullptr);
    if (!std::isfinite(number))
        return 0;
    *value = number;
    return 1;
}

void escape_controls(const char *text, size_t len, char *out, size_t out_size)
{
    if (out_size == 0)
        return;
    size_t used = 0;
    for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        char piece[8]; // "\xNN" and its terminator
        if (c < 0x20 || c == 0x7F)
            std::snprintf(piece, sizeof piece, "\\x%02X", static_cast<unsigned>(c));
        else if (c == '\\')
            std::snprintf(piece, sizeof piece, "\\\\");
        else
            std::snprintf(piece, sizeof piece, "%c", c);
        size_t n = std::strlen(piece);
        if (n > out_size - 1 - used)
            break;
        std::memcpy(out + used, piece, n);
        used += n;
    }
    out[used] = '\0';
}

} // extern "C"
