// Checks on texts the programs write, independent of the code under test.
#pragma once

#include <string>

// Every byte sequence of text is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(const std::string &text);
// Whether the text holds a C0 control other than tab, newline and CR, or DEL.
bool has_control_bytes(const std::string &text);
