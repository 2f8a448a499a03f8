#include "json_writer.h"

#include "web_response.h"
#include "web_text.h"
#include "web_time.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The grammar of a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(const char *s)
{
    if (*s == '-')
        ++s;
    if (*s == '0')
        ++s;
    else if (is_digit(*s))
        while (is_digit(*s))
            ++s;
    else
        return false;
    if (*s == '.') {
        if (!is_digit(*++s))
            return false;
        while (is_digit(*s))
            ++s;
    }
    if (*s == 'e' || *s == 'E') {
        ++s;
        if (*s == '+' || *s == '-')
            ++s;
        if (!is_digit(*s))
            return false;
        while (is_digit(*s))
            ++s;
    }
    return *s == '\0';
}

void write_escape(std::FILE *out, unsigned char c)
{
    switch (c) {
    case '"': web_write(out, "\\\""); break;
    case '\\': web_write(out, "\\\\"); break;
    case '\n': web_write(out, "\\n"); break;
    case '\t': web_write(out, "\\t"); break;
    case '\r': web_write(out, "\\r"); break;
    default: web_printf(out, "\\u%04x", c); break;
    }
}

} // namespace

// Runs of bytes that need no escape go out in one write each: a report's
// values are almost all plain text, and a write per byte was the JSON
// view's largest cost.
void json_string_n(std::FILE *out, const char *text, size_t len)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    std::fputc('"', out);
    size_t run = 0; // start of the bytes not yet written
    size_t i = 0;
    while (i < len) {
        size_t n = utf8_sequence_length(s + i, len - i);
        bool plain = n > 1 || (n == 1 && s[i] >= 0x20 && s[i] != 0x7F && s[i] != '"' && s[i] != '\\');
        if (plain) {
            i += n;
            continue;
        }
        if (i > run)
            std::fwrite(text + run, 1, i - run, out);
        if (n == 0)
            web_write(out, UTF8_REPLACEMENT);
        else
            write_escape(out, s[i]);
        i += 1;
        run = i;
    }
    // An empty value of a report line may come as a null pointer.
    if (len > run)
        std::fwrite(text + run, 1, len - run, out);
    std::fputc('"', out);
}

void json_string(std::FILE *out, const char *text)
{
    json_string_n(out, text, std::strlen(text));
}

void json_number(std::FILE *out, double value, const char *text)
{
    if (text && is_json_number(text)) {
        web_write(out, text);
        return;
    }
    if (!std::isfinite(value)) {
        web_write(out, "null");
        return;
    }
    char buf[32];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf - 1, value);
    *r.ptr = '\0';
    web_write(out, buf);
}

void json_time(std::FILE *out, long long time)
{
    if (time <= 0) {
        web_write(out, "null");
        return;
    }
    char iso[32];
    write_iso_utc(iso, sizeof iso, time);
    json_string(out, iso);
}

void json_next(std::FILE *out, json_list &list)
{
    if (list.started)
        web_write(out, ", ");
    list.started = true;
}

void json_member(std::FILE *out, json_list &list, const char *name)
{
    json_next(out, list);
    json_string(out, name);
    web_write(out, ": ");
}
