/* Every public header compiles as C and the library links into a C
 * program; a few calls show the declarations mean what they say. */
#include "host_list.h"
#include "status_core.h"
#include "status_queries.h"
#include "status_report.h"
#include "status_transport.h"
#include "ups_reading.h"

#include <stdio.h>
#include <string.h>

static struct status_report report;

int main(void)
{
    const struct status_var *row = status_vars;
    int rows = 0;
    /* The table ends at a row with a NULL name, which the count leaves out, so adding or removing
       a row means changing the 35 below. */
    while (row[rows].name != NULL)
        ++rows;
    if (rows != 35 || net_errmsg != NULL) {
        fprintf(stderr, "unexpected state: %d rows\n", rows);
        return 1;
    }
    /* The call must come first: it leaves its code in the global that the right-hand side then
       reads. */
    if (classify_reply("ERR ACCESS-DENIED") != -1 || status_error_code != STATUS_ERR_ACCESS_DENIED) {
        fprintf(stderr, "classify_reply failed\n");
        return 1;
    }
    status_report_init(&report, "127.0.0.1");
    /* C leaves open which side of the comparison runs first; the one-second margin makes either
       order pass. */
    if (report.port != STATUS_PORT || status_deadline_in(1.0) < status_clock_ms()) {
        fprintf(stderr, "status_report_init or the deadline failed\n");
        return 1;
    }
    char value[16];
    /* A NULL list with a count of 0 must hold no host. */
    if (report_value("LINEV    : 229.6\n", "LINEV", value, sizeof value) != 1 ||
        strcmp(value, "229.6") != 0 || host_list_contains(NULL, 0, "127.0.0.1") != 0) {
        fprintf(stderr, "report_value or host_list_contains failed\n");
        return 1;
    }
    /* No fetch has run, so the shared buffer must still be empty; otherwise the exit status is 1
       with no message. */
    return strlen(status_buffer) == 0 ? 0 : 1;
}
