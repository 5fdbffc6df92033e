// Whether a text holds anything but white space and common punctuation.
#pragma once

#include <string_view>

namespace corvane::guards {

// True at the first character outside the 35-character separator set; false for an empty text.
bool contains_non_punctuation(std::string_view text);

}  // namespace corvane::guards
