// The SQL of every statement the store prepares, in the order of enum stmt.
//
// Tables keyed (host, time) are WITHOUT ROWID: the key is the table, so a
// host's rows of a time range are one range of the tree, read in order.
// Statements over all hosts name them as "host IN (SELECT id FROM hosts)"
// so that SQLite seeks each host's range instead of scanning the table.
#include "history_internal.h"

#include "status_report.h"

// A constant of the C code in SQL text: the status bits are hex literals,
// which SQLite reads as the same integers.
#define SQL_CONSTANT(name) SQL_LITERAL(name)
#define SQL_LITERAL(text) #text

// Seconds of a sample on battery, 0 for one on line power.
#define SECONDS_ON_BATTERY "CASE WHEN flags & " SQL_CONSTANT(UPS_ONBATT) " THEN seconds ELSE 0 END"

// One roll-up: the samples of [?1, ?2) grouped per host and bucket of
// width seconds, into table.  Means are rounded to whole hundredths like
// every reading; seconds on battery and seconds reachable are the sums of
// what the samples stand for.
#define ROLL_UP_SQL(table, width)                                                                          \
    "INSERT OR REPLACE INTO " table " (host, time, load_min, load_mean, load_max, charge_min, charge_mean,"  \
    " charge_max, runtime_min, runtime_mean, runtime_max, linev_min, linev_mean, linev_max, onbatt_s,"      \
    " reachable_s, temp_mean, energy, energy_s)"                                                             \
    " SELECT host, time - time % " width " AS bucket,"                                                      \
    " min(load), CAST(round(avg(load)) AS INTEGER), max(load),"                                              \
    " min(charge), CAST(round(avg(charge)) AS INTEGER), max(charge),"                                        \
    " min(runtime), CAST(round(avg(runtime)) AS INTEGER), max(runtime),"                                     \
    " min(linev), CAST(round(avg(linev)) AS INTEGER), max(linev),"                                           \
    " sum(" SECONDS_ON_BATTERY "),"                                                                          \
    " sum(CASE WHEN error IS NULL THEN seconds ELSE 0 END),"                                               \
    " CAST(round(avg(temp)) AS INTEGER),"                                                                    \
    " CAST(round(sum(watts * seconds) / 3600.0) AS INTEGER), sum(CASE WHEN watts IS NOT NULL THEN seconds END)" \
    " FROM samples WHERE host IN (SELECT id FROM hosts) AND time >= ?1 AND time < ?2"                      \
    " GROUP BY host, bucket"

// Rows of a roll-up table for a chart: (time, four means, weight, seconds
// on battery, seconds reachable, four lowest, four highest).  A mean weighs
// as much as the seconds the host was reachable in its bucket.
#define ROLL_UP_ROWS(table)                                                                                \
    " SELECT time AS t, load_mean AS load, charge_mean AS charge, runtime_mean AS runtime,"                 \
    " linev_mean AS linev, reachable_s AS w, onbatt_s AS onbatt, reachable_s AS reach,"                      \
    " load_min AS load_lo, charge_min AS charge_lo, runtime_min AS runtime_lo, linev_min AS linev_lo,"       \
    " load_max AS load_hi, charge_max AS charge_hi, runtime_max AS runtime_hi, linev_max AS linev_hi"        \
    " FROM " table

// A sample is its own lowest and highest.
#define SAMPLE_ROWS                                                                                        \
    " SELECT time AS t, load, charge, runtime, linev,"                                                       \
    " CASE WHEN error IS NULL THEN seconds ELSE 0 END AS w,"                                                 \
    " " SECONDS_ON_BATTERY " AS onbatt,"                                                                     \
    " CASE WHEN error IS NULL THEN seconds ELSE 0 END AS reach,"                                             \
    " load AS load_lo, charge AS charge_lo, runtime AS runtime_lo, linev AS linev_lo,"                       \
    " load AS load_hi, charge AS charge_hi, runtime AS runtime_hi, linev AS linev_hi FROM samples"

