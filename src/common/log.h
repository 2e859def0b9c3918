#pragma once

// Every line the system writes to standard error goes through here, so the
// format "prefix: text" is fixed in one place.

#include <string_view>

namespace tovra {

// Writes "<prefix>: <text>\n" to standard error as one write.
void report(std::string_view prefix, std::string_view text);

// Writes the line as it is, with a line feed, for the few messages that have
// no prefix of their own.
void report_line(std::string_view line);

// Writes the line and ends the process with status 101, running no
// destructors: other threads may still be using process-wide tables.
[[noreturn]] void fatal(std::string_view line);

} // namespace tovra
