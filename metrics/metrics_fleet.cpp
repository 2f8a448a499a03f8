#include "metrics_fleet.h"

#include "metrics_text.h"
#include "status_report.h"
#include "text_helpers.h"
#include "ups_reading.h"
#include "web_request.h"

#include <cmath>

#include <iterator>

namespace {

// How a report's number becomes the metric's base unit.
enum class unit { as_is, percent, minutes };

struct reading {
    const char *name;
    const char *type;
    const char *help;
    int quantity; // ups_reading.h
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
     UPS_LOAD, unit::percent},
    {"ups_battery_charge_ratio", "gauge", "Battery charge as a fraction of full (BCHARGE / 100).", UPS_CHARGE,
     unit::percent},
    {"ups_battery_charge_min_ratio", "gauge",
     "Battery charge at which the daemon shuts the machines down (MBATTCHG / 100).", UPS_MIN_CHARGE, unit::percent},
    {"ups_battery_runtime_seconds", "gauge", "Estimated runtime on battery at the present load (TIMELEFT).",
     UPS_RUNTIME, unit::minutes},
    {"ups_battery_runtime_min_seconds", "gauge",
     "Runtime left at which the daemon shuts the machines down (MINTIMEL).", UPS_MIN_RUNTIME, unit::minutes},
    {"ups_battery_volts", "gauge", "Battery voltage (BATTV).", UPS_BATTERY_VOLTS, unit::as_is},
    {"ups_battery_nominal_volts", "gauge", "Nominal battery voltage (NOMBATTV).", UPS_NOMINAL_BATTERY_VOLTS, unit::as_is},
    {"ups_line_volts", "gauge", "Input line voltage (LINEV).", UPS_LINE_VOLTS, unit::as_is},
    {"ups_output_volts", "gauge", "Output voltage (OUTPUTV).", UPS_OUTPUT_VOLTS, unit::as_is},
    {"ups_transfer_low_volts", "gauge", "Line voltage below which the UPS goes to battery (LOTRANS).", UPS_TRANSFER_LOW,
     unit::as_is},
    {"ups_transfer_high_volts", "gauge", "Line voltage above which the UPS goes to battery (HITRANS).",
     UPS_TRANSFER_HIGH, unit::as_is},
    {"ups_line_frequency_hertz", "gauge", "Line frequency (LINEFREQ).", UPS_LINE_HERTZ, unit::as_is},
    {"ups_nominal_power_watts", "gauge", "Nominal output power of the UPS (NOMPOWER).", UPS_NOMINAL_POWER,
     unit::as_is},
    {"ups_temperature_celsius", "gauge", "Internal temperature of the UPS (ITEMP).", UPS_TEMPERATURE, unit::as_is},
    {"ups_transfers_total", "counter", "Transfers to battery since the daemon started (NUMXFERS).", UPS_TRANSFERS,
     unit::as_is},
    {"ups_battery_time_on_seconds", "gauge", "Time on battery of the present outage, 0 on line (TONBATT).",
     UPS_ON_BATTERY, unit::as_is},
    {"ups_battery_cumulative_on_seconds_total", "counter", "Time on battery since the daemon started (CUMONBATT).",
     UPS_CUMULATIVE_ON_BATTERY, unit::as_is},
};

// Room for one ups_info label value and for a report's status words; longer
// texts are cut (a cut UTF-8 sequence goes out as U+FFFD).
constexpr size_t INFO_VALUE_SIZE = 256;

void write_up(FILE *out, const status_report *reports, const ups_reading *readings_of, int count)
{
    metric_family up{"ups_up", "gauge", "1 when the UPS's status service answered with a report, else 0.", false};
    metric_family took{"ups_scrape_duration_seconds", "gauge",
                       "Time spent fetching the UPS's report, within the request's deadline.", false};
    for (int i = 0; i < count; ++i) {
        metric_label host{"ups", reports[i].host};
        metric_put_sample(out, up, &host, 1, readings_of[i].outcome == UPS_ANSWERED ? 1 : 0);
    }
    for (int i = 0; i < count; ++i) {
        metric_label host{"ups", reports[i].host};
        metric_put_sample(out, took, &host, 1, reports[i].seconds);
    }
}

