// The core's diagnostics: the core keeps no log file, so a fault it mends without telling its
// caller is one line on standard error.
#pragma once

#include <string_view>

namespace corvane {

// Writes "corvane: <text>" and a line feed as one write, so lines of two threads never mix.
void log_line(std::string_view text);

}  // namespace corvane
