// The text helpers of every part of the tree, the status client's own
// files first; not installed.  Every scan works on string_view, every copy
// into a fixed field is cut to it and terminated.  Nothing here may throw
// (slice stands in for substr): the status client's library links into C
// programs, without the C++ runtime.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// What trim_blanks takes off both ends: spaces, tabs, and the carriage
// return that ends every line of a file written with CRLF.
inline constexpr std::string_view TRIM_BLANKS = " \t\r";

// What separates words in a report value or a line of hosts.conf.  A
// carriage return inside a line is part of a word: only at the end of a
// line is it a line end.
inline bool is_word_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The part of text from from on, at most len long, clamped to text.
inline std::string_view slice(std::string_view text, size_t from, size_t len = std::string_view::npos)
{
    if (from > text.size())
        from = text.size();
    size_t left = text.size() - from;
    return std::string_view(text.data() + from, len < left ? len : left);
}

// Copies text into dst, cut to dst_size - 1 characters and terminated.  A
// dst_size of 0 leaves dst untouched.
inline void copy_cut(char *dst, size_t dst_size, std::string_view text)
{
    if (dst_size == 0)
        return;
    size_t len = text.size() < dst_size - 1 ? text.size() : dst_size - 1;
    // An empty view may hold a null pointer, which memcpy must not see.
    if (len > 0)
        std::memcpy(dst, text.data(), len);
    dst[len] = '\0';
}

inline std::string_view trim_blanks(std::string_view text)
{
    size_t first = text.find_first_not_of(TRIM_BLANKS);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(TRIM_BLANKS);
    return slice(text, first, last - first + 1);
}

// The next word of rest, which moves past it: blanks are skipped, then the
// word runs to the next blank.  Empty when no word is left.  is_blank says
// what separates words; the legacy lookup passes its own.
inline std::string_view next_word(std::string_view &rest, bool (*is_blank)(char) = is_word_blank)
{
    size_t start = 0;
    while (start < rest.size() && is_blank(rest[start]))
        ++start;
    size_t end = start;
    while (end < rest.size() && !is_blank(rest[end]))
        ++end;
    std::string_view word = slice(rest, start, end - start);
    rest.remove_prefix(end);
    return word;
}

// The first word of text.
inline std::string_view first_word(std::string_view text)
{
    return next_word(text);
}

// Calls each(word) for every word of text in order: the status words of a
// STATUS line or of a list report_status_words made.
template <typename Each> void for_each_word(std::string_view text, Each &&each)
{
    for (std::string_view word = next_word(text); !word.empty(); word = next_word(text))
        each(word);
}

// The well-formed UTF-8 sequences by their lead byte, as the Unicode
// standard tables them: the lead fixes the length and the range of the
// second byte, which is where overlong forms, surrogates and code points
// past U+10FFFF show; every later byte is 0x80 to 0xBF.
struct utf8_lead_range {
    unsigned char first_lead, last_lead;
    unsigned char second_low, second_high;
    unsigned char length;
};
inline constexpr utf8_lead_range UTF8_LEADS[] = {
    {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
    {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
    {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
};

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of the
// avail bytes at s, or 0 when they do not begin one (a stray continuation
// byte, an overlong form, a surrogate, a code point past U+10FFFF, a
// sequence cut short).  A writer that must put out valid UTF-8 whatever
// came in replaces one byte and goes on.
inline size_t utf8_sequence_length(const unsigned char *s, size_t avail)
{
    if (avail == 0)
        return 0;
    if (s[0] < 0x80)
        return 1;
    for (const utf8_lead_range &r : UTF8_LEADS) {
        if (s[0] < r.first_lead || s[0] > r.last_lead)
            continue;
        if (avail < r.length || s[1] < r.second_low || s[1] > r.second_high)
            return 0;
        for (size_t i = 2; i < r.length; ++i)
            if ((s[i] & 0xC0) != 0x80)
                return 0;
        return r.length;
    }
    return 0;
}

// The whole of text is well-formed UTF-8.
inline bool is_utf8(std::string_view text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t len = utf8_sequence_length(bytes + i, text.size() - i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

// Copies text into dst as valid UTF-8, cut to dst_size - 1 bytes and
// terminated: each byte that begins no well-formed sequence becomes U+FFFD,
// and a sequence is never cut in half.  A dst_size of 0 leaves dst untouched.
inline void copy_valid_utf8(char *dst, size_t dst_size, std::string_view text)
{
    if (dst_size == 0)
        return;
    static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    size_t used = 0;
    for (size_t i = 0; i < text.size();) {
        size_t len = utf8_sequence_length(bytes + i, text.size() - i);
        const char *from = len > 0 ? text.data() + i : REPLACEMENT;
        size_t put = len > 0 ? len : sizeof REPLACEMENT - 1;
        if (used + put > dst_size - 1)
            break;
        std::memcpy(dst + used, from, put);
        used += put;
        i += len > 0 ? len : 1;
    }
    dst[used] = '\0';
}
