// One reading of a fetched status report: the outcome, the status words
// and every number, each judged once by the one table of keys below.
#include "ups_reading.h"

#include "plain_text.h"
#include "status_report.h"
#include "text_helpers.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

// A quantity's key and the values a UPS can report for it: anything
// outside (a negative charge, a charge over 100 %, 1e+20 minutes left) is
// a fault of the daemon or of its link to the UPS, and counts as unknown.
struct quantity_key {
    int quantity;
    const char *key;
    // Both bounds belong to the range: a BCHARGE of 100 is kept, one of 100.5 is unknown.
    double low;
    double high;
};

// The rows stand in the order of enum ups_quantity, since ups_quantity_key takes a row by its
// index without comparing the quantity.
constexpr quantity_key quantity_keys[] = {
    {UPS_LOAD, "LOADPCT", 0, 1000},
    {UPS_CHARGE, "BCHARGE", 0, 100},
    {UPS_RUNTIME, "TIMELEFT", 0, 100000},
    {UPS_BATTERY_VOLTS, "BATTV", 0, 1000},
    {UPS_LINE_VOLTS, "LINEV", 0, 1000},
    {UPS_OUTPUT_VOLTS, "OUTPUTV", 0, 1000},
    {UPS_TEMPERATURE, "ITEMP", -100, 200},
    {UPS_LINE_HERTZ, "LINEFREQ", 0, 1000},
    {UPS_ON_BATTERY, "TONBATT", 0, 1e9},
    // A UPS of no watts at all rates nothing: its power would read as 0 W.
    {UPS_NOMINAL_POWER, "NOMPOWER", 1, 1e7},
    {UPS_MIN_CHARGE, "MBATTCHG", 0, 100},
    {UPS_MIN_RUNTIME, "MINTIMEL", 0, 100000},
    {UPS_NOMINAL_BATTERY_VOLTS, "NOMBATTV", 0, 1000},
    {UPS_TRANSFER_LOW, "LOTRANS", 0, 1000},
    {UPS_TRANSFER_HIGH, "HITRANS", 0, 1000},
    {UPS_TRANSFERS, "NUMXFERS", 0, 1e12},
    {UPS_CUMULATIVE_ON_BATTERY, "CUMONBATT", 0, 1e12},
};

static_assert(std::size(quantity_keys) == UPS_QUANTITY_COUNT, "one key per quantity");

constexpr bool keys_in_order()
{
    for (int i = 0; i < UPS_QUANTITY_COUNT; ++i)
        if (quantity_keys[i].quantity != i)
            return false;
    return true;
}
static_assert(keys_in_order(), "the table is indexed by quantity");

// The longest first line of an error reply that is kept.
constexpr size_t REPLY_SHOWN = 200;

