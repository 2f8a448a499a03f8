// UTF-8 validation for text that came from outside.
#include "web_text.h"

namespace {

bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

size_t utf8_sequence_length(const unsigned char *s, size_t avail)
{
    if (avail == 0)
        return 0;
    unsigned char lead = s[0];
    if (lead < 0x80)
        return 1;
    // The lead byte fixes the length and the range of the second byte, which
    // is where overlong forms, surrogates and code points past U+10FFFF show.
    size_t len;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (avail < len || s[1] < low || s[1] > high)
        return 0;
    for (size_t i = 2; i < len; ++i)
        if (!is_continuation(s[i]))
            return 0;
    return len;
}
