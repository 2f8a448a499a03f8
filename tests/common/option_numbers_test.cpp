// The one rule for the numbers and seconds of every program's options:
// written out in full, nothing a reader has to guess at.
#include "tool_options.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(OptionNumbers, WholeNumbersAreDigitsOnlyWithinTheirRange)
{
    const struct {
        const char *text;
        int low, high, value;
    } cases[] = {
        {"5", 1, 10, 5},
        {"007", 1, 10, 7},
        {"1", 1, 10, 1},          // both ends of the range count
        {"10", 1, 10, 10},
        {"0", 0, 10, 0},
        {"11", 1, 10, -1},
        {"0", 1, 10, -1},
        {"65535", 1, 65535, 65535},
        {"65536", 1, 65535, -1},
        {"999999999", 1, 2147483647, 999999999},
        {"1000000000", 1, 2147483647, -1},  // ten digits: refused, never wrapped
        {"4294967297", 1, 65535, -1},       // 2^32 + 1 would wrap to 1
        {"+5", 1, 10, -1},
        {"-0", 0, 10, -1},
        {"-5", -10, 10, -1},
        {" 5", 1, 10, -1},
        {"5 ", 1, 10, -1},
        {"5s", 1, 10, -1},
        {"5m", 1, 10, -1},
        {"5e0", 1, 10, -1},
        {"0x5", 0, 10, -1},
        {"5.0", 1, 10, -1},
        {"", 0, 10, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        EXPECT_EQ(parse_number(c.text, c.low, c.high), c.value);
    }
}

TEST(OptionNumbers, SecondsArePlainDecimalsAboveZero)
{
    const struct {
        const char *text;
        double seconds; // 0: refused
    } cases[] = {
        {"5", 5},   {"2.5", 2.5}, {".5", 0.5}, {"30.", 30},  {"0.1", 0.1},
        {"0", 0},   {"0.0", 0},   {"+5", 0},   {"-1", 0},    {"-0", 0},
        {"5s", 0},  {"5m", 0},    {"1e3", 0},  {"0x10", 0},  {"inf", 0},
        {"nan", 0}, {" 2", 0},    {"2 ", 0},   {"1.2.3", 0}, {".", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        double seconds = -7;
        EXPECT_EQ(parse_plain_seconds(c.text, seconds), c.seconds > 0);
        EXPECT_EQ(seconds, c.seconds > 0 ? c.seconds : -7); // untouched when refused
    }
}

} // namespace
