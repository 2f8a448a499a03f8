/*
 * Clears the status client's globals and counts this process's descriptors by listing
 * /proc/self/fd, a count being -1 when that directory cannot be opened.
 */
#include "client_support.h"

#include "status_queries.h"
#include "status_transport.h"

#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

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
    // The entries . and .. and the listing's own descriptor are counted in each call, so they
    // cancel out when two results are compared.
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

int client_socket_count()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        struct stat st{};
        // atoi turns . and .. into 0, so without the name test they would pass for descriptor 0.
        if (entry->d_name[0] == '.' || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            continue;
        // Stays -1 for families other than IPv4 and IPv6, such as Unix sockets, which are then not
        // counted.
        int port = -1;
        if (addr.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
        else if (addr.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
        if (port >= 0 && port != STATUS_PORT)
            ++count;
    }
    closedir(dir);
    return count;
}
