// classify_reply on any reply text agrees with the pure reply code: -1 and
// that code exactly when the code is not 0, else 0 with the previous code
// left alone.  The code is one of the five, and it is not 0 exactly for
// the daemon's two forms of error reply, texts that begin "ERR" or
// "Unknown command".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz_input.h"
#include "status_queries.h"

namespace {

bool is_known_code(int code)
{
    for (int known : {STATUS_ERR_GENERIC, STATUS_ERR_UNKNOWN_UPS, STATUS_ERR_ACCESS_DENIED,
                      STATUS_ERR_PASSWORD, STATUS_ERR_UNKNOWN_COMMAND})
        if (code == known)
            return true;
    return false;
}

bool is_error_reply(std::string_view line)
{
    return line.starts_with("ERR") || line.starts_with("Unknown command");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *line = copy_as_c_string(data, size);

    // A previous code that no reply sets, so a change is always visible.
    const int before = 1 + static_cast<int>(strlen(line) % 7);
    status_error_code = before;
    int code = reply_error_code(line);
    check(status_error_code == before, "reply_error_code changed the code");
    check(code == 0 || is_known_code(code), "reply_error_code gives an unknown code");
    check((code != 0) == is_error_reply(line), "an error reply without a code, or a code for another text");
    int rc = classify_reply(line);
    check(rc == (code != 0 ? -1 : 0), "classify_reply's result disagrees with the reply code");
    check(status_error_code == (code != 0 ? code : before), "classify_reply left another code");
    free(line);
    return 0;
}
