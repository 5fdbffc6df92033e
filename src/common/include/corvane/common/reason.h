// The words a user reads for a failure. The system, the libraries and the core describe their
// failures in English for the log ("No space left on device (os error 28)", "dialogue not found");
// whatever shows such a reason on screen passes it through here and keeps the original for the log.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Chinese words for `detail`: the core's own failures by what failed (with the system's cause
// after a colon when it names one), the common system faults by name (no space left, no permission,
// read-only, not a folder, not found, a signal, ...). A text already in Chinese is kept as it is;
// any other text becomes a general "unexpected error" that points to the log.
std::string failure_words(std::string_view detail);

// True when `text` holds a Chinese character: it was written for the user.
bool has_chinese(std::string_view text);

}  // namespace corvane
