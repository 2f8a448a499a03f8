// An exposition read back for the metrics tests: each sample line's
// "name{labels}" to the text of its value.
#pragma once

#include <map>
#include <sstream>
#include <string>

using series_map = std::map<std::string, std::string>;

inline series_map read_series(const std::string &text)
{
    series_map series;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t blank = line.rfind(' ');
        series[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return series;
}
