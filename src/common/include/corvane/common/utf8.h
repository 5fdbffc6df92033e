// UTF-8 walking, validation and lossy repair shared by every component.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Text of the first decoding fault ("invalid utf-8 sequence of 1 bytes from index 3"), or nothing when valid.
std::optional<std::string> validation_error(std::string_view bytes);
inline bool is_valid(std::string_view bytes) { return !validation_error(bytes).has_value(); }

// Every maximal invalid subsequence becomes one U+FFFD.
std::string repair(std::string_view bytes);

// Decodes the scalar value at `pos` of valid UTF-8 and advances `pos` past it.
char32_t next(std::string_view text, std::size_t& pos);
// Length in bytes of the sequence starting with lead byte `b` (1 for stray bytes).
std::size_t sequence_length(unsigned char b);
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view text);

// The White_Space property.
bool is_white_space(char32_t cp);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Lower-cases A-Z only; every other byte, UTF-8 included, is kept.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace corvane::utf8
