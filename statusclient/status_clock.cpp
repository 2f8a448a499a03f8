// The monotonic clock every part of the tree reads, in a file of its own:
// the host list calls it, and a C program that reads the host list links
// this object alone, without the core and the C++ runtime the core needs.
#include "status_core.h"

#include <ctime>

extern "C" {

long long status_clock_us(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

long long status_clock_ms(void)
{
    return status_clock_us() / 1000;
}

} // extern "C"
