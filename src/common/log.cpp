/*
 * Builds the complete line in memory, line feed included, then hands it to a loop over the raw
 * write call on standard error, with no stdio buffer in between.
 */
#include "common/log.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tovra {

namespace {

void write_all(const std::string& line) {
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        // A failed write, or one that takes zero bytes, drops the rest of the line without telling
        // the caller.
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

} // namespace

void report(std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 3);
    line.append(prefix).append(": ").append(text).push_back('\n');
    write_all(line);
}

void report_line(std::string_view line) {
    std::string copy(line);
    copy.push_back('\n');
    write_all(copy);
}

void fatal(std::string_view line) {
    report_line(line);
    std::_Exit(101);
}

} // namespace tovra
