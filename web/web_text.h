// Text from the daemon or the host list on its way into a page or a
// document: whatever bytes arrive, what goes out is valid UTF-8.
#pragma once

#include <cstddef>

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of the
// avail bytes at s, or 0 when they do not begin one (a stray continuation
// byte, an overlong form, a surrogate, a code point past U+10FFFF, a
// sequence cut short).  Callers write U+FFFD for one byte and go on.
size_t utf8_sequence_length(const unsigned char *s, size_t avail);

// U+FFFD REPLACEMENT CHARACTER as UTF-8.
inline constexpr const char UTF8_REPLACEMENT[] = "\xEF\xBF\xBD";
