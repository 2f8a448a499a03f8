#include "metrics_text.h"

#include "web_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

size_t metric_format_value(double value, char *text, size_t size)
{
    if (size == 0)
        return 0;
    const char *special = std::isnan(value) ? "NaN"
                          : std::isinf(value) ? (value > 0 ? "+Inf" : "-Inf")
                                              : nullptr;
    // Handled before to_chars, which would spell these "nan" and "inf".
    if (special) {
        std::snprintf(text, size, "%s", special);
        return std::strlen(text);
    }
    // to_chars without a format is the shortest text that parses back to
    // the same double, which is what lets 23 % become 0.23 and not
    // 0.23000000000000001.
    auto [end, error] = std::to_chars(text, text + size - 1, value);
    // A number that does not fit leaves the buffer's content unspecified, so it is emptied.
    if (error != std::errc()) {
        text[0] = '\0';
        return 0;
    }
    *end = '\0';
    return static_cast<size_t>(end - text);
}

void metric_put_label_value(FILE *out, const char *text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t left = std::strlen(text);
    // Bytes that go out as they are wait in one run for one write: a
    // scrape writes some thousand label values, and a write a byte cost
    // a third of it.
    const unsigned char *run = p;
    while (left > 0) {
        const char *escape = *p == '\\' ? "\\\\" : *p == '"' ? "\\\"" : *p == '\n' ? "\\n" : nullptr;
        size_t n = escape ? 0 : *p < 0x80 ? 1 : utf8_sequence_length(p, left);
        if (n == 0) {
            std::fwrite(run, 1, static_cast<size_t>(p - run), out);
            std::fputs(escape ? escape : UTF8_REPLACEMENT, out);
            n = 1;
            run = p + 1;
        }
        p += n;
        left -= n;
    }
    std::fwrite(run, 1, static_cast<size_t>(p - run), out);
}

namespace {

// HELP text escapes backslash and newline only.
void put_help_text(FILE *out, const char *text)
{
    for (const char *p = text; *p; ++p) {
        if (*p == '\\')
            std::fputs("\\\\", out);
        else if (*p == '\n')
            std::fputs("\\n", out);
        else
            std::fputc(*p, out);
    }
}

void announce(FILE *out, metric_family &family)
{
    std::fprintf(out, "# HELP %s ", family.name);
    put_help_text(out, family.help);
    std::fprintf(out, "\n# TYPE %s %s\n", family.name, family.type);
    family.announced = true;
}

} // namespace

void metric_put_sample(FILE *out, metric_family &family, const metric_label *labels,
                       size_t label_count, double value)
{
    if (!family.announced)
        announce(out, family);
    std::fputs(family.name, out);
    for (size_t i = 0; i < label_count; ++i) {
        std::fputc(i == 0 ? '{' : ',', out);
        std::fputs(labels[i].name, out);
        std::fputs("=\"", out);
        metric_put_label_value(out, labels[i].value);
        std::fputc('"', out);
    }
    if (label_count > 0)
        std::fputc('}', out);
    char number[METRIC_VALUE_SIZE + 2] = " ";
    size_t len = metric_format_value(value, number + 1, METRIC_VALUE_SIZE);
    number[len + 1] = '\n';
    std::fwrite(number, 1, len + 2, out);
}
