// classify_reply on any reply text: -1 with the code its prefix names, or 0
// with the previous code left alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "status_queries.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_classify_reply: %s\n", what);
        abort();
    }
}

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The code a reply must leave, or 0 for a reply that is no error.
int expected_code(const char *line)
{
    if (starts_with(line, "ERR ACCESS-DENIED"))
        return STATUS_ERR_ACCESS_DENIED;
    if (starts_with(line, "ERR UNKNOWN-UPS"))
        return STATUS_ERR_UNKNOWN_UPS;
    if (starts_with(line, "ERR INVALID-PASSWORD") || starts_with(line, "ERR PASSWORD-INCORRECT"))
        return STATUS_ERR_PASSWORD;
    if (starts_with(line, "ERR"))
        return STATUS_ERR_GENERIC;
    if (starts_with(line, "Unknown command"))
        return STATUS_ERR_UNKNOWN_COMMAND;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *line = copy_as_c_string(data, size);
    size_t len = strlen(line);

    // A previous code that no reply sets, so a change is always visible.
    const int before = 1 + static_cast<int>(len % 7);
    status_error_code = before;
    int want = expected_code(line);
    check(reply_error_code(line) == want, "reply_error_code disagrees");
    check(status_error_code == before, "reply_error_code changed the code");
    int rc = classify_reply(line);
    if (want == 0) {
        check(rc == 0, "a reply that is no error gives other than 0");
        check(status_error_code == before, "a reply that is no error changed the code");
    } else {
        check(rc == -1, "an error reply gives other than -1");
        check(status_error_code == want, "wrong error code");
    }
    free(line);
    return 0;
}
