// The scenarios: which report, event log or error each listener answers
// with, and how a cycle's phases follow each other on the monotonic clock.
#include "simulator_scenarios.h"

#include "simulator_battery.h"
#include "text_helpers.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace {

// Longest file served; a report is about 1.5 KiB.
constexpr size_t FILE_MAX = 65536;
constexpr char DEFAULT_ERROR_REPLY[] = "ERR ACCESS-DENIED";
constexpr char UNAVAILABLE[] = "ERR DATA-UNAVAILABLE\n";
// Room for a sample directory and a scenario file name.
constexpr size_t SAMPLE_PATH_SIZE = 4096;
// Phases of one cycle scenario, and the event lines it keeps: the newest,
// as the daemon keeps a window of its log.
constexpr int CYCLE_PHASES_MAX = 16;
constexpr int CYCLE_LINES_MAX = 100;

// The named scenarios; those with a sample file serve it as the report.
struct scenario_name {
    const char *name;
    scenario_kind kind;
    const char *sample;
};
const scenario_name scenario_names[] = {
    {"online", scenario_kind::report, nullptr},
    {"onbatt", scenario_kind::report, "onbatt.txt"},
    {"lowbatt", scenario_kind::report, "lowbatt.txt"},
    {"commlost", scenario_kind::report, "commlost.txt"},
    {"error", scenario_kind::error, nullptr},
    {"silent", scenario_kind::silent, nullptr},
    {"slow", scenario_kind::report, nullptr},
};

} // namespace

// A cycle scenario: phases that follow each other on the monotonic clock
// from the simulator's start, and the event lines their changes wrote.
struct cycle_phase {
    const scenario_name *named;
    const char *status_file;
    long long ms;
};
struct cycle_state {
    cycle_phase phases[CYCLE_PHASES_MAX];
    int count;
    long long period_ms;
    long long started_ms;   // monotonic, at the start
    time_t started_wall;    // the wall clock then, for the lines' stamps
    int next_phase;         // the phase that begins at next_change_ms
    long long next_change_ms;
    std::string lines;      // the event lines written so far, newest last
    int line_count;
    bool has_battery;       // a battery scenario: its two phases' reports
    simulated_battery battery; // carry the battery's readings
};

