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

// value as "%.*f" writes it with decimals 0 to 2 ("42.5", "-0.0"), the
// same text to the byte, ties rounded to even as printf rounds them, but
// through whole numbers: the readings of a page (a daemon's two decimals,
// the store's hundredths) are many, and printf's conversion of a double
// cost a tenth of a fleet's page.  Other decimals, an infinity, NaN and
// magnitudes from 1e12 on go through snprintf.  Cut to size and terminated;
// the length written.
size_t format_fixed(char *out, size_t size, double value, int decimals);
void web_write_fixed(std::FILE *out, double value, int decimals);

// The header block: "Status:" when status is not null ("404 Not Found"),
// the content type, "Refresh:" when refresh_seconds is above 0, and what
// every response carries: no sniffing, a content security policy that
// allows nothing but the page's own images and its inline style, and no
// caching.  Ends with the blank line.
void web_headers(std::FILE *out, const char *status, const char *content_type, int refresh_seconds = 0);

// The policy text itself, for tests and for documentation.
extern const char WEB_CONTENT_SECURITY_POLICY[];
