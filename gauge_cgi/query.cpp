#include "query.h"

#include <cstring>
#include <iterator>

request_params cgi_params;

namespace {

struct param_field {
    const char *name;
    char *field;
    size_t size;
};

const param_field fields[] = {
    {"host", cgi_params.host, sizeof cgi_params.host},
    {"display", cgi_params.display, sizeof cgi_params.display},
    {"value", cgi_params.value, sizeof cgi_params.value},
    {"value2", cgi_params.value2, sizeof cgi_params.value2},
    {"value3", cgi_params.value3, sizeof cgi_params.value3},
};

void copy_cut(char *field, size_t size, const char *text)
{
    size_t n = strnlen(text, size - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

}  // namespace

void set_param(const char *name, const char *text)
{
    for (const param_field &f : fields)
        if (strcmp(name, f.name) == 0)
            copy_cut(f.field, f.size, text);
}

// A name runs to the next "=" even across "&", so a segment without "=" joins
// the name of the pair after it; a value runs to the next "&".
int parse_query_string(char *query)
{
    if (!query)
        return 0;
    char *cursor = query;
    for (;;) {
        char *equals = strchr(cursor, '=');
        if (!equals)
            return -1;
        *equals = '\0';
        char *value = equals + 1;
        char *amp = strchr(value, '&');
        if (amp)
            *amp = '\0';
        set_param(cursor, value);
        if (!amp)
            return 0;
        cursor = amp + 1;
    }
}
