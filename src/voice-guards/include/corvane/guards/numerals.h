// Chinese numerals in dictated text written as Arabic digits where a reader expects them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::guards {

// Years, dotted digits, decimals and numbers before units made Arabic; idioms, ordinals after 第,
// a lone 一 and counted nouns left alone.
std::string normalize_numerals(std::string_view text);
// Each plain Chinese digit (零〇一…九) replaced by its ASCII digit; 十百千 and the rest unchanged.
std::string chinese_digits_to_ascii(std::string_view text);
// The value of the text read as one Chinese numeral (digits with 十百千), or nothing.
std::optional<uint32_t> parse_chinese_integer(std::string_view text);

}  // namespace corvane::guards
