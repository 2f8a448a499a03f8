// Reading a status report line by line, each key matched as the whole first
// field of its line.
#include "status_report.h"

#include "status_core.h"
#include "text_helpers.h"
#include "ups_reading.h"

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

// Exactly digits decimal digits at the front of *text, which moves past
// them; false (and *text unchanged) otherwise.
bool take_digits(std::string_view *text, size_t digits, int *number)
{
    if (text->size() < digits)
        return false;
    int n = 0;
    for (size_t i = 0; i < digits; ++i) {
        char c = (*text)[i];
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    text->remove_prefix(digits);
    *number = n;
    return true;
}

bool take_char(std::string_view *text, char c)
{
    if (text->empty() || text->front() != c)
        return false;
    text->remove_prefix(1);
    return true;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian
// calendar (the well-known era arithmetic; no table, no time zone).
long long days_from_civil(int year, int month, int day)
{
    int y = year - (month <= 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    int year_of_era = y - era * 400;
    int shifted_month = month + (month > 2 ? -3 : 9);
    int day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
    int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return static_cast<long long>(era) * 146097 + day_of_era - 719468;
}

int days_in_month(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// "+0100", "-05:30" or "Z" as seconds east of UTC.
bool take_zone(std::string_view *text, int *east)
{
    if (take_char(text, 'Z')) {
        *east = 0;
        return true;
    }
    bool west = !text->empty() && text->front() == '-';
    int hours = 0;
    int minutes = 0;
    if (!take_char(text, '+') && !take_char(text, '-'))
        return false;
    if (!take_digits(text, 2, &hours))
        return false;
    take_char(text, ':');
    if (!take_digits(text, 2, &minutes) || hours > 14 || minutes > 59)
        return false;
    *east = (west ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

// The first word of a value as a finite decimal number.
bool number_of(std::string_view value, double *number)
{
    std::string_view word = first_word(value);
    // Longer than any reading a UPS reports.
    char digits[64];
    if (word.size() >= sizeof digits || !is_decimal_text(word))
        return false;
    copy_cut(digits, sizeof digits, word);
    char *end = nullptr;
    double parsed = std::strtod(digits, &end);
    if (*end != '\0' || !std::isfinite(parsed))
        return false;
    *number = parsed;
    return true;
}

// The status words from a report's STATUS line, else its STATFLAG; find
// looks a key's value up, in the text or in an index of it.
template <typename Find>
int status_words_from(Find find, char *words, size_t words_size)
{
    size_t used = 0;
    if (words_size > 0)
        words[0] = '\0';
    std::string_view value;
    if (find("STATUS", &value)) {
        int count = split_status_line(value, words, words_size, &used);
        if (count > 0)
            return count;
    }
    unsigned long flags = 0;
    if (find("STATFLAG", &value) && parse_statflag(value, &flags))
        return decode_statflag(flags, words, words_size, &used);
    return 0;
}

std::string_view index_key(const report_index_line &line)
{
    return {line.key, line.key_len};
}

// The first line with key: among the indexed lines, then in the text past them.
bool find_indexed(const report_index *index, const char *key, std::string_view *value)
{
    for (int i = 0; i < index->count; ++i) {
        const report_index_line &line = index->lines[i];
        if (index_key(line) == key) {
            *value = {line.value, line.value_len};
            return true;
        }
    }
    std::string_view report(index->text);
    if (index->rest >= report.size())
        return false;
    return find_value(index->text + index->rest, key, value);
}

// Error replies by their first characters; the first row that matches
// wins, so "ERR" alone comes after the longer ERR texts (no two of which
// can match one line).
struct reply_code {
    const char *prefix;
    int code;
};
const reply_code reply_codes[] = {
    {"ERR ACCESS-DENIED", STATUS_ERR_ACCESS_DENIED},
    {"ERR UNKNOWN-UPS", STATUS_ERR_UNKNOWN_UPS},
    {"ERR INVALID-PASSWORD", STATUS_ERR_PASSWORD},
    {"ERR PASSWORD-INCORRECT", STATUS_ERR_PASSWORD},
    {"ERR", STATUS_ERR_GENERIC},
    {"Unknown command", STATUS_ERR_UNKNOWN_COMMAND},
};

} // namespace

extern "C" {

int reply_error_code(const char *line)
{
    for (const reply_code &row : reply_codes)
        if (std::strncmp(line, row.prefix, std::strlen(row.prefix)) == 0)
            return row.code;
    return 0;
}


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
    return find_value(text, key, &value) && number_of(value, number) ? 1 : 0;
}

int report_status_words(const char *text, char *words, size_t words_size)
{
    return status_words_from([text](const char *key, std::string_view *value) {
        return find_value(text, key, value);
    }, words, words_size);
}

void report_index_build(struct report_index *index, const char *text)
{
    std::string_view report(text);
    index->text = text;
    index->count = 0;
    size_t pos = 0;
    report_line line;
    while (index->count < REPORT_INDEX_LINES) {
        if (!next_line(report, &pos, &line)) {
            pos = report.size();
            break;
        }
        report_index_line &entry = index->lines[index->count];
        entry = {line.key.data(), line.key.size(), line.value.data(), line.value.size(), 0};
        for (int k = 0; k < index->count && !entry.repeated; ++k)
            entry.repeated = index_key(index->lines[k]) == line.key ? 1 : 0;
        ++index->count;
    }
    index->rest = pos;
}

int report_index_value(const struct report_index *index, const char *key, char *value,
                       size_t value_size)
{
    std::string_view found;
    bool ok = find_indexed(index, key, &found);
    copy_cut(value, value_size, ok ? found : std::string_view{});
    return ok ? 1 : 0;
}

int report_index_number(const struct report_index *index, const char *key, double *number)
{
    std::string_view value;
    return find_indexed(index, key, &value) && number_of(value, number) ? 1 : 0;
}

int report_index_status_words(const struct report_index *index, char *words, size_t words_size)
{
    return status_words_from([index](const char *key, std::string_view *value) {
        return find_indexed(index, key, value);
    }, words, words_size);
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

int report_answered(const struct status_report *report)
{
    return ups_fetch_outcome(report) == UPS_ANSWERED;
}

int report_date_seconds(const char *date, long long *seconds)
{
    std::string_view text = trim_blanks(date);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, east = 0;
    bool read = take_digits(&text, 4, &year) && take_char(&text, '-') &&
                take_digits(&text, 2, &month) && take_char(&text, '-') &&
                take_digits(&text, 2, &day) && (take_char(&text, ' ') || take_char(&text, 'T')) &&
                take_digits(&text, 2, &hour) && take_char(&text, ':') &&
                take_digits(&text, 2, &minute) && take_char(&text, ':') &&
                take_digits(&text, 2, &second);
    if (!read || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
        hour > 23 || minute > 59 || second > 60)
        return 0;
    text = trim_blanks(text);
    if (!take_zone(&text, &east) || !text.empty())
        return 0;
    *seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - east;
    return 1;
}

int report_day_seconds(const char *day, long long *seconds)
{
    std::string_view text = day;
    int year = 0, month = 0, date = 0;
    bool read = take_digits(&text, 4, &year) && take_char(&text, '-') && take_digits(&text, 2, &month) &&
                take_char(&text, '-') && take_digits(&text, 2, &date) && text.empty();
    if (!read || month < 1 || month > 12 || date < 1 || date > days_in_month(year, month))
        return 0;
    *seconds = days_from_civil(year, month, date) * 86400;
    return 1;
}

} // extern "C"
