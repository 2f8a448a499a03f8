-- A history database of schema version 2 as the recorder of that version
-- left it: its schema as that version made it, marked as this program's,
-- with one host on line power after an outage and a self-test, its
-- samples rolled up, and its battery worked out.  The migration tests
-- build a copy of it with sqlite3 and open that.
CREATE TABLE recorder ( id INTEGER PRIMARY KEY CHECK (id = 1), interval_s INTEGER NOT NULL, last_cycle INTEGER NOT NULL, minutes_done INTEGER NOT NULL, quarters_done INTEGER NOT NULL);
CREATE TABLE hosts ( id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, flags INTEGER, failures INTEGER NOT NULL DEFAULT 0, unreachable INTEGER NOT NULL DEFAULT 0, last_good INTEGER, load INTEGER, charge INTEGER, runtime INTEGER, battv INTEGER, linev INTEGER, outputv INTEGER, temp INTEGER, freq INTEGER, tonbatt INTEGER, report_time INTEGER, report TEXT);
CREATE TABLE samples ( host INTEGER NOT NULL, time INTEGER NOT NULL, seconds INTEGER NOT NULL, error TEXT, flags INTEGER NOT NULL, load INTEGER, charge INTEGER, runtime INTEGER, battv INTEGER, linev INTEGER, outputv INTEGER, temp INTEGER, freq INTEGER, tonbatt INTEGER, PRIMARY KEY (host, time)) WITHOUT ROWID;
CREATE TABLE minutes ( host INTEGER NOT NULL, time INTEGER NOT NULL, load_min INTEGER, load_mean INTEGER, load_max INTEGER, charge_min INTEGER, charge_mean INTEGER, charge_max INTEGER, runtime_min INTEGER, runtime_mean INTEGER, runtime_max INTEGER, linev_min INTEGER, linev_mean INTEGER, linev_max INTEGER, onbatt_s INTEGER NOT NULL, reachable_s INTEGER NOT NULL, temp_mean INTEGER, PRIMARY KEY (host, time)) WITHOUT ROWID;
CREATE TABLE quarters ( host INTEGER NOT NULL, time INTEGER NOT NULL, load_min INTEGER, load_mean INTEGER, load_max INTEGER, charge_min INTEGER, charge_mean INTEGER, charge_max INTEGER, runtime_min INTEGER, runtime_mean INTEGER, runtime_max INTEGER, linev_min INTEGER, linev_mean INTEGER, linev_max INTEGER, onbatt_s INTEGER NOT NULL, reachable_s INTEGER NOT NULL, temp_mean INTEGER, PRIMARY KEY (host, time)) WITHOUT ROWID;
CREATE TABLE transitions ( id INTEGER PRIMARY KEY, host INTEGER NOT NULL, time INTEGER NOT NULL, name TEXT NOT NULL, flags INTEGER NOT NULL, load INTEGER, charge INTEGER, runtime INTEGER, error TEXT, started INTEGER);
CREATE INDEX transitions_by_host ON transitions (host, time);
CREATE TABLE event_lines ( host INTEGER NOT NULL, seq INTEGER NOT NULL, time INTEGER NOT NULL, line TEXT NOT NULL, PRIMARY KEY (host, seq)) WITHOUT ROWID;
CREATE INDEX event_lines_by_time ON event_lines (host, time);
CREATE TABLE outages ( id INTEGER PRIMARY KEY, host INTEGER NOT NULL, start_time INTEGER NOT NULL, end_time INTEGER, ended TEXT NOT NULL CHECK ((ended = 'ongoing' AND end_time IS NULL) OR (ended IN ('line', 'lost') AND end_time IS NOT NULL)), lowest_charge INTEGER, lowest_runtime INTEGER, start_charge INTEGER, start_runtime INTEGER, end_charge INTEGER, end_runtime INTEGER, mean_load INTEGER, start_battv INTEGER, end_battv INTEGER, lowest_battv INTEGER, mean_temp INTEGER, cause TEXT, low_battery INTEGER) STRICT;
CREATE INDEX outages_by_host ON outages (host, start_time);
CREATE UNIQUE INDEX one_ongoing_outage ON outages (host) WHERE ended = 'ongoing';
CREATE INDEX transitions_waiting ON transitions (time) WHERE started = 0;
CREATE TABLE tests ( id INTEGER PRIMARY KEY, host INTEGER NOT NULL, kind TEXT NOT NULL, start_time INTEGER NOT NULL, end_time INTEGER, ended TEXT NOT NULL, result TEXT, start_charge INTEGER, lowest_charge INTEGER, start_runtime INTEGER, lowest_runtime INTEGER, end_charge INTEGER, end_runtime INTEGER, mean_load INTEGER, start_battv INTEGER, end_battv INTEGER, lowest_battv INTEGER, mean_temp INTEGER, cause TEXT, low_battery INTEGER);
CREATE INDEX tests_by_host ON tests (host, start_time);
CREATE TABLE batteries ( host INTEGER PRIMARY KEY, computed INTEGER NOT NULL, qualifying INTEGER NOT NULL, basis TEXT NOT NULL, since INTEGER, reference_load INTEGER, baseline_minutes REAL, health_ratio REAL, runtime_accuracy_ratio REAL, battery_date INTEGER, age_days INTEGER, thermal_age_days INTEGER, replace_by INTEGER, projected_80_percent INTEGER, latest_discharge INTEGER, recorded_from INTEGER);
INSERT INTO recorder VALUES (1, 60, 1767226200, 1767226200, 1767225600);
INSERT INTO hosts (id, name, flags, failures, unreachable, last_good, load, charge, runtime, report_time, report)
    VALUES (1, 'ups1', 8, 0, 0, 1767226200, 2500, 10000, 4500, 1767226200,
            'STATUS   : ONLINE' || char(10) || 'LOADPCT  : 25.0 Percent' || char(10) || 'NOMPOWER : 865 Watts');