// The points of a chart from the rows of source: ?1 host, ?2 from, ?3 to,
// ?4 step.  Each step has its weighed means, then the lowest and highest
// of its rows.
#define CHART_POINTS                                                                                       \
    " SELECT t - t % ?4 AS step, total(load * w) / sum(CASE WHEN load IS NOT NULL THEN w END),"               \
    " total(charge * w) / sum(CASE WHEN charge IS NOT NULL THEN w END),"                                       \
    " total(runtime * w) / sum(CASE WHEN runtime IS NOT NULL THEN w END),"                                     \
    " total(linev * w) / sum(CASE WHEN linev IS NOT NULL THEN w END),"                                         \
    " max(onbatt) > 0, max(reach) > 0, count(*),"                                                            \
    " min(load_lo), min(charge_lo), min(runtime_lo), min(linev_lo),"                                          \
    " max(load_hi), max(charge_hi), max(runtime_hi), max(linev_hi) FROM source GROUP BY step ORDER BY step"

// A host's samples of the ongoing discharge in table as it ends at ?2:
// from its start up to its end, the end's own sample only when ?3 (the
// host went silent, and its end is its last good poll, on battery).
#define DISCHARGE_SAMPLES(table)                                                                           \
    " FROM samples s WHERE s.host = ?1 AND s.error IS NULL AND s.time >= " table ".start_time"              \
    " AND (s.time < ?2 OR (?3 AND s.time = ?2))"
#define FIRST_OF(table, column)                                                                            \
    "(SELECT s." column DISCHARGE_SAMPLES(table) " AND s." column " IS NOT NULL ORDER BY s.time LIMIT 1)"
#define LAST_OF(table, column)                                                                             \
    "(SELECT s." column DISCHARGE_SAMPLES(table) " AND s." column " IS NOT NULL ORDER BY s.time DESC LIMIT 1)"
// A mean weighs each sample by the seconds it stands for.
#define MEAN_OF(table, column)                                                                             \
    "(SELECT CAST(round(total(s." column " * s.seconds) / sum(CASE WHEN s." column " IS NOT NULL"           \
    " THEN s.seconds END)) AS INTEGER)" DISCHARGE_SAMPLES(table) ")"

// What a discharge keeps, worked out of its samples as it ends: the start's
// charge and runtime stay as they were when known.  Samples already pruned
// (a discharge of more than two days) or never written leave them NULL.
#define FINISH_DISCHARGE_SQL(table)                                                                        \
    "UPDATE " table " SET start_charge = coalesce(start_charge, " FIRST_OF(table, "charge") "),"            \
    " start_runtime = coalesce(start_runtime, " FIRST_OF(table, "runtime") "),"                             \
    " end_charge = " LAST_OF(table, "charge") ", end_runtime = " LAST_OF(table, "runtime") ","              \
    " readings_end = (SELECT max(s.time)" DISCHARGE_SAMPLES(table) " AND s.charge IS NOT NULL),"             \
    " start_battv = " FIRST_OF(table, "battv") ", end_battv = " LAST_OF(table, "battv") ","                 \
    " lowest_battv = (SELECT min(s.battv)" DISCHARGE_SAMPLES(table) "),"                                     \
    " mean_load = " MEAN_OF(table, "load") ", mean_temp = " MEAN_OF(table, "temp") ","                      \
    " low_battery = (SELECT max(s.flags & " SQL_CONSTANT(UPS_LOWBATT) " <> 0)" DISCHARGE_SAMPLES(table) ")" \
    " WHERE host = ?1 AND ended = 'ongoing'"

#define PRUNE_SQL(table) "DELETE FROM " table " WHERE host IN (SELECT id FROM hosts) AND time < ?1"