namespace {

scenario_files files;
cycle_state cycles[SCENARIOS_MAX];
int cycle_count = 0;
// Paths in the sample directory: one per scenario, then the default report
// and event log.
char sample_paths[std::size(scenario_names) + 2][SAMPLE_PATH_SIZE];

// --- Reports -----------------------------------------------------------

// Reads the whole file into buf (cut to its size); -1 when unreadable.
long read_file(const char *path, char *buf, size_t size)
{
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    size_t got = std::fread(buf, 1, size, f);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? -1 : static_cast<long>(got);
}

// The file's content into text, or the daemon's answer for data it lacks;
// false when it cannot be read.
bool file_text(const char *path, std::string &text)
{
    static char content[FILE_MAX];
    long len = read_file(path, content, sizeof content);
    if (len < 0) {
        text = UNAVAILABLE;
        return false;
    }
    text.assign(content, static_cast<size_t>(len));
    return true;
}

// "2026-11-03 14:22:07 +0100" of wall in local time, as the daemon stamps
// its reports and log lines; empty when it has no local time.
void write_stamp(char *stamp, size_t size, time_t wall)
{
    tm local{};
    if (localtime_r(&wall, &local) == nullptr || std::strftime(stamp, size, "%Y-%m-%d %H:%M:%S %z", &local) == 0)
        stamp[0] = '\0';
}

// A report of the sample directory, not one named on the command line.
bool is_sample(const char *path)
{
    for (const char *sample : sample_paths)
        if (path == sample)
            return true;
    return false;
}

// Makes the value of report's DATE line now: a sample stands for a report
// the daemon has just written.
void stamp_now(std::string &report)
{
    size_t line = report.starts_with("DATE ") ? 0 : report.find("\nDATE ");
    if (line == std::string::npos)
        return;
    line += report[line] == '\n' ? 1 : 0;
    size_t end = report.find('\n', line);
    end = end == std::string::npos ? report.size() : end;
    size_t colon = report.find(':', line);
    if (colon >= end)
        return;
    char stamp[64];
    write_stamp(stamp, sizeof stamp, std::time(nullptr));
    report.replace(colon, end - colon, std::string(": ") + stamp);
}

// The status report in path: a sample carries the time it is served at
// in DATE, so that it never looks stale; a file named on the command line
// goes out as written (a scenario can fix its DATE there).
void report_text(const char *path, std::string &text)
{
    if (file_text(path, text) && is_sample(path))
        stamp_now(text);
}

// --- Cycles ------------------------------------------------------------

// The event lines a change from one phase's status to the next writes, as
// the daemon would: none when nothing the log speaks of changed.
void change_lines(std::string_view from, std::string_view to, const char *lines[2])
{
    lines[0] = lines[1] = nullptr;
    bool on_battery_before = from == "onbatt" || from == "lowbatt";
    if (to == "online")
        lines[0] = from == "commlost" ? "Communications with UPS restored"
                   : on_battery_before ? "Mains returned: running on line power" : nullptr;
    else if (to == "commlost")
        lines[0] = "Communications with UPS lost";
    else if (!on_battery_before)
        lines[0] = "Power failure: running on battery";
    if (to == "lowbatt" && from != "lowbatt")
        lines[lines[0] != nullptr ? 1 : 0] = "Battery low: shutdown imminent";
}

void add_cycle_line(cycle_state &c, long long at_ms, const char *text)
{
    time_t wall = c.started_wall + static_cast<time_t>((at_ms - c.started_ms) / 1000);
    char stamp[64];
    write_stamp(stamp, sizeof stamp, wall);
    c.lines.append(stamp).append("  ").append(text).append("\n");
    if (++c.line_count > CYCLE_LINES_MAX) {
        c.lines.erase(0, c.lines.find('\n') + 1);
        --c.line_count;
    }
}

// Writes the lines of every change up to now.  Far behind (nobody asked for
// hours), whole periods are skipped: only the newest lines are kept anyway.
void advance_cycle(cycle_state &c, long long now)
{
    long long behind = now - c.next_change_ms;
    if (c.count > 1 && behind > c.period_ms * CYCLE_LINES_MAX)
        c.next_change_ms += (behind / c.period_ms - CYCLE_LINES_MAX) * c.period_ms;
    while (c.next_change_ms <= now) {
        int index = c.next_phase;
        // Before the first phase the log is the sample's, which ends on line power.
        const char *from = c.next_change_ms == c.started_ms
                               ? "online"
                               : c.phases[(index + c.count - 1) % c.count].named->name;
        const char *lines[2];
        change_lines(from, c.phases[index].named->name, lines);
        for (const char *line : lines)
            if (line != nullptr)
                add_cycle_line(c, c.next_change_ms, line);
        if (c.count == 1) {
            c.next_change_ms = LLONG_MAX; // a phase alone stays
            return;
        }
        c.next_change_ms += c.phases[index].ms;
        c.next_phase = (index + 1) % c.count;
    }
}

const cycle_phase &current_phase(const cycle_state &c, long long now)
{
    if (c.count == 1)
        return c.phases[0];
    long long offset = (now - c.started_ms) % c.period_ms;
    int i = 0;
    while (offset >= c.phases[i].ms) {
        offset -= c.phases[i].ms;
        ++i;
    }
    return c.phases[i];
}

// The sample event log followed by the lines the cycle wrote.
void cycle_events(cycle_state &c, long long now, std::string &text)
{
    if (!file_text(files.events_file, text))
        return;
    advance_cycle(c, now);
    if (!text.empty() && text.back() != '\n')
        text.push_back('\n');
    text += c.lines;
}

// --- Parsing -----------------------------------------------------------

// DIR/NAME in slot, built on first use so that every listener of a
// scenario shares one path; null (and a message) when it does not fit.
const char *sample_path(size_t slot, const char *name)
{
    char *path = sample_paths[slot];
    if (path[0] != '\0')
        return path;
    int n = std::snprintf(path, SAMPLE_PATH_SIZE, "%s/%s", files.sample_dir, name);
    if (n >= 0 && static_cast<size_t>(n) < SAMPLE_PATH_SIZE)
        return path;
    path[0] = '\0';
    std::fprintf(stderr, "%s: sample directory name too long: %s\n", SIMULATOR_PROGRAM, files.sample_dir);
    return nullptr;
}

const scenario_name *find_scenario(std::string_view name)
{
    for (const scenario_name &s : scenario_names)
        if (name == s.name)
            return &s;
    return nullptr;
}

// One PHASE[=SECONDS] of a cycle; false when it is not one.
bool add_cycle_phase(cycle_state &c, std::string_view item)
{
    size_t equals = item.find('=');
    const scenario_name *s = find_scenario(item.substr(0, equals));
    if (s == nullptr || s->kind != scenario_kind::report || std::string_view(s->name) == "slow" ||
        c.count == CYCLE_PHASES_MAX)
        return false;
    cycle_phase &phase = c.phases[c.count++];
    phase.named = s;
    phase.ms = 0;
    if (equals != std::string_view::npos) {
        char seconds[32];
        std::string_view text = item.substr(equals + 1);
        if (text.size() >= sizeof seconds)
            return false;
        copy_cut(seconds, sizeof seconds, text);
        if ((phase.ms = parse_seconds(seconds)) < 0)
            return false;
    }
    phase.status_file = s->sample != nullptr ? sample_path(static_cast<size_t>(s - scenario_names), s->sample)
                                             : files.status_file;
    return phase.status_file != nullptr;
}

// cycle:PHASE=SECONDS,... into the scenario's cycle state; a single PHASE
// may go without SECONDS.
bool parse_cycle(scenario &sc, const char *phase_list)
{
    cycle_state &c = cycles[cycle_count];
    c = cycle_state{};
    std::string_view rest = phase_list;
    bool valid = true;
    while (valid) {
        size_t comma = rest.find(',');
        valid = add_cycle_phase(c, rest.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    for (int i = 0; valid && i < c.count; ++i) {
        valid = c.phases[i].ms > 0 || c.count == 1;
        c.period_ms += c.phases[i].ms;
    }
    if (!valid) {
        usage_error(SIMULATOR_PROGRAM, "invalid cycle '%s': give PHASE=SECONDS,... (PHASE online, onbatt, "
                                       "lowbatt or commlost; SECONDS 0.1 to 86400)", phase_list);
        return false;
    }
    sc.kind = scenario_kind::cycle;
    sc.cycle = &c;
    ++cycle_count;
    return true;
}

// battery[:SETTING=VALUE,...]: a cycle of its time on line and its
// outage, the reports of online and onbatt carrying the battery's readings.
bool parse_battery(scenario &sc, std::string_view settings)
{
    cycle_state &c = cycles[cycle_count];
    c = cycle_state{};
    char why[160];
    if (!simulated_battery_parse(settings, c.battery, why, sizeof why)) {
        usage_error(SIMULATOR_PROGRAM, "invalid battery '%.*s': %s", static_cast<int>(settings.size()),
                    settings.data(), why);
        return false;
    }
    if (!add_cycle_phase(c, "online") || !add_cycle_phase(c, "onbatt"))
        return false;
    c.phases[0].ms = c.battery.online_ms;
    c.phases[1].ms = c.battery.onbatt_ms;
    c.period_ms = c.battery.online_ms + c.battery.onbatt_ms;
    c.has_battery = true;
    sc.kind = scenario_kind::cycle;
    sc.cycle = &c;
    ++cycle_count;
    return true;
}

bool readable(const char *path)
{
    if (access(path, R_OK) == 0)
        return true;
    std::fprintf(stderr, "%s: cannot read %s: %s\n", SIMULATOR_PROGRAM, path, std::strerror(errno));
    return false;
}

} // namespace

bool scenario_set_files(const scenario_files &given)
{
    files = given;
    constexpr size_t status_slot = std::size(scenario_names), events_slot = status_slot + 1;
    if (files.status_file == nullptr && (files.status_file = sample_path(status_slot, "status.txt")) == nullptr)
        return false;
    return files.events_file != nullptr || (files.events_file = sample_path(events_slot, "events.txt")) != nullptr;
}

// Settled once all options are known: -s, -e and -x may follow the -a
// they apply to.
bool scenario_parse(const char *name, scenario &s)
{
    if (name == nullptr)
        name = files.error_reply != nullptr ? "error" : "online";
    s.kind = scenario_kind::report;
    s.drip = false;
    s.status_file = files.status_file;
    s.error_text = files.error_reply != nullptr ? files.error_reply : DEFAULT_ERROR_REPLY;
    s.cycle = nullptr;
    if (std::string_view(name).starts_with("cycle:"))
        return parse_cycle(s, name + 6);
    if (std::string_view(name) == "battery" || std::string_view(name).starts_with("battery:"))
        return parse_battery(s, name[7] == ':' ? name + 8 : "");
    if (std::strchr(name, '/') != nullptr) {
        s.status_file = name;
        return true;
    }
    std::string_view text = name;
    if (text.starts_with("error:")) {
        s.kind = scenario_kind::error;
        s.error_text = name + 6;
        return true;
    }
    const scenario_name *named = find_scenario(text);
    if (named == nullptr) {
        usage_error(SIMULATOR_PROGRAM, "unknown scenario '%s'", name);
        return false;
    }
    s.kind = named->kind;
    s.drip = text == "slow";
    if (named->sample != nullptr)
        s.status_file = sample_path(static_cast<size_t>(named - scenario_names), named->sample);
    return s.status_file != nullptr;
}

// Every file the scenario serves must be readable at the start.
bool scenario_readable(const scenario &s)
{
    if (!readable(files.events_file))
        return false;
    if (s.kind == scenario_kind::report && !readable(s.status_file))
        return false;
    for (int p = 0; s.cycle != nullptr && p < s.cycle->count; ++p)
        if (!readable(s.cycle->phases[p].status_file))
            return false;
    return true;
}

void scenarios_start(long long now_ms, std::time_t wall)
{
    for (int i = 0; i < cycle_count; ++i) {
        cycles[i].started_ms = cycles[i].next_change_ms = now_ms;
        cycles[i].started_wall = wall;
    }
}

namespace {

// The battery's report at now: the phase's, with the battery's readings,
// always of the time it is served at.
void battery_report(const cycle_state &c, long long now, std::string &text)
{
    if (!file_text(current_phase(c, now).status_file, text))
        return;
    simulated_battery_report(c.battery, simulated_battery_at(c.battery, now - c.started_ms), text);
    stamp_now(text);
}

} // namespace

bool scenario_answer(const scenario &s, std::string_view command, long long now_ms, std::string &text)
{
    switch (s.kind) {
    case scenario_kind::silent:
        return false;
    case scenario_kind::error:
        text = s.error_text;
        return true;
    default:
        break;
    }
    if (command == "status" && s.cycle != nullptr && s.cycle->has_battery)
        battery_report(*s.cycle, now_ms, text);
    else if (command == "status")
        report_text(s.cycle != nullptr ? current_phase(*s.cycle, now_ms).status_file : s.status_file, text);
    else if (command == "events" && s.cycle != nullptr)
        cycle_events(*s.cycle, now_ms, text);
    else if (command == "events")
        file_text(files.events_file, text);
    else
        text = "Unknown command\n";
    return true;
}

long long parse_seconds(const char *text)
{
    double value = 0;
    if (!parse_plain_seconds(text, value) || value < 0.1 || value > 86400)
        return -1;
    return std::llround(value * 1000);
}
