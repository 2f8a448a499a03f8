// JSON for scripts: the overview as {"ups": [HOST, ...]} and one host as
// HOST, each HOST with its status words, its numeric readings and every
// line of its report.
#include "host_state.h"
#include "json_writer.h"
#include "status_report.h"
#include "text_helpers.h"
#include "status_views.h"
#include "view_energy.h"
#include "view_battery.h"
#include "view_history.h"
#include "view_tests.h"
#include "web_response.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <ctime>

namespace {

struct reading_field {
    const char *name;
    int quantity; // ups_reading.h
};

const reading_field reading_fields[] = {
    {"load_percent", UPS_LOAD},
    {"battery_charge_percent", UPS_CHARGE},
    {"runtime_minutes", UPS_RUNTIME},
    {"battery_volts", UPS_BATTERY_VOLTS},
    {"battery_nominal_volts", UPS_NOMINAL_BATTERY_VOLTS},
    {"line_volts", UPS_LINE_VOLTS},
    {"output_volts", UPS_OUTPUT_VOLTS},
    {"transfer_low_volts", UPS_TRANSFER_LOW},
    {"transfer_high_volts", UPS_TRANSFER_HIGH},
    {"min_battery_charge_percent", UPS_MIN_CHARGE},
    {"min_runtime_minutes", UPS_MIN_RUNTIME},
    {"internal_temp_celsius", UPS_TEMPERATURE},
    {"line_frequency_hertz", UPS_LINE_HERTZ},
    {"nominal_power_watts", UPS_NOMINAL_POWER},
};

constexpr size_t KEY_SIZE = 64;
constexpr size_t VALUE_SIZE = 1024;

host_state states[HOST_LIST_MAX];

void write_status_words(std::FILE *out, const char *words)
{
    json_list list;
    web_write(out, "[");
    char word[64];
    for_each_word(words, [&](std::string_view each) {
        json_next(out, list);
        copy_cut(word, sizeof word, each);
        json_string(out, word);
    });
    web_write(out, "]");
}

// Only the readings the client's reading knows (a finite decimal number a
// UPS can report); the number goes out as the report wrote it.
void write_readings(std::FILE *out, const ups_reading &reading)
{
    json_list list;
    web_write(out, "{");
    for (const reading_field &field : reading_fields) {
        double number = reading.values[field.quantity];
        if (std::isnan(number))
            continue;
        json_member(out, list, field.name);
        json_number(out, number, reading.written[field.quantity]);
    }
    web_write(out, "}");
}

// The keys a report's object has had, as they went out (cut to KEY_SIZE -
// 1 characters, so two long keys that differ only past the cut are one
// name): a key twice would make two members of one name, and the first
// line counts, as it does for report_value.  One look-up a line, however
// long the report: comparing each line with every earlier one would make
// a long report cost the square of its lines.
struct written_keys {
    // Open addressing, at most half full: a report of STATUS_REPORT_SIZE
    // bytes has at most half as many lines.
    std::string_view slots[STATUS_REPORT_SIZE];
    size_t mask;
};
written_keys written;

// Room for a report of length bytes; only that much is cleared.
void forget_keys(size_t length)
{
    size_t size = 64;
    while (size < length + 2 && size < std::size(written.slots))
        size *= 2;
    written.mask = size - 1;
    for (size_t i = 0; i < size; ++i)
        written.slots[i] = {};
}

// Whether key is new, and now written.
bool first_time(std::string_view key)
{
    size_t hash = 14695981039346656037u; // FNV-1a
    for (char c : key)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    for (size_t at = hash & written.mask;; at = (at + 1) & written.mask) {
        std::string_view &slot = written.slots[at];
        if (slot.data() == nullptr) {
            slot = key;
            return true;
        }
        if (slot == key)
            return false;
    }
}

void write_lines(std::FILE *out, json_list &list, const report_index &lines)
{
    char key[KEY_SIZE];
    for (int i = 0; i < lines.count; ++i) {
        const report_index_line &line = lines.lines[i];
        size_t cut = line.key_len < KEY_SIZE - 1 ? line.key_len : KEY_SIZE - 1;
        if (cut == 0 || !first_time({line.key, cut}))
            continue;
        copy_cut(key, sizeof key, {line.key, cut});
        json_member(out, list, key);
        json_string_n(out, line.value, line.value_len < VALUE_SIZE ? line.value_len : VALUE_SIZE - 1);
    }
}

void write_report(std::FILE *out, const report_index &report)
{
    json_list list;
    web_write(out, "{");
    forget_keys(std::strlen(report.text));
    write_lines(out, list, report);
    // Lines past the index's capacity, which no real report has: indexed
    // in turn, a chunk at a time.
    static report_index more; // too large for the stack
    for (const char *rest = report.text + report.rest; *rest != '\0'; rest = more.text + more.rest) {
        report_index_build(&more, rest);
        write_lines(out, list, more);
    }
    web_write(out, "}");
}

// Where the data came from and how old it is.
void write_times(std::FILE *out, json_list &host, const host_state &state)
{
    json_member(out, host, "source");
    json_string(out, state.source == data_source::live ? "live" : "recorder");
    json_member(out, host, "as_of");
    json_time(out, state.as_of);
    json_member(out, host, "last_seen");
    json_time(out, state.last_seen);
    json_member(out, host, "on_battery_since");
    json_time(out, state.on_battery_since);
    json_member(out, host, "report_age_seconds");
    long long age = 0;
    if (report_age(state, &age))
        web_printf(out, "%lld", age);
    else
        web_write(out, "null");
}

// The members of a host's object, without its braces.
void write_host_members(std::FILE *out, json_list &host, const host_state &state)
{
    json_member(out, host, "host");
    json_string(out, state.entry->host);
    json_member(out, host, "description");
    json_string(out, state.entry->description);
    // The page's verdict on the host, as a token.
    json_member(out, host, "state");
    json_string(out, state.badge.token);
    json_member(out, host, "reachable");
    web_write(out, state.reachable ? "true" : "false");
    json_member(out, host, "error");
    if (state.reachable)
        web_write(out, "null");
    else
        json_string(out, state.why);
    json_member(out, host, "status");
    write_status_words(out, state.words);
    json_member(out, host, "readings");
    write_readings(out, state.reading);
    json_member(out, host, "report");
    write_report(out, state.lines);
    write_times(out, host, state);
}

void write_host(std::FILE *out, const host_state &state)
{
    json_list host;
    web_write(out, "{");
    write_host_members(out, host, state);
    web_write(out, "}");
}

// Why the recorder's database in use cannot be read, as the page says it;
// only then.
void write_database_error(std::FILE *out, const recorder_source &source)
{
    if (source.error[0] == '\0')
        return;
    web_write(out, ",\n \"database_error\": ");
    json_string(out, source.error);
}

} // namespace

void show_overview_json(std::FILE *out, const host_list_view &list, const recorder_source &source,
                        long long deadline_ms)
{
    int count = collect_fleet_states(list, source, deadline_ms, states);
    web_headers(out, nullptr, "application/json");
    web_write(out, "{\"ups\": [");
    for (int i = 0; i < count; ++i) {
        web_write(out, i > 0 ? ",\n  " : "\n  ");
        write_host(out, states[i]);
    }
    web_write(out, count > 0 ? "\n]" : "]");
    write_fleet_notes_json(out, list, source);
    web_write(out, "}\n");
}

void write_fleet_notes_json(std::FILE *out, const host_list_view &list, const recorder_source &source)
{
    // Only when there is something to say, so that a readable list within
    // its capacity keeps the one member.  A script that sees 127.0.0.1
    // alone learns why, as the page's reader does.
    if (list.dropped > 0)
        web_printf(out, ",\n \"hosts_dropped\": %d", list.dropped);
    if (!list.readable) {
        web_write(out, ",\n \"hosts_list_error\": ");
        json_string(out, list.why);
    }
    write_database_error(out, source);
}

void show_ups_json(std::FILE *out, const host_list_view &list, const host_entry &entry,
                   const recorder_source &source, const history_range &range, long long deadline_ms)
{
    host_state &state = states[0];
    collect_host_state(list, entry, source, deadline_ms, &state);
    web_headers(out, outcome_status(state.outcome), "application/json");
    json_list host;
    web_write(out, "{");
    write_host_members(out, host, state);
    // What only the host's own document has: its past.
    write_history_json(out, source, entry.host, range, std::time(nullptr));
    write_tests_json(out, source, entry.host, std::time(nullptr));
    write_energy_json(out, source, state, std::time(nullptr));
    write_battery_json(out, source, entry.host, std::time(nullptr));
    write_database_error(out, source);
    web_write(out, "}\n");
}

void show_json_error(std::FILE *out, const char *status, const char *message)
{
    web_headers(out, status, "application/json");
    web_write(out, "{\"error\": ");
    json_string(out, message);
    web_write(out, "}\n");
}
