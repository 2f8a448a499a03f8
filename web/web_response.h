// The response of a web program: the headers every response carries, and
// the small writes the writers and views are made of.  Every writer takes
// the stream it writes to; a program passes standard output for the whole
// response, header block and body alike, so it is never split between two
// buffers, and a test passes a memory stream.
#pragma once

#include <cstddef>
#include <cstdio>

void web_write(std::FILE *out, const char *text);
void web_write_n(std::FILE *out, const char *text, size_t len);
[[gnu::format(printf, 2, 3)]] void web_printf(std::FILE *out, const char *format, ...);

// The header block: "Status:" when status is not null ("404 Not Found"),
// the content type, "Refresh:" when refresh_seconds is above 0, and what
// every response carries: no sniffing, a content security policy that
// allows nothing but the page's own images and its inline style, and no
// caching.  Ends with the blank line.
void web_headers(std::FILE *out, const char *status, const char *content_type, int refresh_seconds = 0);

// The policy text itself, for tests and for documentation.
extern const char WEB_CONTENT_SECURITY_POLICY[];
