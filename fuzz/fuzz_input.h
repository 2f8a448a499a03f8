// Shared by the fuzz targets: the check that ends a run, and the input as
// a C string.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A property that does not hold: the target's name and what failed, then
// abort, so that libFuzzer keeps the input as a crash file.
inline void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
        std::abort();
    }
}

// An exact-size heap copy of the input up to its first NUL, as an environment
// variable or a reply line would end, so that a read or write past its end is
// caught. The caller frees it.
inline char *copy_as_c_string(const uint8_t *data, size_t size)
{
    size_t len = strnlen(reinterpret_cast<const char *>(data), size);
    char *text = static_cast<char *>(malloc(len + 1));
    memcpy(text, data, len);
    text[len] = '\0';
    return text;
}
