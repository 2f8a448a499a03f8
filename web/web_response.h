// The response of a web program: one output stream for the header block
// and the body, and the headers every response carries.
//
// Everything a program writes goes through web_out(), standard output
// unless a caller (a test running a view in its own process) points it at
// another stream, so a response is never split between two buffers.
#pragma once

#include <cstddef>
#include <cstdio>

// The stream every response is written to.
std::FILE *web_out();
void web_set_out(std::FILE *stream);

void web_write(const char *text);
void web_write_n(const char *text, size_t len);
[[gnu::format(printf, 1, 2)]] void web_printf(const char *format, ...);

// The header block: "Status:" when status is not null ("404 Not Found"),
// the content type, "Refresh:" when refresh_seconds is above 0, and what
// every response carries: no sniffing, a content security policy that
// allows nothing but the page's own images and its inline style, and no
// caching.  Ends with the blank line.
void web_headers(const char *status, const char *content_type, int refresh_seconds = 0);

// The policy text itself, for tests and for documentation.
extern const char WEB_CONTENT_SECURITY_POLICY[];
