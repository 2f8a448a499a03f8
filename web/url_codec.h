// The URL side of the pages: reading parameters from a query string and
// writing texts into links.
#pragma once

#include <cstddef>
#include <cstdio>

enum class param_result { absent, ok, bad };

// The value of the last name=value pair of query whose name is exactly
// name, form-decoded ("+" is a blank, %XX a byte; a "%" without two hex
// digits stays as it is) into out.  bad when the decoded value does not
// fit out_size (terminator included) or holds a NUL byte; absent when
// no pair has that name or its value is empty.
param_result query_param(const char *query, const char *name, char *out, size_t out_size);

// Writes text percent-encoded, keeping only unreserved characters (and
// "/" in url_write_path), so the result is also safe inside a quoted
// HTML attribute.
void url_write_component(std::FILE *out, const char *text);
void url_write_path(std::FILE *out, const char *text);
