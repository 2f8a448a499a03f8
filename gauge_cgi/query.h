// The request parameters, taken from the query string exactly as they stand:
// nothing is decoded, and every value is cut to its field.
#pragma once

#include <cstddef>

struct request_params {
    char host[128];  // accepted and stored; no gauge reads it
    char display[16];
    char value[16];
    char value2[16];
    char value3[16];
};
extern request_params cgi_params;

// Stores text into the field named name; any other name is ignored.
void set_param(const char *name, const char *text);

// Splits query (modified in place) into name=value pairs and stores them.
// A null query stores nothing. Returns 0, or -1 when the text runs out of "="
// before its pairs end.
int parse_query_string(char *query);
