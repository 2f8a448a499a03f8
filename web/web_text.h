// Text from the daemon or the host list on its way into a page or a
// document: whatever bytes arrive, what goes out is valid UTF-8.  The
// validator is the status client's (status_text.h), the one the host list
// is judged by; a writer puts U+FFFD for each byte that does not begin a
// well-formed sequence and goes on.
#pragma once

#include "text_helpers.h"

// U+FFFD REPLACEMENT CHARACTER as UTF-8.
inline constexpr const char UTF8_REPLACEMENT[] = "\xEF\xBF\xBD";
