/*
 * Reads one parameter out of a query string and percent-encodes text for links. query_param walks
 * the pairs and hands each matching raw value to form_decode, which writes straight into the
 * caller's buffer, so a later match overwrites an earlier one. The two url_write functions share
 * one encoder and differ only in whether a slash survives.
 */
#include "url_codec.h"

#include "web_response.h"

#include <cstring>
#include <string_view>

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// On false, out may hold part of a value without its terminator; query_param blanks it before
// returning.
bool form_decode(std::string_view text, char *out, size_t out_size)
{
    if (out_size == 0)
        return false;
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            c = static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        }
        // Keeps one byte free for the terminator: with out_size 4, a fourth decoded byte fails.
        // Testing after decoding also catches %00, which would cut the C string short.
        if (c == '\0' || n + 1 >= out_size)
            return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

void write_encoded(std::FILE *out, const char *text, bool keep_slash)
{
    for (const char *p = text; *p; ++p) {
        // Where char is signed, a byte such as 0xC3 would otherwise be sign-extended and print as
        // %FFFFFFC3.
        unsigned char c = static_cast<unsigned char>(*p);
        if (is_unreserved(c) || (keep_slash && c == '/'))
            web_write_n(out, p, 1);
        else
            web_printf(out, "%%%02X", c);
    }
}

} // namespace

param_result query_param(const char *query, const char *name, char *out, size_t out_size)
{
    std::string_view rest = query ? query : "";
    std::string_view wanted = name;
    param_result found = param_result::absent;
    if (out_size > 0)
        out[0] = '\0';
    while (!rest.empty()) {
        size_t end = rest.find('&');
        std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        size_t eq = pair.find('=');
        // Names are compared undecoded, so a percent-encoded spelling of the name does not match.
        if (eq == std::string_view::npos || pair.substr(0, eq) != wanted)
            continue;
        found = form_decode(pair.substr(eq + 1), out, out_size) ? param_result::ok
                                                                : param_result::bad;
    }
    if (found == param_result::bad && out_size > 0)
        out[0] = '\0';
    if (found == param_result::ok && out[0] == '\0')
        return param_result::absent;
    return found;
}

void url_write_component(std::FILE *out, const char *text)
{
    write_encoded(out, text, false);
}

void url_write_path(std::FILE *out, const char *text)
{
    write_encoded(out, text, true);
}
