/*
 * Reads files whole and blanks a report's DATE value, so that reports differing only there compare
 * equal.
 */
#include "file_text.h"

#include <fstream>
#include <sstream>

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string undated(const std::string &report)
{
    size_t line = report.starts_with("DATE ") ? 0 : report.find("\nDATE ");
    if (line == std::string::npos)
        return report;
    size_t colon = report.find(':', line);
    // line may be the newline before DATE; searching from there would find it again and leave the
    // report unchanged.
    size_t end = report.find('\n', line + 1);
    if (colon == std::string::npos || colon > end)
        return report;
    return report.substr(0, colon + 1) + (end == std::string::npos ? "" : report.substr(end));
}
