// Small Unicode helpers shared by the text guards. Texts are UTF-8; a character is one
// Unicode scalar value; a position is a byte offset.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/guards/pattern.h"

namespace corvane::guards {

// The last `count` characters before byte `end` (a count of 0 acts as 1; the whole prefix when shorter).
std::string_view text_window_before(std::string_view text, std::size_t end, std::size_t count);

// True when the NFKC form of `c` alone is one ASCII letter or digit (fullwidth A, ①, ² count).
bool is_folded_ascii_alnum(char32_t c);

// Copy of `text` with every character that overlaps a span written as one space.
std::string blank_out_spans(std::string_view text, const std::vector<Span>& spans);

// Full lower-case mapping per character, with ß/ẞ → "ss" and ς → σ; no normalisation.
std::string case_fold(std::string_view text);

// The aliases, normalised as hotword terms, that have 1 to 80 characters and no Latin-foldable one.
std::vector<std::string> non_latin_alias_terms(const std::vector<std::string>& aliases);

// Trimmed of Unicode white space, every inner run of white space made one space.
std::string normalize_hotword_term(std::string_view text);

// NFKC normal form of valid UTF-8.
std::string nfkc(std::string_view text);

// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);

}  // namespace corvane::guards
