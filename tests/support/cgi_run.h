// Runs a built CGI program the way a web server does: a fresh process with
// only the environment it is given, its standard output and standard error
// captured and its run timed.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct cgi_result {
    std::string output;
    std::string errors;    // what the program wrote to standard error
    int exit_status = -1;  // -1 unless the process exited normally
    double seconds = 0;    // wall time from the spawn to its exit
};

// environment holds VAR=VALUE entries.  The sanitizers' settings (ASAN_*,
// UBSAN_*) of the test's own environment are added, so a sanitized program
// reports the way the suite asks it to.
cgi_result run_cgi_process(const char *program, std::vector<std::string> environment);

// gauge.cgi's form of a run: QUERY_STRING alone, or no variable at all
// without a query.  What the program says on standard error goes on to the
// test's own, so a failing run shows it.
cgi_result run_cgi(const char *program, const std::optional<std::string> &query);
