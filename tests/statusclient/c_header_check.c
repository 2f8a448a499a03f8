/* Both headers compile as C and the library links into a C program. */
#include "status_queries.h"
#include "status_transport.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    const struct status_var *row = status_vars;
    int rows = 0;
    while (row[rows].name != NULL)
        ++rows;
    if (rows != 35 || STATUS_PORT != 7000 || net_errmsg != NULL) {
        fprintf(stderr, "unexpected state: %d rows\n", rows);
        return 1;
    }
    if (classify_reply("ERR ACCESS-DENIED") != -1 || status_error_code != STATUS_ERR_ACCESS_DENIED) {
        fprintf(stderr, "classify_reply failed\n");
        return 1;
    }
    return strlen(status_buffer) == 0 ? 0 : 1;
}