bool is_blank_text(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string_view first_line(std::string_view text)
{
    return slice(text, 0, text.find_first_of("\r\n"));
}

// The outcome of a reply text that came whole: empty, an error reply or
// a report.
int text_outcome(std::string_view text)
{
    // Blank text is settled first: the last line can only tell an error reply from an answer, so
    // it would pass a blank one as answered wherever reply_error_code finds no error.
    if (is_blank_text(text))
        return UPS_EMPTY;
    // reply_error_code reads a terminated text; it compares prefixes only.
    char start[32];
    copy_cut(start, sizeof start, text);
    return reply_error_code(start) != 0 ? UPS_ERROR_REPLY : UPS_ANSWERED;
}

int fetch_outcome(const status_report &report)
{
    switch (report.result) {
    case STATUS_FETCH_OK: return text_outcome(std::string_view(report.text, static_cast<size_t>(report.len)));
    case STATUS_FETCH_TIMEOUT: return UPS_TIMED_OUT;
    case STATUS_FETCH_BROKEN: return UPS_BAD_REPLY;
    default: return UPS_CANNOT_CONNECT;
    }
}

// "error reply: ERR ACCESS-DENIED": the daemon's words go to logs, the
// database and --notify, so their control bytes are escaped.
void describe_error_reply(std::string_view text, ups_reading *reading)
{
    // The cut comes before the escaping, which can lengthen the text: shown then holds four bytes
    // for each of the 200 kept and the terminator, 801 in all.
    std::string_view line = slice(first_line(text), 0, REPLY_SHOWN);
    // reply takes the bytes unescaped, cut to its own 128-byte field, while reason gets the
    // escaped form.
    copy_cut(reading->reply, sizeof reading->reply, line);
    char shown[4 * REPLY_SHOWN + 1];
    escape_controls(line.data(), line.size(), shown, sizeof shown);
    copy_cut(reading->reason, sizeof reading->reason, "error reply: ");
    size_t used = std::strlen(reading->reason);
    copy_cut(reading->reason + used, sizeof reading->reason - used, shown);
}

// A key that is absent, unreadable or out of range is passed over, which leaves the NaN and the
// empty text that ups_reading_clear put there. The reading must therefore be cleared before this
// runs.
void read_quantities(const report_index &lines, ups_reading *reading)
{
    char value[UPS_TEXT_SIZE];
    for (const quantity_key &k : quantity_keys) {
        double number = 0;
        if (!report_index_number(&lines, k.key, &number) || number < k.low || number > k.high)
            continue;
        reading->values[k.quantity] = number;
        // The number no longer tells how it was written, so the text is fetched again and its
        // first word kept: "100.0 Percent" gives "100.0".
        report_index_value(&lines, k.key, value, sizeof value);
        copy_cut(reading->written[k.quantity], UPS_NUMBER_SIZE, first_word(value));
    }
}

bool names_self_test(std::string_view text)
{
    constexpr std::string_view forms[] = {"self test", "self-test"};
    for (size_t at = 0; at < text.size(); ++at)
        for (std::string_view form : forms) {
            // at is below the size, so the unsigned difference can't wrap. Both forms are nine
            // characters long, and a shorter rest can't match.
            if (text.size() - at < form.size())
                continue;
            bool same = true;
            for (size_t i = 0; i < form.size() && same; ++i) {
                char c = text[at + i];
                same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == form[i];
            }
            if (same)
                return true;
        }
    return false;
}

void read_dates(const report_index &lines, ups_reading *reading)
{
    if (report_index_value(&lines, "DATE", reading->date, sizeof reading->date))
        reading->dated = report_date_seconds(reading->date, &reading->date_seconds);
    // An absent or unreadable DATE leaves dated at 0, and the seconds are then set to 0 whatever
    // the parse left in them.
    if (!reading->dated)
        reading->date_seconds = 0;
    if (report_index_value(&lines, "BATTDATE", reading->battery_date, sizeof reading->battery_date) &&
        !report_day_seconds(reading->battery_date, &reading->battery_day))
        reading->battery_day = 0;
    // The last self-test: LASTSTEST, or the last transfer to battery when
    // that was one.
    char tested[UPS_TEXT_SIZE];
    if (report_index_value(&lines, "LASTSTEST", tested, sizeof tested) &&
        report_date_seconds(tested, &reading->last_self_test))
        return;
    reading->last_self_test = 0;
    char last_transfer[UPS_TEXT_SIZE];
    report_index_value(&lines, "LASTXFER", last_transfer, sizeof last_transfer);
    // The order matters: XONBATT dates a self-test only when LASTXFER names one, and the last
    // condition writes last_self_test itself on success. If any step fails, the field goes back to
    // 0.
    if (!names_self_test(last_transfer) || !report_index_value(&lines, "XONBATT", tested, sizeof tested) ||
        !report_date_seconds(tested, &reading->last_self_test))
        reading->last_self_test = 0;
}

// One pass over the lines (the index) serves every key below.
void read_answer(const report_index &lines, ups_reading *reading)
{
    report_index_status_words(&lines, reading->words, sizeof reading->words);
    reading->flags = status_word_flags(reading->words);
    read_quantities(lines, reading);
    report_index_value(&lines, "LASTXFER", reading->last_transfer, sizeof reading->last_transfer);
    report_index_value(&lines, "SELFTEST", reading->self_test, sizeof reading->self_test);
    read_dates(lines, reading);
}

// Fills lines with the index of terminated, the text's terminated form.
int read_text(std::string_view text, const char *terminated, report_index *lines, ups_reading *reading)
{
    // The index is built before the outcome is known, so the caller gets one for an empty or error
    // reply too.
    report_index_build(lines, terminated);
    reading->outcome = text_outcome(text);
    if (reading->outcome == UPS_EMPTY)
        copy_cut(reading->reason, sizeof reading->reason, "empty report");
    else if (reading->outcome == UPS_ERROR_REPLY)
        describe_error_reply(text, reading);
    else
        read_answer(*lines, reading);
    return reading->outcome;
}

} // namespace