bool answered(const ups_reading &reading)
{
    return reading.outcome == UPS_ANSWERED;
}

// The description comes from hosts.conf, so that alerts and dashboards can
// name a UPS as its administrator does ("Server room") and not by address.
void write_info(FILE *out, const status_report *reports, const char *const *descriptions,
                const ups_reading *readings_of, const report_index *lines_of, int count)
{
    metric_family info{"ups_info", "gauge",
                       "The UPS's model, serial number, firmware and name, and its description in hosts.conf; "
                       "always 1.",
                       false};
    for (int i = 0; i < count; ++i) {
        if (!answered(readings_of[i]))
            continue;
        const report_index &lines = lines_of[i];
        char model[INFO_VALUE_SIZE], serial[INFO_VALUE_SIZE], firmware[INFO_VALUE_SIZE], name[INFO_VALUE_SIZE];
        report_index_value(&lines, "MODEL", model, sizeof model);
        report_index_value(&lines, "SERIALNO", serial, sizeof serial);
        report_index_value(&lines, "FIRMWARE", firmware, sizeof firmware);
        report_index_value(&lines, "UPSNAME", name, sizeof name);
        const metric_label labels[] = {
            {"ups", reports[i].host}, {"model", model}, {"serial", serial}, {"firmware", firmware}, {"name", name},
            {"description", descriptions ? descriptions[i] : ""},
        };
        metric_put_sample(out, info, labels, std::size(labels), 1);
    }
}

// All nine flags of every reachable host, so that a query for a flag finds
// 0 rather than nothing when the UPS does not raise it.
void write_status(FILE *out, const status_report *reports, const ups_reading *readings_of, int count)
{
    metric_family status{"ups_status", "gauge",
                         "1 for each status word the UPS reports (its STATUS line, else STATFLAG), else 0.", false};
    for (int i = 0; i < count; ++i) {
        if (!answered(readings_of[i]))
            continue;
        // Every known word, in bit order, so each host has all nine series.
        for (int bit = 0; bit < UPS_FLAG_COUNT; ++bit) {
            const metric_label labels[] = {{"ups", reports[i].host}, {"flag", status_flag_word(bit)}};
            metric_put_sample(out, status, labels, std::size(labels), (readings_of[i].flags >> bit) & 1u);
        }
    }
}

void write_readings(FILE *out, const status_report *reports, const ups_reading *readings_of, int count)
{
    for (const reading &r : readings) {
        metric_family family{r.name, r.type, r.help, false};
        for (int i = 0; i < count; ++i) {
            double number = readings_of[i].values[r.quantity];
            if (!answered(readings_of[i]) || std::isnan(number))
                continue;
            metric_label host{"ups", reports[i].host};
            metric_put_sample(out, family, &host, 1, in_base_unit(number, r.from));
        }
    }
}

// The UPS reports neither watts nor a power meter's reading: its output
// power is worked out of its load percentage and its rating, where the
// report has both.
void write_output_watts(FILE *out, const status_report *reports, const ups_reading *readings_of, int count)
{
    metric_family watts{"ups_output_watts", "gauge",
                        "Output power, estimated as LOADPCT x NOMPOWER / 100 (the UPS measures no watts).", false};
    for (int i = 0; i < count; ++i) {
        double number = ups_output_watts(&readings_of[i]);
        if (std::isnan(number))
            continue;
        metric_label host{"ups", reports[i].host};
        metric_put_sample(out, watts, &host, 1, number);
    }
}

// DATE tells a report that is fresh from one a daemon keeps serving after
// it lost its UPS; BATTDATE is when the battery was fitted.  Each only when
// it reads as a date.
void write_dates(FILE *out, const status_report *reports, const ups_reading *readings_of, int count)
{
    metric_family date{"ups_report_timestamp_seconds", "gauge",
                       "Unix time at which the daemon wrote the report (DATE, with its zone offset).", false};
    metric_family battery{"ups_battery_date_timestamp_seconds", "gauge",
                          "Unix time of 00:00 UTC on the day the battery was fitted (BATTDATE).", false};
    for (int i = 0; i < count; ++i) {
        const ups_reading &r = readings_of[i];
        if (!answered(r))
            continue;
        metric_label host{"ups", reports[i].host};
        if (r.dated)
            metric_put_sample(out, date, &host, 1, static_cast<double>(r.date_seconds));
        if (r.battery_day != 0)
            metric_put_sample(out, battery, &host, 1, static_cast<double>(r.battery_day));
    }
}

