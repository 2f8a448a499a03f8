// The writers every page and document goes through, in process: whatever
// bytes they are given, HTML text never becomes markup and JSON strings stay
// strings; query parameters decode within their buffer.
#include "html_writer.h"
#include "json_writer.h"
#include "text_checks.h"
#include "url_codec.h"
#include "web_response.h"
#include "web_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// What fn writes to the stream it is given.
template <typename F>
std::string captured(F fn)
{
    // open_memstream grows a malloc'd buffer and keeps buf and len current only as of the last
    // flush or close. So the stream is closed before buf is read, and the buffer is freed only
    // once it has been copied. Copying by len keeps a zero byte that fn may have written.
    char *buf = nullptr;
    size_t len = 0;
    std::FILE *stream = open_memstream(&buf, &len);
    fn(stream);
    std::fclose(stream);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// Draws 0 to 23 bytes, about half of them from the table and the rest from 1 to 255. A zero byte
// never comes up, so that case is not covered by the tests that use this.
std::string random_bytes(std::mt19937 &rng)
{
    // Mostly the bytes that matter: markup, quotes, controls, and the lead
    // and continuation bytes of multibyte sequences.
    static const unsigned char interesting[] = {'<', '>', '&', '"', '\'', '\\', '\n', '\t', 0x01,
                                                0x1F, 0x7F, 0x80, 0xBF, 0xC2, 0xE0, 0xED, 0xEF,
                                                0xF0, 0xF4, 0xFF};
    std::string s(rng() % 24, '\0');
    for (char &c : s)
        c = static_cast<char>(rng() % 2 ? interesting[rng() % sizeof interesting] : 1 + rng() % 255);
    return s;
}

TEST(HtmlText, Cases)
{
    // Controls turn into spaces, except the newline, which stays; each broken sequence turns into
    // one U+FFFD. Literals such as "\xFF" "a" are split because a hex escape takes in every hex
    // digit after it, and the 'a' would become part of the number.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&#39;"},
        {"tab\there\nline", "tab here\nline"},
        {"\x01\x1F\x7F", "   "},
        {"\xC2\x85", " "},                                // C1 control NEL
        {"\xEF\xB7\x90\xEF\xBF\xBE", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // noncharacters
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B"},
        {"\xFF" "a\xC3", "\xEF\xBF\xBD" "a\xEF\xBF\xBD"}, // stray and cut short
    };
    for (const auto &c : cases)
        EXPECT_EQ(captured([&](std::FILE *stream) { html_text(stream, c.in); }), c.out) << c.in;
}

TEST(HtmlText, RandomBytesNeverBecomeMarkup)
{
    // A fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(20261220);
    for (int i = 0; i < 20000; ++i) {
        std::string in = random_bytes(rng);
        std::string out = captured([&](std::FILE *stream) { html_text_n(stream, in.data(), in.size()); });
        ASSERT_TRUE(is_valid_utf8(out)) << testing::PrintToString(in);
        // '&' is missing from this set because the writer's own entities, such as &lt;, begin with
        // it.
        ASSERT_EQ(out.find_first_of("<>\"'\x7F"), std::string::npos) << testing::PrintToString(in);
        for (unsigned char c : out)
            ASSERT_TRUE(c >= 0x20 || c == '\n') << testing::PrintToString(in);
    }
}

TEST(JsonString, Cases)
{
    // DEL is escaped like the controls, while '/' stays as it is. In the last case the stray FF
    // and the cut-short C3 each become their own U+FFFD.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\t\r\x01\x1F\x7F", "\"\\n\\t\\r\\u0001\\u001f\\u007f\""},
        {"</script>", "\"</script>\""},
        {"\xC3\xA9\xFF\xC3", "\"\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(captured([&](std::FILE *stream) { json_string(stream, c.in); }), c.out) << c.in;
}

TEST(JsonString, RandomBytesStayOneValidString)
{
    std::mt19937 rng(7000);
    for (int i = 0; i < 20000; ++i) {
        std::string in = random_bytes(rng);
        std::string out = captured([&](std::FILE *stream) { json_string_n(stream, in.data(), in.size()); });
        ASSERT_TRUE(is_valid_utf8(out)) << testing::PrintToString(in);
        // front() and back() need a character to look at, and a lone quote would pass as both the
        // opening and the closing one.
        ASSERT_GE(out.size(), 2u);
        ASSERT_EQ(out.front(), '"');
        ASSERT_EQ(out.back(), '"');
        // Inside, every quote is escaped and every escape is complete.
        for (size_t k = 1; k + 1 < out.size(); ++k) {
            unsigned char c = static_cast<unsigned char>(out[k]);
            ASSERT_TRUE(c >= 0x20 && c != 0x7F && c != '"') << testing::PrintToString(in);
            if (c == '\\') {
                ASSERT_NE(std::string("\"\\ntru").find(out[k + 1]), std::string::npos);
                k += out[k + 1] == 'u' ? 5 : 1;
            }
        }
    }
}

TEST(JsonNumber, KeepsTheReportsDigitsWhenTheyAreJson)
{
    // A text that is a JSON number is written as it stands, so "1e3" does not become 1000 and
    // "23.0" keeps its zero. JSON allows no leading plus, no bare point and no extra leading zero,
    // so for those, or with no text at all, the value is printed instead.
    struct {
        double value;
        const char *text;
        const char *out;
    } cases[] = {
        {23.0, "23.0", "23.0"}, {10, "10", "10"},       {1000, "1e3", "1e3"}, {-0.0, "-0", "-0"},
        {24, "+24", "24"},      {5, ".5e1", "5"},       {5, "5.", "5"},       {0.5, "00.5", "0.5"},
        {229.6, nullptr, "229.6"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(captured([&](std::FILE *stream) { json_number(stream, c.value, c.text); }), c.out) << (c.text ? c.text : "");
}

// The readings' text through whole numbers is printf's, byte for byte:
// every hundredth a daemon or the store can give, ties, the sign of a
// negative that rounds to zero, and any double beside them.
TEST(FixedNumber, WritesWhatPrintfWrites)
{
    // Compares text and returned length, not numbers, so NaN and the sign of "-0" are checked too.
    // A mismatch is reported without ending the run.
    auto check = [](double value, int decimals) {
        char expected[64], got[64];
        std::snprintf(expected, sizeof expected, "%.*f", decimals, value);
        size_t len = format_fixed(got, sizeof got, value, decimals);
        if (std::string(got) != expected || len != std::strlen(expected))
            ADD_FAILURE() << "%." << decimals << "f of " << testing::PrintToString(value) << ": " << got
                          << ", printf " << expected;
    };
    // Covers -1000.00 to 1000.00. Dividing a whole number by 100 gives the double nearest to that
    // decimal, the same one that parsing its text gives.
    for (int decimals = 0; decimals <= 2; ++decimals) {
        for (long long hundredths = -100000; hundredths <= 100000; ++hundredths)
            check(static_cast<double>(hundredths) / 100, decimals);
        // Exact ties go to the even digit: 2.5 gives "2" and 3.5 gives "4" without decimals, 0.125
        // gives "0.12" with two. 1.005 only looks like a tie: its double lies just below, so two
        // decimals give "1.00".
        for (double value : {0.25, 0.75, 2.5, 3.5, 0.125, 0.375, 1.005, -0.0, -0.04, -0.5, 1e12 - 0.5, 1e12,
                             123456789.125, std::nan(""), HUGE_VAL, -HUGE_VAL, 5e-324})
            check(value, decimals);
    }
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> spread(-1e6, 1e6);
    for (int i = 0; i < 100000; ++i)
        check(spread(random), i % 3);
    check(1.5, 3); // other decimals go through printf itself

    // Room for three characters and the terminator: "1234.5" is cut to "123". The result is the
    // length written, 3, not the 6 that snprintf would return.
    char small[4];
    EXPECT_EQ(format_fixed(small, sizeof small, 1234.5, 1), 3u);
    EXPECT_STREQ(small, "123");
}

TEST(QueryParam, DecodesWithinItsBuffer)
{
    // The limit applies to the decoded value: "%61%62c" is seven characters but fits as "abc". An
    // encoded zero byte is refused, as it would end the C string early. When the last "host" is
    // too long the result is bad, with no return to an earlier one that fits.
    struct {
        const char *query;
        param_result result;
        const char *value;
    } cases[] = {
        {"host=abc", param_result::ok, "abc"},            // 3 characters fit a 4-byte buffer
        {"host=abcd", param_result::bad, ""},             // 4 do not
        {"host=%61%62c", param_result::ok, "abc"},
        {"host=a+b", param_result::ok, "a b"},
        {"host=%4", param_result::ok, "%4"},              // not an escape: kept
        {"host=%zz", param_result::ok, "%zz"},
        {"host=a%00", param_result::bad, ""},
        {"host=x&host=ab", param_result::ok, "ab"},       // the last one counts
        {"host=ab&host=abcdef", param_result::bad, ""},
        {"host=", param_result::absent, ""},
        {"hostx=ab&xhost=ab&host", param_result::absent, ""},
        {"", param_result::absent, ""},
    };
    for (const auto &c : cases) {
        // Filled anew for each case, so the check for "" shows that a bad or absent parameter
        // clears the buffer rather than leaving old text in it.
        char value[4] = "zzz";
        EXPECT_EQ(query_param(c.query, "host", value, sizeof value), c.result) << c.query;
        EXPECT_STREQ(value, c.value) << c.query;
    }
    char value[4] = "zzz";
    EXPECT_EQ(query_param(nullptr, "host", value, sizeof value), param_result::absent);
}

TEST(Headers, EveryResponseCarriesThePolicyAndNoCaching)
{
    // The whole text is compared, so the order of the headers counts, as does the empty line at
    // the end that separates them from the body.
    std::string out = captured([](std::FILE *stream) { web_headers(stream, "403 Forbidden", "text/html; charset=utf-8", 30); });
    EXPECT_EQ(out, "Status: 403 Forbidden\n"
                   "Content-type: text/html; charset=utf-8\n"
                   "Refresh: 30\n"
                   "X-Content-Type-Options: nosniff\n"
                   "Content-Security-Policy: default-src 'none'; img-src 'self' data:; "
                   "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'\n"
                   "Referrer-Policy: same-origin\n"
                   "Cache-Control: no-store\n"
                   "Pragma: no-cache\n\n");
    // With a null status the line is left out, which CGI takes as 200.
    EXPECT_EQ(captured([](std::FILE *stream) { web_headers(stream, nullptr, "application/json"); }).find("Status:"),
              std::string::npos);
}

} // namespace
