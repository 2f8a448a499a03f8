// A file's whole contents as the tests compare them: byte for byte, empty
// when it cannot be read.
#pragma once

#include <string>

std::string file_text(const std::string &path);

// A status report with the value of its DATE line left out: the simulator
// stamps its samples with the time it serves them.
std::string undated(const std::string &report);
