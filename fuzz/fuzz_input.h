// Shared by the fuzz targets: the check that ends a run, and the input as
// a C string.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// A property that does not hold: the target's name and what failed, and
// the text it failed on when there is one, then abort, so that libFuzzer
// keeps the input as a crash file.
inline void check(bool ok, const char *what, std::string_view in = {})
{
    if (ok)
        return;
    if (in.empty())
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    else
        std::fprintf(stderr, "%s: %s in: %.*s\n", program_invocation_short_name, what,
                     static_cast<int>(in.size()), in.data());
    std::abort();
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
