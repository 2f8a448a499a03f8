/* Reading a status report line by line.
 *
 * A report line is "KEY      : value": the key left-aligned in 9 columns,
 * a colon, a blank, then the value.  Here a key matches only as the whole
 * first field of a line (the text before the line's first ":", blanks
 * trimmed), so LINEV never answers from a MINLINEV line.  lookup_status_var
 * keeps its own substring search; these functions are for programs that
 * show or export the report and must read it exactly.
 *
 * All functions are pure: they read the text they are given and write only
 * into the caller's buffers, every text cut to its buffer and terminated.
 */
#ifndef OHMSENTRY_STATUS_REPORT_H
#define OHMSENTRY_STATUS_REPORT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The status words a UPS reports (STATFLAG bits, and the words of a
 * STATUS line). */
#define UPS_CAL 0x01
#define UPS_TRIM 0x02
#define UPS_BOOST 0x04
#define UPS_ONLINE 0x08
#define UPS_ONBATT 0x10
#define UPS_OVERLOAD 0x20
#define UPS_LOWBATT 0x40
#define UPS_REPLACEBATT 0x80
#define UPS_COMMLOST 0x100

/* Where the next line of a report begins; pass 0 first.  Fills key and
 * value (both trimmed of blanks; value empty for a line without ":") and
 * returns the offset after the line, or 0 when no line is left.  Empty
 * lines are skipped. */
size_t report_next_line(const char *text, size_t offset, char *key, size_t key_size,
                        char *value, size_t value_size);

/* The trimmed value of the line whose key is exactly key: 1, or 0 (value
 * emptied) when no line has that key. */
int report_value(const char *text, const char *key, char *value, size_t value_size);

/* The first word of key's value as a number: 1 when it is a finite decimal
 * number ("23.0", "-4", "1e3"; not "N/A", "nan", "0x10", "inf"), else 0. */
int report_number(const char *text, const char *key, double *number);

/* The report's status words, separated by single blanks: the words of its
 * STATUS line when it has one, otherwise decoded from STATFLAG (hex) in
 * the order CAL TRIM BOOST ONLINE ONBATT OVERLOAD LOWBATT REPLACEBATT
 * COMMLOST.  Returns how many words; 0 (words empty) when neither line
 * gives any. */
int report_status_words(const char *text, char *words, size_t words_size);

/* One pass over a report's lines, for a program that reads many keys of
 * one report (a page, a JSON document, the metrics): each reading is then
 * a look-up among the lines instead of a scan of the whole text.  The
 * index points into text, which must stay unchanged while it is used.
 * Lines past REPORT_INDEX_LINES are not indexed; look-ups still find them
 * by reading the rest of the text, so every answer is the one the plain
 * functions above give for the same text. */
#define REPORT_INDEX_LINES 128
struct report_index_line {
    const char *key;   /* trimmed, not terminated */
    size_t key_len;
    const char *value; /* trimmed, not terminated */
    size_t value_len;
    int repeated;      /* 1 when an earlier line has the same key */
};
struct report_index {
    const char *text;
    int count;          /* lines indexed */
    size_t rest;        /* offset of the first line not indexed */
    struct report_index_line lines[REPORT_INDEX_LINES];
};
void report_index_build(struct report_index *index, const char *text);
/* report_value, report_number and report_status_words over an index. */
int report_index_value(const struct report_index *index, const char *key, char *value,
                       size_t value_size);
int report_index_number(const struct report_index *index, const char *key, double *number);
int report_index_status_words(const struct report_index *index, char *words, size_t words_size);

/* The known status words, one per UPS_* bit: the word of bit 1 << index
 * for index 0 (CAL) to UPS_FLAG_COUNT - 1 (COMMLOST), null past them. */
#define UPS_FLAG_COUNT 9
const char *status_flag_word(int index);

/* UPS_* bits of the known words in a blank-separated list of words. */
unsigned status_word_flags(const char *words);

/* The daemon's error replies by their first characters, and their codes
 * (classify_reply of status_queries.h leaves them in status_error_code). */
#define STATUS_ERR_GENERIC 4096         /* "ERR" and no longer text below */
#define STATUS_ERR_UNKNOWN_UPS 4105     /* "ERR UNKNOWN-UPS" */
#define STATUS_ERR_ACCESS_DENIED 4106   /* "ERR ACCESS-DENIED" */
#define STATUS_ERR_PASSWORD 4110        /* "ERR INVALID-PASSWORD", "ERR PASSWORD-INCORRECT" */
#define STATUS_ERR_UNKNOWN_COMMAND 4114 /* "Unknown command" */
/* The code of an error reply of the daemon ("ERR ...", "Unknown
 * command"), or 0 for a reply that is not one; changes nothing. */
int reply_error_code(const char *line);

/* 1 when a fetch (status_core.h) gave the daemon's answer: it succeeded
 * and its reply is neither empty (nothing but blanks and line ends) nor an
 * error reply (reply_error_code, above); else 0.  The outcome
 * UPS_ANSWERED of ups_reading.h, which reads the rest of the report. */
struct status_report;
int report_answered(const struct status_report *report);

/* A report's DATE value, "2026-11-03 14:22:07 +0100" (the zone may also be
 * written "+01:00" or "Z"), as Unix time: 1 with *seconds set, or 0 when
 * the text is not such a date (a date without its zone is not: its moment
 * is unknown). */
int report_date_seconds(const char *date, long long *seconds);
/* A day such as BATTDATE's "2024-03-18", exactly YYYY-MM-DD, as the Unix
 * time of that day at 00:00 UTC: 1 with *seconds set, else 0. */
int report_day_seconds(const char *day, long long *seconds);

#ifdef __cplusplus
}
#endif

#endif
