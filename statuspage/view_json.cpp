// JSON for scripts: the overview as {"ups": [HOST, ...]} and one host as
// HOST, each HOST with its status words, its numeric readings and every
// line of its report.
#include "json_writer.h"
#include "status_report.h"
#include "status_views.h"
#include "web_response.h"

#include <cstdio>
#include <cstring>

namespace {

struct reading_field {
    const char *name;
    const char *key;
};

const reading_field reading_fields[] = {
    {"load_percent", "LOADPCT"},
    {"battery_charge_percent", "BCHARGE"},
    {"runtime_minutes", "TIMELEFT"},
    {"battery_volts", "BATTV"},
    {"battery_nominal_volts", "NOMBATTV"},
    {"line_volts", "LINEV"},
    {"output_volts", "OUTPUTV"},
    {"transfer_low_volts", "LOTRANS"},
    {"transfer_high_volts", "HITRANS"},
    {"min_battery_charge_percent", "MBATTCHG"},
    {"min_runtime_minutes", "MINTIMEL"},
    {"internal_temp_celsius", "ITEMP"},
    {"line_frequency_hertz", "LINEFREQ"},
};

constexpr size_t KEY_SIZE = 64;
constexpr size_t VALUE_SIZE = 1024;

status_report single;

void write_status_words(const char *words)
{
    json_list list;
    web_write("[");
    char word[64];
    for (const char *p = words; *p;) {
        size_t len = std::strcspn(p, " ");
        if (len > 0) {
            json_next(list);
            std::snprintf(word, sizeof word, "%.*s", static_cast<int>(len), p);
            json_string(word);
        }
        p += len + (p[len] ? 1 : 0);
    }
    web_write("]");
}

// Only readings whose first word is a finite decimal number; the number
// goes out as the report wrote it.
void write_readings(const char *text)
{
    json_list list;
    web_write("{");
    char value[VALUE_SIZE];
    for (const reading_field &field : reading_fields) {
        double number = 0;
        if (!report_number(text, field.key, &number))
            continue;
        report_value(text, field.key, value, sizeof value);
        value[std::strcspn(value, " \t")] = '\0';
        json_member(list, field.name);
        json_number(number, value);
    }
    web_write("}");
}

// A key twice in a report would make two members of one name; the first
// line counts, as it does for report_value.
bool key_seen_before(const char *text, size_t line_start, const char *key)
{
    char other[KEY_SIZE];
    char value[8];
    for (size_t at = 0, next; (next = report_next_line(text, at, other, sizeof other, value,
                                                        sizeof value)) != 0 && next <= line_start;
         at = next)
        if (std::strcmp(other, key) == 0)
            return true;
    return false;
}

void write_report(const char *text)
{
    json_list list;
    web_write("{");
    char key[KEY_SIZE];
    char value[VALUE_SIZE];
    for (size_t at = 0, next;
         (next = report_next_line(text, at, key, sizeof key, value, sizeof value)) != 0;
         at = next) {
        if (key[0] == '\0' || key_seen_before(text, at, key))
            continue;
        json_member(list, key);
        json_string(value);
    }
    web_write("}");
}

void write_host(const host_entry &entry, const status_report &report)
{
    bool reachable = classify_fetch(report) == fetch_outcome::report;
    json_list host;
    web_write("{");
    json_member(host, "host");
    json_string(entry.host);
    json_member(host, "description");
    json_string(entry.description);
    json_member(host, "reachable");
    web_write(reachable ? "true" : "false");
    json_member(host, "error");
    if (reachable) {
        web_write("null");
    } else {
        char why[STATUS_ERROR_SIZE + 64];
        describe_failure(report, why, sizeof why);
        json_string(why);
    }
    char words[256] = "";
    if (reachable)
        report_status_words(report.text, words, sizeof words);
    json_member(host, "status");
    write_status_words(words);
    json_member(host, "readings");
    write_readings(reachable ? report.text : "");
    json_member(host, "report");
    write_report(reachable ? report.text : "");
    web_write("}");
}

} // namespace

void show_overview_json(const host_list_view &list, long long deadline_ms)
{
    status_report *reports = fetch_fleet(list, deadline_ms);
    web_headers(nullptr, "application/json");
    web_write("{\"ups\": [");
    for (int i = 0; i < list.count; ++i) {
        web_write(i > 0 ? ",\n  " : "\n  ");
        write_host(list.entries[i], reports[i]);
    }
    web_write(list.count > 0 ? "\n]" : "]");
    // Only when the list was cut, so that a list within its capacity keeps
    // the one member.
    if (list.dropped > 0)
        web_printf(",\n \"hosts_dropped\": %d", list.dropped);
    web_write("}\n");
}

void show_ups_json(const host_entry &entry, long long deadline_ms)
{
    status_report_init(&single, entry.host);
    status_fetch(&single, "status", deadline_ms);
    web_headers(outcome_status(classify_fetch(single)), "application/json");
    write_host(entry, single);
    web_write("\n");
}

void show_json_error(const char *status, const char *message)
{
    web_headers(status, "application/json");
    web_write("{\"error\": ");
    json_string(message);
    web_write("}\n");
}
