// Control bytes made visible, cut to the buffer without halving an escape.
// (Which texts are plain decimal numbers the settings' and the tool's
// tests show through the programs that read them.)
#include "plain_text.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(PlainText, EscapesControlBytesAndCutsBetweenEscapes)
{
    const std::string with_nul("a\0b", 3);
    const struct {
        std::string text;
        size_t out_size;
        const char *shown;
    } cases[] = {
        {"ERR \x1b[31mred", 64, "ERR \\x1B[31mred"},
        {"back\\slash", 64, "back\\\\slash"},
        {"\x7f\t\r\n", 64, "\\x7F\\x09\\x0D\\x0A"},
        {with_nul, 64, "a\\x00b"},
        {"caf\xc3\xa9", 64, "caf\xc3\xa9"},  // UTF-8 is no control
        {"ab\x01", 7, "ab\\x01"},            // the escape fits exactly
        {"ab\x01", 6, "ab"},                 // one byte short: left out whole
        {"ab\\", 4, "ab"},
        {"abcdef", 4, "abc"},
        {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " into " + std::to_string(c.out_size));
        // Exactly out_size bytes on the heap, so a write past them is caught.
        std::vector<char> out(c.out_size, '#');
        escape_controls(c.text.data(), c.text.size(), out.data(), c.out_size);
        EXPECT_STREQ(out.data(), c.shown);
    }
    char untouched = '#';
    escape_controls("abc", 3, &untouched, 0);
    EXPECT_EQ(untouched, '#');
}

} // namespace