extern "C" {

const char *ups_quantity_key(int quantity)
{
    return quantity >= 0 && quantity < UPS_QUANTITY_COUNT ? quantity_keys[quantity].key : nullptr;
}

void ups_reading_clear(struct ups_reading *reading)
{
    *reading = ups_reading{};
    // Zeroed memory would read as UPS_ANSWERED, which is 0, so the outcome is set apart.
    reading->outcome = UPS_EMPTY;
    // 0 is a possible load or charge, so only NaN can mark a value as unknown.
    for (double &value : reading->values)
        value = NAN;
}

int ups_read_report_lines(const struct status_report *report, struct report_index *lines,
                          struct ups_reading *reading)
{
    ups_reading_clear(reading);
    if (report->result != STATUS_FETCH_OK) {
        // The index is built from empty text, so that lines is filled on this path as well and
        // doesn't point into a failed report.
        report_index_build(lines, "");
        reading->outcome = fetch_outcome(*report);
        copy_cut(reading->reason, sizeof reading->reason, report->error[0] != '\0' ? report->error : "the fetch failed");
        return reading->outcome;
    }
    // text is used twice: with len for the outcome and the error line, and as a terminated string
    // for the index. It has to end in a null byte.
    return read_text(std::string_view(report->text, static_cast<size_t>(report->len)), report->text, lines,
                     reading);
}

int ups_read_text_lines(const char *text, struct report_index *lines, struct ups_reading *reading)
{
    ups_reading_clear(reading);
    // The view measures text up to its null byte, so text must not be null.
    return read_text(text, text, lines, reading);
}

int ups_read_report(const struct status_report *report, struct ups_reading *reading)
{
    report_index lines;
    return ups_read_report_lines(report, &lines, reading);
}

int ups_read_text(const char *text, struct ups_reading *reading)
{
    report_index lines;
    return ups_read_text_lines(text, &lines, reading);
}

int ups_fetch_outcome(const struct status_report *report)
{
    return fetch_outcome(*report);
}

double ups_output_watts(const struct ups_reading *reading)
{
    double load = reading->values[UPS_LOAD];
    double nominal = reading->values[UPS_NOMINAL_POWER];
    if (reading->outcome != UPS_ANSWERED || std::isnan(load) || std::isnan(nominal))
        return NAN;
    return load * nominal / 100;
}

int ups_test_kind(const struct ups_reading *reading)
{
    if (reading->outcome != UPS_ANSWERED)
        return UPS_TEST_NONE;
    if (reading->flags & UPS_CAL)
        return UPS_TEST_CALIBRATION;
    // LASTXFER can still name a self-test long after it ended. Without this check such a UPS would
    // seem to be in a test while off battery.
    if ((reading->flags & UPS_ONBATT) == 0)
        return UPS_TEST_NONE;
    if (first_word(reading->self_test) == "IP" || names_self_test(reading->last_transfer))
        return UPS_TEST_SELF;
    return UPS_TEST_NONE;
}

int ups_test_result(const struct ups_reading *reading, char *result, size_t result_size, int *failed)
{
    std::string_view word = first_word(reading->self_test);
    copy_cut(result, result_size, word);
    *failed = 0;
    if (word.empty() || word == "IP")
        return 0;
    *failed = word != "OK" && word != "NO" ? 1 : 0;
    // "OK" and "NO" return 1 with *failed 0; any other word that gets here, such as "NG", returns
    // 1 with *failed 1.
    return 1;
}

void ups_flag_words(unsigned flags, char *words, size_t words_size)
{
    if (words_size == 0)
        return;
    size_t used = 0;
    words[0] = '\0';
    for (int bit = 0; bit < UPS_FLAG_COUNT; ++bit) {
        if ((flags & (1u << bit)) == 0)
            continue;
        const char *word = status_flag_word(bit);
        size_t need = std::strlen(word) + (used > 0 ? 1 : 0);
        // Words go in whole: the first one that doesn't fit ends the list, even if a later one
        // would. After a word of 6 letters, another of 6 needs 7 bytes with its blank, so
        // words_size must be at least 14 with the terminator.
        if (used + need >= words_size)
            return;
        // The blank replaces the terminator, and copy_cut ends the text anew.
        if (used > 0)
            words[used++] = ' ';
        copy_cut(words + used, words_size - used, word);
        used += std::strlen(word);
    }
}

} // extern "C"
