/* One reading of a fetched status report: what the daemon's answer says
 * of its UPS, decided once.
 *
 * The live pages, the JSON, the metrics and the recorder all turn a
 * status_report into a ups_reading and read only that, so they cannot
 * disagree on whether the daemon answered, on the status words or on a
 * number: a whitespace-only reply is empty for all of them, a charge of
 * 1e+20 is unknown for all of them.
 *
 * Pure: reads the report it is given and writes only the caller's reading,
 * every text cut to its field and terminated.
 */
#ifndef OHMSENTRY_UPS_READING_H
#define OHMSENTRY_UPS_READING_H

#include "status_core.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a fetch amounted to, in ups_reading.outcome. */
#define UPS_ANSWERED 0       /* a report */
#define UPS_ERROR_REPLY 1    /* the daemon answered "ERR ..." or "Unknown command" */
#define UPS_BAD_REPLY 2      /* the reply broke off or was not valid records */
#define UPS_EMPTY 3          /* nothing but blanks and line ends */
#define UPS_TIMED_OUT 4      /* the deadline passed first */
#define UPS_CANNOT_CONNECT 5 /* no address, no connection, no socket */

/* The numeric readings, by index into ups_reading.values. */
enum ups_quantity {
    UPS_LOAD,              /* LOADPCT, % */
    UPS_CHARGE,            /* BCHARGE, % */
    UPS_RUNTIME,           /* TIMELEFT, minutes */
    UPS_BATTERY_VOLTS,     /* BATTV */
    UPS_LINE_VOLTS,        /* LINEV */
    UPS_OUTPUT_VOLTS,      /* OUTPUTV */
    UPS_TEMPERATURE,       /* ITEMP, degrees Celsius */
    UPS_LINE_HERTZ,        /* LINEFREQ */
    UPS_ON_BATTERY,        /* TONBATT, seconds of the present outage */
    UPS_NOMINAL_POWER,     /* NOMPOWER, watts */
    UPS_MIN_CHARGE,        /* MBATTCHG, % */
    UPS_MIN_RUNTIME,       /* MINTIMEL, minutes */
    UPS_NOMINAL_BATTERY_VOLTS, /* NOMBATTV */
    UPS_TRANSFER_LOW,      /* LOTRANS, volts */
    UPS_TRANSFER_HIGH,     /* HITRANS, volts */
    UPS_TRANSFERS,         /* NUMXFERS */
    UPS_CUMULATIVE_ON_BATTERY, /* CUMONBATT, seconds */
    UPS_QUANTITY_COUNT
};

/* The report key of a quantity ("BCHARGE" for UPS_CHARGE); null past
 * them. */
const char *ups_quantity_key(int quantity);

#define UPS_WORDS_SIZE 128
#define UPS_TEXT_SIZE 128
#define UPS_NUMBER_SIZE 32
#define UPS_REASON_SIZE (STATUS_ERROR_SIZE + 64)

struct ups_reading {
    int outcome;                    /* UPS_* above */
    char reason[UPS_REASON_SIZE];   /* why it is no report: the fetch's error,
                                       "empty report", "error reply: ERR ..."
                                       (control bytes escaped); empty when
                                       answered */
    char reply[UPS_TEXT_SIZE];      /* an error reply's first line as sent */
    char words[UPS_WORDS_SIZE];     /* the status words as reported */
    unsigned flags;                 /* the UPS_* bits of the known ones */
    double values[UPS_QUANTITY_COUNT]; /* NaN when not reported or impossible */
    char written[UPS_QUANTITY_COUNT][UPS_NUMBER_SIZE]; /* each known value as the
                                                          report wrote it, "" when unknown */
    char last_transfer[UPS_TEXT_SIZE]; /* LASTXFER, "" when not reported */
    char self_test[UPS_TEXT_SIZE];  /* SELFTEST, "" when not reported */
    char battery_date[UPS_NUMBER_SIZE]; /* BATTDATE as written */
    long long battery_day;          /* its day as Unix time, 0 when unreadable */
    char date[UPS_TEXT_SIZE];       /* DATE as written */
    int dated;                      /* DATE read as a moment */
    long long date_seconds;         /* that moment, when dated */
    long long last_self_test;       /* LASTSTEST as Unix time, else XONBATT when
                                       LASTXFER names a self test; 0 when neither */
};

/* Empties reading: outcome UPS_EMPTY, nothing known, every value NaN. */
void ups_reading_clear(struct ups_reading *reading);

/* Reads a fetched report (status_fetch with "status").  Returns
 * reading->outcome. */
int ups_read_report(const struct status_report *report, struct ups_reading *reading);

/* The outcome alone, without reading the report's lines. */
int ups_fetch_outcome(const struct status_report *report);

/* Reads a report text that was had before (a stored one): answered unless
 * it is empty or an error reply, as ups_read_report would read it. */
int ups_read_text(const char *text, struct ups_reading *reading);

/* ups_read_report and ups_read_text that also leave the index of the
 * report's lines in lines (status_report.h; empty for a failed fetch), for
 * a program that reads further keys of the same report: one pass over its
 * lines serves the reading and them.  lines points into the text, which
 * must stay unchanged while it is used. */
struct report_index;
int ups_read_report_lines(const struct status_report *report, struct report_index *lines,
                          struct ups_reading *reading);
int ups_read_text_lines(const char *text, struct report_index *lines, struct ups_reading *reading);

/* The output power in watts an answered reading implies: LOADPCT x
 * NOMPOWER / 100.  An estimate, never a measurement: the load is the UPS's
 * own percentage of its rating, and the rating is nominal.  NaN unless the
 * report has both. */
double ups_output_watts(const struct ups_reading *reading);

/* Kinds of test, from ups_test_kind. */
#define UPS_TEST_NONE 0
#define UPS_TEST_SELF 1        /* a self-test: on battery while SELFTEST says IP
                                  or LASTXFER names a self test */
#define UPS_TEST_CALIBRATION 2 /* the calibration bit (CAL) is set */

/* Whether an answered reading shows the UPS in a test: a calibration
 * while CAL is set; a self-test while on battery with SELFTEST's first
 * word IP (in progress) or LASTXFER naming a self test ("Self test",
 * "self-test", any case). */
int ups_test_kind(const struct ups_reading *reading);

/* SELFTEST's first word as a test's result: into result (cut,
 * terminated); 1 when it is a result (anything but IP and empty), and
 * *failed set when it is a failure (anything but OK and NO). */
int ups_test_result(const struct ups_reading *reading, char *result, size_t result_size, int *failed);

/* The words of the known bits of flags, in bit order, blank-separated. */
void ups_flag_words(unsigned flags, char *words, size_t words_size);

#ifdef __cplusplus
}
#endif

#endif
