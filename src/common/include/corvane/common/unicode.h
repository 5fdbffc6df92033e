// Unicode case mapping, where a byte-wise or ASCII mapping would be wrong.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Full Unicode lower case (context-sensitive, e.g. the final sigma); bad bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace corvane
