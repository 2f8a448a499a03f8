-- A history database of schema version 1 as the recorder of that version
-- left it: its schema as that version made it, unmarked (no
-- application_id), with one host on battery after an earlier outage.
-- The migration tests build a copy of it with sqlite3 and open that.
CREATE TABLE recorder ( id INTEGER PRIMARY KEY CHECK (id = 1), interval_s INTEGER NOT NULL, last_cycle INTEGER NOT NULL, minutes_done INTEGER NOT NULL, quarters_done INTEGER NOT NULL);
CREATE TABLE hosts ( id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, flags INTEGER, failures INTEGER NOT NULL DEFAULT 0, unreachable INTEGER NOT NULL DEFAULT 0, last_good INTEGER, load INTEGER, charge INTEGER, runtime INTEGER, battv INTEGER, linev INTEGER, outputv INTEGER, temp INTEGER, freq INTEGER, tonbatt INTEGER, report_time INTEGER, report TEXT);
CREATE TABLE samples ( host INTEGER NOT NULL, time INTEGER NOT NULL, seconds INTEGER NOT NULL, error TEXT, flags INTEGER NOT NULL, load INTEGER, charge INTEGER, runtime INTEGER, battv INTEGER, linev INTEGER, outputv INTEGER, temp INTEGER, freq INTEGER, tonbatt INTEGER, PRIMARY KEY (host, time)) WITHOUT ROWID;
CREATE TABLE minutes ( host INTEGER NOT NULL, time INTEGER NOT NULL, load_min INTEGER, load_mean INTEGER, load_max INTEGER, charge_min INTEGER, charge_mean INTEGER, charge_max INTEGER, runtime_min INTEGER, runtime_mean INTEGER, runtime_max INTEGER, linev_min INTEGER, linev_mean INTEGER, linev_max INTEGER, onbatt_s INTEGER NOT NULL, reachable_s INTEGER NOT NULL, PRIMARY KEY (host, time)) WITHOUT ROWID;
CREATE TABLE quarters ( host INTEGER NOT NULL, time INTEGER NOT NULL, load_min INTEGER, load_mean INTEGER, load_max INTEGER, charge_min INTEGER, charge_mean INTEGER, charge_max INTEGER, runtime_min INTEGER, runtime_mean INTEGER, runtime_max INTEGER, linev_min INTEGER, linev_mean INTEGER, linev_max INTEGER, onbatt_s INTEGER NOT NULL, reachable_s INTEGER NOT NULL, PRIMARY KEY (host, time)) WITHOUT ROWID;
CREATE TABLE transitions ( id INTEGER PRIMARY KEY, host INTEGER NOT NULL, time INTEGER NOT NULL, name TEXT NOT NULL, flags INTEGER NOT NULL, load INTEGER, charge INTEGER, runtime INTEGER, error TEXT);
CREATE INDEX transitions_by_host ON transitions (host, time);
CREATE TABLE outages ( id INTEGER PRIMARY KEY, host INTEGER NOT NULL, start_time INTEGER NOT NULL, end_time INTEGER, ended TEXT NOT NULL, lowest_charge INTEGER, lowest_runtime INTEGER);
CREATE INDEX outages_by_host ON outages (host, start_time);
CREATE TABLE event_lines ( host INTEGER NOT NULL, seq INTEGER NOT NULL, time INTEGER NOT NULL, line TEXT NOT NULL, PRIMARY KEY (host, seq)) WITHOUT ROWID;
CREATE INDEX event_lines_by_time ON event_lines (host, time);
INSERT INTO recorder VALUES (1, 10, 1767225610, 1767225600, 1767225600);
INSERT INTO hosts (id, name, flags, failures, unreachable, last_good, charge, runtime, report_time, report)
    VALUES (1, 'ups1', 16, 0, 0, 1767225610, 8400, 3120, 1767225610, 'STATUS   : ONBATT');
INSERT INTO samples (host, time, seconds, error, flags, charge, runtime)
    VALUES (1, 1767225600, 10, NULL, 16, 8500, 3200), (1, 1767225610, 10, NULL, 16, 8400, 3120);
INSERT INTO transitions (id, host, time, name, flags, charge, runtime) VALUES (1, 1, 1767225600, 'onbatt', 16, 8500, 3200);
INSERT INTO outages VALUES (1, 1, 1767139200, 1767139260, 'line', 9100, 4000);
INSERT INTO outages VALUES (2, 1, 1767225600, NULL, 'ongoing', 8400, 3120);
INSERT INTO event_lines VALUES (1, 1, 1767225600, 'Power failure.');
PRAGMA user_version = 1;
