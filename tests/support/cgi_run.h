// Runs the built gauge.cgi the way a web server does: a fresh process whose
// environment holds only QUERY_STRING, its standard output captured.
#pragma once

#include <optional>
#include <string>

struct cgi_result {
    std::string output;
    int exit_status = -1;  // -1 unless the process exited normally
};

cgi_result run_cgi(const char *program, const std::optional<std::string> &query);
