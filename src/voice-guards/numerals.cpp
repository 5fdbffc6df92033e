#include "corvane/guards/numerals.h"

namespace corvane::guards {

std::string normalize_numerals(std::string_view text) { return std::string(text); }
std::string chinese_digits_to_ascii(std::string_view text) { return std::string(text); }
std::optional<uint32_t> parse_chinese_integer(std::string_view) { return std::nullopt; }

}  // namespace corvane::guards
