#include "metrics_fleet.h"

#include "metrics_text.h"
#include "status_queries.h"
#include "status_report.h"
#include "status_text.h"
#include "web_request.h"

#include <iterator>

namespace {

// How a report's number becomes the metric's base unit.
enum class unit { as_is, percent, minutes };

struct reading {
    const char *name;
    const char *type;
    const char *help;
    const char *key;
    unit from;
};

double in_base_unit(double number, unit from)
{
    switch (from) {
    case unit::percent: return number / 100;
    case unit::minutes: return number * 60;
    case unit::as_is: break;
    }
    return number;
}

constexpr reading readings[] = {
    {"ups_load_ratio", "gauge", "Load on the UPS output as a fraction of its capacity (LOADPCT / 100).",
     "LOADPCT", unit::percent},
    {"ups_battery_charge_ratio", "gauge", "Battery charge as a fraction of full (BCHARGE / 100).", "BCHARGE",
     unit::percent},
    {"ups_battery_charge_min_ratio", "gauge",
     "Battery charge at which the daemon shuts the machines down (MBATTCHG / 100).", "MBATTCHG", unit::percent},
    {"ups_battery_runtime_seconds", "gauge", "Estimated runtime on battery at the present load (TIMELEFT).",
     "TIMELEFT", unit::minutes},
    {"ups_battery_runtime_min_seconds", "gauge",
     "Runtime left at which the daemon shuts the machines down (MINTIMEL).", "MINTIMEL", unit::minutes},
    {"ups_battery_volts", "gauge", "Battery voltage (BATTV).", "BATTV", unit::as_is},
    {"ups_battery_nominal_volts", "gauge", "Nominal battery voltage (NOMBATTV).", "NOMBATTV", unit::as_is},
    {"ups_line_volts", "gauge", "Input line voltage (LINEV).", "LINEV", unit::as_is},
    {"ups_output_volts", "gauge", "Output voltage (OUTPUTV).", "OUTPUTV", unit::as_is},
    {"ups_transfer_low_volts", "gauge", "Line voltage below which the UPS goes to battery (LOTRANS).", "LOTRANS",
     unit::as_is},
    {"ups_transfer_high_volts", "gauge", "Line voltage above which the UPS goes to battery (HITRANS).",
     "HITRANS", unit::as_is},
    {"ups_line_frequency_hertz", "gauge", "Line frequency (LINEFREQ).", "LINEFREQ", unit::as_is},
    {"ups_temperature_celsius", "gauge", "Internal temperature of the UPS (ITEMP).", "ITEMP", unit::as_is},
    {"ups_transfers_total", "counter", "Transfers to battery since the daemon started (NUMXFERS).", "NUMXFERS",
     unit::as_is},
    {"ups_battery_time_on_seconds", "gauge", "Time on battery of the present outage, 0 on line (TONBATT).",
     "TONBATT", unit::as_is},
    {"ups_battery_cumulative_on_seconds_total", "counter", "Time on battery since the daemon started (CUMONBATT).",
     "CUMONBATT", unit::as_is},
};

// Room for one ups_info label value and for a report's status words; longer
// texts are cut (a cut UTF-8 sequence goes out as U+FFFD).
constexpr size_t INFO_VALUE_SIZE = 256;
constexpr size_t WORDS_SIZE = 256;

void write_up(FILE *out, const status_report *reports, int count)
{
    metric_family up{"ups_up", "gauge", "1 when the UPS's status service answered with a report, else 0.", false};
    metric_family took{"ups_scrape_duration_seconds", "gauge",
                       "Time spent fetching the UPS's report, within the request's deadline.", false};
    for (int i = 0; i < count; ++i) {
        metric_label host{"ups", reports[i].host};
        metric_put_sample(out, up, &host, 1, report_answered(&reports[i]) ? 1 : 0);
    }
    for (int i = 0; i < count; ++i) {
        metric_label host{"ups", reports[i].host};
        metric_put_sample(out, took, &host, 1, reports[i].seconds);
    }
}

// The description comes from hosts.conf, so that alerts and dashboards can
// name a UPS as its administrator does ("Server room") and not by address.
void write_info(FILE *out, const status_report *reports, const char *const *descriptions,
                const report_index *lines, int count)
{
    metric_family info{"ups_info", "gauge",
                       "The UPS's model, serial number, firmware and name, and its description in hosts.conf; "
                       "always 1.",
                       false};
    for (int i = 0; i < count; ++i) {
        if (!report_answered(&reports[i]))
            continue;
        char model[INFO_VALUE_SIZE], serial[INFO_VALUE_SIZE], firmware[INFO_VALUE_SIZE], name[INFO_VALUE_SIZE];
        report_index_value(&lines[i], "MODEL", model, sizeof model);
        report_index_value(&lines[i], "SERIALNO", serial, sizeof serial);
        report_index_value(&lines[i], "FIRMWARE", firmware, sizeof firmware);
        report_index_value(&lines[i], "UPSNAME", name, sizeof name);
        const metric_label labels[] = {
            {"ups", reports[i].host}, {"model", model}, {"serial", serial}, {"firmware", firmware}, {"name", name},
            {"description", descriptions ? descriptions[i] : ""},
        };
        metric_put_sample(out, info, labels, std::size(labels), 1);
    }
}

// All nine flags of every reachable host, so that a query for a flag finds
// 0 rather than nothing when the UPS does not raise it.
void write_status(FILE *out, const status_report *reports, const report_index *lines, int count)
{
    metric_family status{"ups_status", "gauge",
                         "1 for each status word the UPS reports (its STATUS line, else STATFLAG), else 0.", false};
    for (int i = 0; i < count; ++i) {
        if (!report_answered(&reports[i]))
            continue;
        char words[WORDS_SIZE];
        report_index_status_words(&lines[i], words, sizeof words);
        unsigned flags = status_word_flags(words);
        // Every known word, in bit order, so each host has all nine series.
        for (int bit = 0; bit < UPS_FLAG_COUNT; ++bit) {
            const metric_label labels[] = {{"ups", reports[i].host}, {"flag", status_flag_word(bit)}};
            metric_put_sample(out, status, labels, std::size(labels), (flags >> bit) & 1u);
        }
    }
}

void write_readings(FILE *out, const status_report *reports, const report_index *lines, int count)
{
    for (const reading &r : readings) {
        metric_family family{r.name, r.type, r.help, false};
        for (int i = 0; i < count; ++i) {
            double number;
            if (!report_answered(&reports[i]) || !report_index_number(&lines[i], r.key, &number))
                continue;
            metric_label host{"ups", reports[i].host};
            metric_put_sample(out, family, &host, 1, in_base_unit(number, r.from));
        }
    }
}

// DATE tells a report that is fresh from one a daemon keeps serving after
// it lost its UPS; BATTDATE is when the battery was fitted.  Each only when
// it reads as a date.
void write_dates(FILE *out, const status_report *reports, const report_index *lines, int count)
{
    metric_family date{"ups_report_timestamp_seconds", "gauge",
                       "Unix time at which the daemon wrote the report (DATE, with its zone offset).", false};
    metric_family battery{"ups_battery_date_timestamp_seconds", "gauge",
                          "Unix time of 00:00 UTC on the day the battery was fitted (BATTDATE).", false};
    for (int i = 0; i < count; ++i) {
        if (!report_answered(&reports[i]))
            continue;
        char value[INFO_VALUE_SIZE];
        long long seconds;
        metric_label host{"ups", reports[i].host};
        if (report_index_value(&lines[i], "DATE", value, sizeof value) && report_date_seconds(value, &seconds))
            metric_put_sample(out, date, &host, 1, static_cast<double>(seconds));
        if (report_index_value(&lines[i], "BATTDATE", value, sizeof value) &&
            report_day_seconds(value, &seconds))
            metric_put_sample(out, battery, &host, 1, static_cast<double>(seconds));
    }
}

// A text reading as an info series: 1 with the text as its label, none when
// the report lacks the key or leaves it empty.
struct text_reading {
    const char *name;
    const char *help;
    const char *key;
    const char *label;
    bool first_word; // the label takes the value's first word only
};

constexpr text_reading text_readings[] = {
    {"ups_selftest_info", "The result of the last self test (SELFTEST's first word, e.g. OK or NO); always 1.",
     "SELFTEST", "result", true},
    {"ups_last_transfer_info", "Why the UPS last went to battery (LASTXFER); always 1.", "LASTXFER", "reason",
     false},
};

void write_text_readings(FILE *out, const status_report *reports, const report_index *lines, int count)
{
    for (const text_reading &r : text_readings) {
        metric_family family{r.name, "gauge", r.help, false};
        for (int i = 0; i < count; ++i) {
            char value[INFO_VALUE_SIZE];
            if (!report_answered(&reports[i]) || !report_index_value(&lines[i], r.key, value, sizeof value) ||
                value[0] == '\0')
                continue;
            char label[INFO_VALUE_SIZE];
            copy_cut(label, sizeof label, r.first_word ? first_word(value) : std::string_view(value));
            const metric_label labels[] = {{"ups", reports[i].host}, {r.label, label}};
            metric_put_sample(out, family, labels, std::size(labels), 1);
        }
    }
}

// The lines of every report, indexed once: each family reads a few keys of
// every report, and scanning the texts anew for each was most of the cost.
// Module storage, one scrape per process.
report_index report_lines[HOST_LIST_MAX];

} // namespace

void write_fleet_metrics(FILE *out, const status_report *reports, const char *const *descriptions, int count,
                         bool list_readable, int list_dropped)
{
    if (count > HOST_LIST_MAX)
        count = HOST_LIST_MAX;
    for (int i = 0; i < count; ++i)
        report_index_build(&report_lines[i], reports[i].text);
    write_up(out, reports, count);
    write_info(out, reports, descriptions, report_lines, count);
    write_status(out, reports, report_lines, count);
    write_readings(out, reports, report_lines, count);
    write_dates(out, reports, report_lines, count);
    write_text_readings(out, reports, report_lines, count);
    metric_family readable{"ups_hosts_list_readable", "gauge",
                           "1 when hosts.conf could be read; 0 when it cannot, and only 127.0.0.1 is asked.", false};
    metric_put_sample(out, readable, nullptr, 0, list_readable ? 1 : 0);
    metric_family dropped{"ups_hosts_list_dropped", "gauge",
                          "MONITOR lines of hosts.conf past the list's capacity of 512 hosts, left out; "
                          "0 when none.",
                          false};
    static_assert(HOST_LIST_MAX == 512, "the help text names the capacity");
    metric_put_sample(out, dropped, nullptr, 0, list_dropped);
}