INSERT INTO samples (host, time, seconds, error, flags, load, charge, runtime)
    VALUES (1, 1767226140, 60, NULL, 8, 2500, 10000, 4500), (1, 1767226200, 60, NULL, 8, 2500, 10000, 4500);
INSERT INTO minutes (host, time, load_min, load_mean, load_max, charge_min, charge_mean, charge_max, onbatt_s,
                     reachable_s, temp_mean)
    VALUES (1, 1767226080, 2500, 2500, 2500, 10000, 10000, 10000, 0, 60, 3100);
INSERT INTO quarters (host, time, load_min, load_mean, load_max, charge_min, charge_mean, charge_max, onbatt_s,
                      reachable_s, temp_mean)
    VALUES (1, 1767224700, 2500, 2500, 2500, 9000, 9800, 10000, 300, 900, 3100);
INSERT INTO transitions (id, host, time, name, flags, load, charge, runtime, started)
    VALUES (1, 1, 1767224800, 'onbatt', 16, 2500, 10000, 4500, NULL);
INSERT INTO outages (id, host, start_time, end_time, ended, lowest_charge, lowest_runtime, start_charge,
                     start_runtime, end_charge, end_runtime, mean_load, start_battv, end_battv, lowest_battv,
                     mean_temp, cause, low_battery)
    VALUES (1, 1, 1767224800, 1767225100, 'line', 9000, 3900, 10000, 4500, 9000, 3900, 2500, 2720, 2610, 2600,
            3100, 'Low line voltage', 0);
INSERT INTO tests (id, host, kind, start_time, end_time, ended, result, start_charge, lowest_charge)
    VALUES (1, 1, 'selftest', 1767139200, 1767139210, 'done', 'OK', 10000, 9900);
INSERT INTO batteries (host, computed, qualifying, basis, since, reference_load, battery_date, age_days,
                       thermal_age_days, recorded_from)
    VALUES (1, 1767225100, 1, 'recording', 1767139200, 2500, 0, -1, 0, 1767139200);
PRAGMA user_version = 2;
PRAGMA application_id = 1330138451;
