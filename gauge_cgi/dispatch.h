// One request: parse the query, choose the gauge, write exactly one response.
#pragma once

// query is the QUERY_STRING text (modified in place) or null when it is unset.
// Returns the process's exit status.
int serve_request(char *query);
