// Unicode case mapping, where a byte-wise or ASCII mapping would be wrong, and the Han
// characters' ranges.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Full Unicode lower case (context-sensitive, e.g. the final sigma); bad bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

// Characters as a reader counts them: extended grapheme clusters (a letter with its combining
// marks, an emoji sequence joined by ZWJ, a flag). Bad bytes count one each, as U+FFFD.
std::size_t grapheme_count(std::string_view text);

// A CJK ideograph: the unified block with extension A, the compatibility ideographs and the
// supplementary planes' ideographs.
constexpr bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

// The basic unified block alone (U+4E00 to U+9FFF), where everyday Chinese text lives.
constexpr bool is_basic_cjk_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// Whether the text holds a character of the basic block; any bytes, valid UTF-8 or not.
bool contains_basic_cjk_ideograph(std::string_view text);

}  // namespace corvane