// Whether a test runs, for every reachable host (so an alert can rely on a
// 0), and when the last self-test was, where the report says.
void write_tests(FILE *out, const status_report *reports, const ups_reading *readings_of, int count)
{
    metric_family running{"ups_selftest_running", "gauge",
                          "1 while the UPS runs a self-test or a calibration: it is on battery for a test, "
                          "not for an outage; else 0.",
                          false};
    metric_family last{"ups_last_selftest_timestamp_seconds", "gauge",
                       "Unix time of the UPS's last self-test (LASTSTEST, else XONBATT when LASTXFER names a "
                       "self test).",
                       false};
    for (int i = 0; i < count; ++i) {
        if (!answered(readings_of[i]))
            continue;
        metric_label host{"ups", reports[i].host};
        metric_put_sample(out, running, &host, 1, ups_test_kind(&readings_of[i]) != UPS_TEST_NONE ? 1 : 0);
    }
    for (int i = 0; i < count; ++i) {
        if (!answered(readings_of[i]) || readings_of[i].last_self_test == 0)
            continue;
        metric_label host{"ups", reports[i].host};
        metric_put_sample(out, last, &host, 1, static_cast<double>(readings_of[i].last_self_test));
    }
}

// A text reading as an info series: 1 with the text as its label, none when
// the report lacks it or leaves it empty.
const char *self_test_of(const ups_reading &r)
{
    return r.self_test;
}

const char *last_transfer_of(const ups_reading &r)
{
    return r.last_transfer;
}

struct text_reading {
    const char *name;
    const char *help;
    const char *(*text)(const ups_reading &);
    const char *label;
    bool first_word; // the label takes the value's first word only
};

constexpr text_reading text_readings[] = {
    {"ups_selftest_info", "The result of the last self test (SELFTEST's first word, e.g. OK or NO); always 1.",
     self_test_of, "result", true},
    {"ups_last_transfer_info", "Why the UPS last went to battery (LASTXFER); always 1.", last_transfer_of, "reason",
     false},
};

void write_text_readings(FILE *out, const status_report *reports, const ups_reading *readings_of, int count)
{
    for (const text_reading &r : text_readings) {
        metric_family family{r.name, "gauge", r.help, false};
        for (int i = 0; i < count; ++i) {
            const char *value = r.text(readings_of[i]);
            if (!answered(readings_of[i]) || value[0] == '\0')
                continue;
            char label[INFO_VALUE_SIZE];
            copy_cut(label, sizeof label, r.first_word ? first_word(value) : std::string_view(value));
            const metric_label labels[] = {{"ups", reports[i].host}, {r.label, label}};
            metric_put_sample(out, family, labels, std::size(labels), 1);
        }
    }
}

// Every report read once: each family reads a few of every report's
// readings, ups_info a few more of its lines.  Module storage, one scrape
// per process.
ups_reading fleet_readings[HOST_LIST_MAX];
report_index fleet_lines[HOST_LIST_MAX];

} // namespace

void write_fleet_metrics(FILE *out, const status_report *reports, const char *const *descriptions, int count,
                         bool list_readable, int list_dropped)
{
    if (count > HOST_LIST_MAX)
        count = HOST_LIST_MAX;
    for (int i = 0; i < count; ++i)
        ups_read_report_lines(&reports[i], &fleet_lines[i], &fleet_readings[i]);
    write_up(out, reports, fleet_readings, count);
    write_info(out, reports, descriptions, fleet_readings, fleet_lines, count);
    write_status(out, reports, fleet_readings, count);
    write_readings(out, reports, fleet_readings, count);
    write_output_watts(out, reports, fleet_readings, count);
    write_dates(out, reports, fleet_readings, count);
    write_tests(out, reports, fleet_readings, count);
    write_text_readings(out, reports, fleet_readings, count);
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
