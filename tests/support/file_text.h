// A file's whole contents as the tests compare them: byte for byte, empty
// when it cannot be read.
#pragma once

#include <string>

std::string file_text(const std::string &path);