const char *const statement_sql[STATEMENT_COUNT] = {
    // last_cycle
    "SELECT last_cycle FROM recorder WHERE id = 1",
    // put_cycle: the first cycle also starts the roll-ups at its buckets.
    "INSERT INTO recorder (id, interval_s, last_cycle, minutes_done, quarters_done)"
    " VALUES (1, ?1, ?2, ?2 - ?2 % 60, ?2 - ?2 % 900)"
    " ON CONFLICT (id) DO UPDATE SET interval_s = excluded.interval_s, last_cycle = excluded.last_cycle",
    // host_state
    "SELECT h.id, h.flags, h.failures, h.unreachable, h.last_good, h.load, h.charge, h.runtime, h.battv,"
    " h.linev, h.outputv, h.temp, h.freq, h.tonbatt, o.start_time, o.lowest_charge, o.lowest_runtime,"
    " t.kind, t.start_time, t.lowest_charge, t.lowest_runtime,"
    " (SELECT max(end_time) FROM tests WHERE host = h.id AND ended = 'done' AND result IS NULL)"
    " FROM hosts h LEFT JOIN outages o ON o.host = h.id AND o.ended = 'ongoing'"
    " LEFT JOIN tests t ON t.host = h.id AND t.ended = 'ongoing' WHERE h.name = ?1",
    // add_host
    "INSERT INTO hosts (name) VALUES (?1)",
    // put_host_state: with a report (?15) it is the latest, of the last good poll.
    "UPDATE hosts SET flags = ?2, failures = ?3, unreachable = ?4, last_good = ?5, load = ?6, charge = ?7,"
    " runtime = ?8, battv = ?9, linev = ?10, outputv = ?11, temp = ?12, freq = ?13, tonbatt = ?14,"
    " report = coalesce(?15, report), report_time = CASE WHEN ?15 IS NULL THEN report_time ELSE ?5 END"
    " WHERE id = ?1",
    // put_sample: a second already holding one (the wall clock set back,
    // --once runs within a second) keeps the first.
    "INSERT INTO samples (host, time, seconds, error, flags, load, charge, runtime, battv, linev, outputv,"
    " temp, freq, tonbatt, watts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"
    " ON CONFLICT (host, time) DO NOTHING",
    // put_transition
    "INSERT INTO transitions (host, time, name, flags, load, charge, runtime, error, started)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
    // open_outage
    "INSERT INTO outages (host, start_time, ended, lowest_charge, lowest_runtime)"
    " VALUES (?1, ?2, 'ongoing', ?3, ?4)",
    // lower_outage: min() of a NULL is NULL, so the known one of the two wins.
    "UPDATE outages SET lowest_charge = coalesce(min(lowest_charge, ?2), lowest_charge, ?2),"
    " lowest_runtime = coalesce(min(lowest_runtime, ?3), lowest_runtime, ?3)"
    " WHERE host = ?1 AND ended = 'ongoing'",
    // close_outage: never before its start, whatever the clocks did.
    "UPDATE outages SET end_time = max(?2, start_time), ended = ?3 WHERE host = ?1 AND ended = 'ongoing'",
    // event_tail: newest first
    "SELECT seq, line FROM event_lines WHERE host = ?1 ORDER BY seq DESC LIMIT ?2",
    // add_event_line
    "INSERT INTO event_lines (host, seq, time, line) VALUES (?1, ?2, ?3, ?4)",
    // roll_up_minutes, roll_up_quarters
    ROLL_UP_SQL("minutes", "60"),
    ROLL_UP_SQL("quarters", "900"),
    // roll_up_done
    "UPDATE recorder SET minutes_done = max(minutes_done, ?1), quarters_done = max(quarters_done, ?2)"
    " WHERE id = 1",
    // prune_samples, prune_minutes, prune_quarters, prune_transitions
    PRUNE_SQL("samples"),
    PRUNE_SQL("minutes"),
    PRUNE_SQL("quarters"),
    PRUNE_SQL("transitions"),
    // prune_outages: only ended ones; an ongoing outage stays however old.
    "DELETE FROM outages WHERE host IN (SELECT id FROM hosts) AND start_time < ?1 AND ended <> 'ongoing'",
    // prune_event_lines
    PRUNE_SQL("event_lines"),
    // recorder_info
    "SELECT interval_s, last_cycle, minutes_done, quarters_done FROM recorder WHERE id = 1",
    // host_id
    "SELECT id FROM hosts WHERE name = ?1",
    // host_latest
    "SELECT last_good, report_time, report FROM hosts WHERE id = ?1",
    // last_sample
    "SELECT time, seconds, error, flags, load, charge, runtime, battv, linev, outputv, temp, freq, tonbatt"
    " FROM samples WHERE host = ?1 ORDER BY time DESC LIMIT 1",
    // ongoing_outage: or, while the host has not answered since, the one
    // that ended "lost" at its last good poll: it was on battery since then.
    "SELECT o.start_time FROM outages o JOIN hosts h ON h.id = o.host WHERE o.host = ?1"
    " AND (o.ended = 'ongoing' OR (o.ended = 'lost' AND h.unreachable = 1 AND o.end_time = h.last_good))"
    " ORDER BY o.ended = 'ongoing' DESC, o.start_time DESC LIMIT 1",
    // last_transition
    "SELECT name, time FROM transitions WHERE host = ?1 ORDER BY time DESC, id DESC LIMIT 1",
    // fleet_latest: the four above for every host at once, a row a host
    // (samples are keyed by host and time, so the newest is one row)
    "SELECT h.name, h.last_good, h.report_time, h.report,"
    " s.time, s.seconds, s.error, s.flags, s.load, s.charge, s.runtime, s.battv, s.linev, s.outputv, s.temp,"
    " s.freq, s.tonbatt,"
    " (SELECT o.start_time FROM outages o WHERE o.host = h.id"
    " AND (o.ended = 'ongoing' OR (o.ended = 'lost' AND h.unreachable = 1 AND o.end_time = h.last_good))"
    " ORDER BY o.ended = 'ongoing' DESC, o.start_time DESC LIMIT 1),"
    " t.name, t.time"
    " FROM hosts h"
    " LEFT JOIN samples s ON s.host = h.id AND s.time = (SELECT max(time) FROM samples WHERE host = h.id)"
    " LEFT JOIN transitions t ON t.id ="
    " (SELECT id FROM transitions WHERE host = h.id ORDER BY time DESC, id DESC LIMIT 1)",
    // chart_samples: ?1 host, ?2 from, ?3 to, ?4 step
    "WITH source AS (" SAMPLE_ROWS " WHERE host = ?1 AND time >= ?2 AND time <= ?3)" CHART_POINTS,
    // chart_minutes: minute roll-ups up to ?5 (minutes done), samples after it
    "WITH source AS (" ROLL_UP_ROWS("minutes") " WHERE host = ?1 AND time >= ?2 AND time <= ?3 AND time < ?5"
    " UNION ALL" SAMPLE_ROWS " WHERE host = ?1 AND time >= max(?2, ?5) AND time <= ?3)" CHART_POINTS,
    // chart_quarters: 15-minute roll-ups up to ?6 (quarters done), minute
    // roll-ups from there to ?5 (minutes done), samples after that: the
    // newest quarter of an hour is never missing from a long chart.
    "WITH source AS (" ROLL_UP_ROWS("quarters") " WHERE host = ?1 AND time >= ?2 AND time <= ?3 AND time < ?6"
    " UNION ALL" ROLL_UP_ROWS("minutes") " WHERE host = ?1 AND time >= max(?2, ?6) AND time <= ?3 AND time < ?5"
    " UNION ALL" SAMPLE_ROWS " WHERE host = ?1 AND time >= max(?2, ?5, ?6) AND time <= ?3)" CHART_POINTS,
    // outage_count
    "SELECT count(*) FROM outages WHERE host = ?1",
    // outage_list
    "SELECT start_time, end_time, lowest_charge, lowest_runtime, ended FROM outages WHERE host = ?1"
    " ORDER BY start_time DESC, id DESC LIMIT ?2",
    // event_lines: newest first
    "SELECT line FROM event_lines WHERE host = ?1 ORDER BY seq DESC",
    // shift_outages: ?1 the wall clock's step
    "UPDATE outages SET start_time = start_time + ?1 WHERE host IN (SELECT id FROM hosts) AND ended = 'ongoing'",
    // shift_last_good: likewise
    "UPDATE hosts SET last_good = last_good + ?1, report_time = report_time + ?1 WHERE last_good IS NOT NULL",
    // pull_back_roll_ups: to the buckets of ?1
    "UPDATE recorder SET minutes_done = min(minutes_done, ?1 - ?1 % 60),"
    " quarters_done = min(quarters_done, ?1 - ?1 % 900) WHERE id = 1",
    // mark_started
    "UPDATE transitions SET started = 1 WHERE id = ?1",
    // unstarted: ?1 how many
    "SELECT t.id, h.name, t.time, t.name, t.flags, t.load, t.charge, t.runtime, t.error"
    " FROM transitions t JOIN hosts h ON h.id = t.host WHERE t.started = 0 ORDER BY t.time, t.id LIMIT ?1",
    // give_up: ?1 before
    "UPDATE transitions SET started = 2 WHERE started = 0 AND time < ?1",
    // add_ended_outage: one that began and ended while the cycles could not be written
    "INSERT INTO outages (host, start_time, end_time, ended, lowest_charge, lowest_runtime)"
    " VALUES (?1, ?2, max(?3, ?2), ?4, ?5, ?6)",
    // open_test
    "INSERT INTO tests (host, kind, start_time, ended, start_charge, lowest_charge, start_runtime, lowest_runtime)"
    " VALUES (?1, ?2, ?3, 'ongoing', ?4, ?4, ?5, ?5)",
    // lower_test
    "UPDATE tests SET lowest_charge = coalesce(min(lowest_charge, ?2), lowest_charge, ?2),"
    " lowest_runtime = coalesce(min(lowest_runtime, ?3), lowest_runtime, ?3)"
    " WHERE host = ?1 AND ended = 'ongoing'",
    // end_test
    "UPDATE tests SET end_time = ?2, ended = ?3, result = ?4 WHERE host = ?1 AND ended = 'ongoing'",
    // set_test_result: of the finished test still waiting for it
    "UPDATE tests SET result = ?2 WHERE host = ?1 AND ended = 'done' AND result IS NULL",
    // prune_tests: only finished ones, as for outages
    "DELETE FROM tests WHERE host IN (SELECT id FROM hosts) AND start_time < ?1 AND ended <> 'ongoing'",
    // test_count
    "SELECT count(*) FROM tests WHERE host = ?1",
    // test_list
    "SELECT start_time, end_time, kind, ended, result, start_charge, lowest_charge, start_runtime, lowest_runtime"
    " FROM tests WHERE host = ?1 ORDER BY start_time DESC, id DESC LIMIT ?2",
    // reopen_outage: the host's newest outage, when it ended "lost" at ?2
    "UPDATE outages SET end_time = NULL, ended = 'ongoing' WHERE id ="
    " (SELECT id FROM outages WHERE host = ?1 ORDER BY start_time DESC, id DESC LIMIT 1)"
    " AND ended = 'lost' AND end_time = ?2",
    // departed_hosts: the hosts with an outage or a test still open
    "SELECT id, name, coalesce(last_good, 0) FROM hosts h WHERE"
    " EXISTS (SELECT 1 FROM outages WHERE host = h.id AND ended = 'ongoing')"
    " OR EXISTS (SELECT 1 FROM tests WHERE host = h.id AND ended = 'ongoing')",
    // shift_tests: ?1 the wall clock's step, as for the outages
    "UPDATE tests SET start_time = start_time + ?1 WHERE host IN (SELECT id FROM hosts) AND ended = 'ongoing'",
    // finish_outage, finish_test: ?1 host, ?2 end, ?3 whether ?2 is a last good poll
    FINISH_DISCHARGE_SQL("outages"),
    FINISH_DISCHARGE_SQL("tests"),
    // outage_cause, test_cause: ?2 LASTXFER as the discharge began
    "UPDATE outages SET cause = ?2 WHERE host = ?1 AND ended = 'ongoing' AND cause IS NULL",
    "UPDATE tests SET cause = ?2 WHERE host = ?1 AND ended = 'ongoing' AND cause IS NULL",
    // battery_discharges: a host's ended discharges of at least ?2 seconds,
    // the newest ?3 of them, newest first (a test that became an outage is
    // that outage)
    "SELECT * FROM (SELECT 0, start_time, end_time, start_charge, end_charge, start_runtime, end_runtime,"
    " mean_load, readings_end FROM outages WHERE host = ?1 AND ended <> 'ongoing' AND end_time - start_time >= ?2"
    " UNION ALL SELECT CASE kind WHEN 'calibration' THEN 2 ELSE 1 END, start_time, end_time, start_charge,"
    " end_charge, start_runtime, end_runtime, mean_load, readings_end FROM tests"
    " WHERE host = ?1 AND ended IN ('done', 'lost') AND end_time - start_time >= ?2)"
    " ORDER BY 2 DESC LIMIT ?3",
    // battery_hours: the host's 15-minute roll-ups from ?2: seconds
    // recorded and their mean temperature
    "SELECT reachable_s, temp_mean FROM quarters WHERE host = ?1 AND time >= ?2",
    // battery_state: the latest report, what the last computation kept and
    // the first time recorded
    "SELECT h.report, b.reference_load, (SELECT min(t) FROM (SELECT b.recorded_from AS t"
    " UNION ALL SELECT min(time) FROM quarters WHERE host = h.id"
    " UNION ALL SELECT min(time) FROM samples WHERE host = h.id))"
    " FROM hosts h LEFT JOIN batteries b ON b.host = h.id WHERE h.id = ?1",
    // put_battery
    "INSERT OR REPLACE INTO batteries (host, computed, qualifying, basis, since, reference_load,"
    " baseline_minutes, health_ratio, runtime_accuracy_ratio, battery_date, age_days, thermal_age_days,"
    " replace_by, projected_80_percent, latest_discharge, recorded_from, latest_two_accuracy_ratio)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
    // battery_hosts: every host, for a recomputation
    "SELECT id FROM hosts ORDER BY id",
    // host_battery, fleet_batteries: what the last computation stored; the
    // same of a file of version 2, which has no latest two
#define BATTERY_ROW(latest_two)                                                                            \
    "SELECT h.name, b.computed, b.qualifying, b.basis, b.since, b.reference_load, b.baseline_minutes,"     \
    " b.health_ratio, b.runtime_accuracy_ratio, b.battery_date, b.age_days, b.thermal_age_days,"          \
    " b.replace_by, b.projected_80_percent, b.latest_discharge, " latest_two                               \
    " FROM batteries b JOIN hosts h ON h.id = b.host"
    BATTERY_ROW("b.latest_two_accuracy_ratio") " WHERE b.host = ?1",
    BATTERY_ROW("b.latest_two_accuracy_ratio") " ORDER BY h.name",
    BATTERY_ROW("NULL") " WHERE b.host = ?1",
    BATTERY_ROW("NULL") " ORDER BY h.name",
#undef BATTERY_ROW
    // discharge_count, discharge_list: a host's ended discharges, as
    // battery_discharges counts them, newest first
    "SELECT (SELECT count(*) FROM outages WHERE host = ?1 AND ended <> 'ongoing')"
    " + (SELECT count(*) FROM tests WHERE host = ?1 AND ended IN ('done', 'lost'))",
// (a file of version 2 has no readings_end)
#define DISCHARGE_ROW                                                                                      \
    " start_time, end_time, ended, start_charge, end_charge, start_runtime, end_runtime, mean_load,"       \
    " start_battv, end_battv, lowest_battv, mean_temp, cause, low_battery"
#define DISCHARGE_LIST(readings_end)                                                                       \
    "SELECT * FROM (SELECT 'outage'," DISCHARGE_ROW ", " readings_end " FROM outages"                     \
    " WHERE host = ?1 AND ended <> 'ongoing'"                                                              \
    " UNION ALL SELECT kind," DISCHARGE_ROW ", " readings_end " FROM tests"                               \
    " WHERE host = ?1 AND ended IN ('done', 'lost')) ORDER BY 2 DESC LIMIT ?2"
    DISCHARGE_LIST("readings_end"),
    DISCHARGE_LIST("NULL"),
#undef DISCHARGE_LIST
#undef DISCHARGE_ROW
    // add_energy: ?2 watt-hours of a sample just stored
    "UPDATE hosts SET energy_wh = coalesce(energy_wh, 0) + ?2 WHERE id = ?1",
    // host_energy: ?1 host name, ?2 from, ?3 to; one statement, so one
    // cycle's state.  Each span of time from one source, as for the
    // charts (15-minute roll-ups up to quarters done, minute roll-ups up to
    // minutes done, samples after): hundredths of watt-hours and the
    // seconds they stand for; then whether the host is known, and the
    // recorder's interval and last cycle.
#define ENERGY_HOST "(SELECT id FROM hosts WHERE name = ?1)"
#define MINUTES_DONE "(SELECT minutes_done FROM recorder WHERE id = 1)"
#define QUARTERS_DONE "(SELECT quarters_done FROM recorder WHERE id = 1)"
    "WITH source AS (SELECT energy AS e, energy_s AS s FROM quarters WHERE host = " ENERGY_HOST
    " AND time >= ?2 AND time < ?3 AND time < " QUARTERS_DONE
    " UNION ALL SELECT energy, energy_s FROM minutes WHERE host = " ENERGY_HOST
    " AND time >= max(?2, " QUARTERS_DONE ") AND time < ?3 AND time < " MINUTES_DONE
    " UNION ALL SELECT watts * seconds / 3600.0, CASE WHEN watts IS NOT NULL THEN seconds END FROM samples"
    " WHERE host = " ENERGY_HOST " AND time >= max(?2, " MINUTES_DONE ", " QUARTERS_DONE ") AND time <= ?3)"
    " SELECT sum(e), total(s), " ENERGY_HOST " IS NOT NULL,"
    " (SELECT interval_s FROM recorder WHERE id = 1), (SELECT last_cycle FROM recorder WHERE id = 1) FROM source",
#undef ENERGY_HOST
#undef MINUTES_DONE
#undef QUARTERS_DONE
    // host_energy_total
    "SELECT energy_wh FROM hosts WHERE name = ?1 AND energy_wh IS NOT NULL",
};
