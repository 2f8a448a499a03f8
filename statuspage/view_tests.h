// A UPS's self-tests and calibrations on its page and in its JSON, from
// the recorder's tests record.
#pragma once

#include "history_store.h"
#include "web_recorder.h"

#include <cstdio>

// The "Self-tests" table, newest first: when, what, how long, result and
// charge drop; nothing without a database.
void write_tests_html(std::FILE *out, const recorder_source &source, const char *host, long long now);
// The member "tests" of a host's document (a comma before it): [] without
// a database.
void write_tests_json(std::FILE *out, const recorder_source &source, const char *host, long long now);
// How a test ended: "passed (OK)", "failed (BT)", "running", "became an
// outage", ...
void write_test_result_html(std::FILE *out, const history_test &t);
