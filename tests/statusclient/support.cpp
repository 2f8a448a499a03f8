/*
 * Puts the status client's globals back to their start values between tests and counts open
 * descriptors, so that a leaked one shows up.
 */
#include "support.h"

#include "status_queries.h"
#include "status_transport.h"

#include <dirent.h>

void reset_status_client()
{
    status_buffer[0] = '\0';
    status_host[0] = '\0';
    status_len = 0;
    status_error_code = 0;
    net_errmsg = nullptr;
    net_errno = 0;
}

int open_descriptor_count()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    // The count includes ".", ".." and opendir's own descriptor, so only the difference between
    // two calls means anything.
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}
