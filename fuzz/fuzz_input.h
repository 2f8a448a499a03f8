// Shared by the fuzz targets that take their input as a C string.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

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
