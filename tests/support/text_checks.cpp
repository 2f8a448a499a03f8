#include "text_checks.h"

namespace {

// Length of the well-formed sequence at s[i], 0 when there is none.  Kept
// apart from the writers' own decoder so the tests do not grade it by itself.
size_t sequence_at(const std::string &s, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    unsigned char second = byte(i + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return 0;
    return n;
}

} // namespace

bool is_valid_utf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        size_t n = sequence_at(text, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool has_control_bytes(const std::string &text)
{
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
            return true;
    return false;
}
