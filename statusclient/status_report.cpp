// Reading a status report line by line, each key matched as the whole first
// field of its line.
#include "status_report.h"

#include "status_text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

struct report_line {
    std::string_view key;
    std::string_view value;
};

// The next line at or after *pos that holds anything but blanks, split at
// its first ":"; false when the report has no such line left.  *pos moves
// past the line.
bool next_line(std::string_view report, size_t *pos, report_line *line)
{
    while (*pos < report.size()) {
        size_t end = report.find('\n', *pos);
        if (end == std::string_view::npos)
            end = report.size();
        std::string_view whole = slice(report, *pos, end - *pos);
        *pos = end < report.size() ? end + 1 : end;
        if (trim_blanks(whole).empty())
            continue;
        size_t colon = whole.find(':');
        line->key = trim_blanks(slice(whole, 0, colon));
        line->value = colon == std::string_view::npos ? std::string_view{} : trim_blanks(slice(whole, colon + 1));
        return true;
    }
    return false;
}

bool find_value(const char *text, const char *key, std::string_view *value)
{
    std::string_view report(text);
    size_t pos = 0;
    report_line line;
    while (next_line(report, &pos, &line)) {
        if (line.key == key) {
            *value = line.value;
            return true;
        }
    }
    return false;
}

// A plain decimal number: sign, digits, an optional fraction and exponent.
// strtod alone would also take "inf", "nan" and hexadecimal forms.
bool is_decimal_text(std::string_view word)
{
    bool digit = false;
    for (char c : word) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E')
            return false;
    }
    return digit;
}

struct flag_word {
    unsigned flag;
    const char *word;
};

// In bit order, which is also the order the words are listed in when
// decoded from STATFLAG.
constexpr flag_word flag_words[UPS_FLAG_COUNT] = {
    {UPS_CAL, "CAL"},           {UPS_TRIM, "TRIM"},         {UPS_BOOST, "BOOST"},
    {UPS_ONLINE, "ONLINE"},     {UPS_ONBATT, "ONBATT"},     {UPS_OVERLOAD, "OVERLOAD"},
    {UPS_LOWBATT, "LOWBATT"},   {UPS_REPLACEBATT, "REPLACEBATT"}, {UPS_COMMLOST, "COMMLOST"},
};

// Appends word to the blank-separated list in words (used characters in
// *used); a word that does not fit whole is left out.
void append_word(char *words, size_t words_size, size_t *used, std::string_view word)
{
    size_t need = word.size() + (*used > 0 ? 1 : 0);
    if (words_size == 0 || *used + need >= words_size)
        return;
    if (*used > 0)
        words[(*used)++] = ' ';
    std::memcpy(words + *used, word.data(), word.size());
    *used += word.size();
    words[*used] = '\0';
}

// The words of a STATUS value; their count.
int split_status_line(std::string_view value, char *words, size_t words_size, size_t *used)
{
    int count = 0;
    for_each_word(value, [&](std::string_view word) {
        append_word(words, words_size, used, word);
        ++count;
    });
    return count;
}

// STATFLAG as hexadecimal, with or without "0x"; false when it is not.
bool parse_statflag(std::string_view value, unsigned long *flags)
{
    std::string_view word = first_word(value);
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
        word.remove_prefix(2);
    if (word.empty() || word.size() > 16 || word.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return false;
    char digits[17];
    copy_cut(digits, sizeof digits, word);
    *flags = std::strtoul(digits, nullptr, 16);
    return true;
}

int decode_statflag(unsigned long flags, char *words, size_t words_size, size_t *used)
{
    int count = 0;
    for (const flag_word &f : flag_words) {
        if (flags & f.flag) {
            append_word(words, words_size, used, f.word);
            ++count;
        }
    }
    return count;
}

} // namespace

extern "C" {

size_t report_next_line(const char *text, size_t offset, char *key, size_t key_size, char *value,
                        size_t value_size)
{
    std::string_view report(text);
    if (offset >= report.size())
        return 0;
    report_line line;
    if (!next_line(report, &offset, &line))
        return 0;
    copy_cut(key, key_size, line.key);
    copy_cut(value, value_size, line.value);
    return offset;
}

int report_value(const char *text, const char *key, char *value, size_t value_size)
{
    std::string_view found;
    bool ok = find_value(text, key, &found);
    copy_cut(value, value_size, ok ? found : std::string_view{});
    return ok ? 1 : 0;
}

int report_number(const char *text, const char *key, double *number)
{
    std::string_view value;
    if (!find_value(text, key, &value))
        return 0;
    std::string_view word = first_word(value);
    // Longer than any reading a UPS reports.
    char digits[64];
    if (word.size() >= sizeof digits || !is_decimal_text(word))
        return 0;
    copy_cut(digits, sizeof digits, word);
    char *end = nullptr;
    double parsed = std::strtod(digits, &end);
    if (*end != '\0' || !std::isfinite(parsed))
        return 0;
    *number = parsed;
    return 1;
}

int report_status_words(const char *text, char *words, size_t words_size)
{
    size_t used = 0;
    if (words_size > 0)
        words[0] = '\0';
    std::string_view value;
    if (find_value(text, "STATUS", &value)) {
        int count = split_status_line(value, words, words_size, &used);
        if (count > 0)
            return count;
    }
    unsigned long flags = 0;
    if (find_value(text, "STATFLAG", &value) && parse_statflag(value, &flags))
        return decode_statflag(flags, words, words_size, &used);
    return 0;
}

const char *status_flag_word(int index)
{
    return index >= 0 && index < UPS_FLAG_COUNT ? flag_words[index].word : nullptr;
}

unsigned status_word_flags(const char *words)
{
    unsigned flags = 0;
    std::string_view list(words);
    for_each_word(list, [&](std::string_view word) {
        for (const flag_word &f : flag_words)
            if (word == f.word)
                flags |= f.flag;
    });
    return flags;
}

} // extern "C"
