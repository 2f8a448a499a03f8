/* Text that people write and programs echo back: the one rule for a
 * plain decimal number in a setting or an option, and control bytes made
 * visible before an untrusted text reaches a terminal or a log.  For the
 * tools and web programs of this tree; not installed. */
#ifndef OHMSENTRY_PLAIN_TEXT_H
#define OHMSENTRY_PLAIN_TEXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the whole of text is a plain decimal number, digits with at most
 * one "." among them ("5", "0.25", ".5", "30."), and *value is its finite
 * value; 0 for anything else ("", "0x10", "5s", "2 ", " 2", "-1", "+1",
 * "1e3", "inf", a number past the range of a double), *value untouched. */
int parse_plain_decimal(const char *text, double *value);

/* The len bytes of text into out, cut to out_size - 1 and terminated:
 * bytes below 0x20 and 0x7F as \xNN, a backslash as \\, every other byte
 * as it is.  An escape is never cut in half; with out_size 0 nothing is
 * written. */
void escape_controls(const char *text, size_t len, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif
