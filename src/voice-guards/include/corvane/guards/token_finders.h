// Finders that pick the tokens a rewrite must keep (addresses, quantities, literals, Latin
// words, list numbering) out of one text. Texts are UTF-8; spans are byte offsets. Operations
// that return spans need valid UTF-8 and find nothing in invalid text; the others repair it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/guards/pattern.h"

namespace corvane::guards {

// A web address: the trimmed address and the span of the untrimmed pattern match.
struct UrlMatch {
  std::string url;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const UrlMatch&) const = default;
};

// A number with a unit and its span.
struct QuantityMatch {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const QuantityMatch&) const = default;
};

// One line of a list: its marker (empty when unmarked) and the kind, always "item".
struct ListEntry {
  std::string marker;
  std::string kind;
  bool operator==(const ListEntry&) const = default;
};

// One line of a list: its marker (empty when unmarked) and the rest of the line.
struct ListLine {
  std::string marker;
  std::string rest;
  bool operator==(const ListLine&) const = default;
};

// Token text to expected count, keys in byte order.
using CountMap = std::map<std::string, std::uint64_t>;

// NFKC, case-folded, reduced to ASCII a-z and 0-9 ("GPT-4o" → "gpt4o"; empty when nothing Latin).
std::string compact_key(std::string_view text);
// Letters, numbers, "_" and common combining marks; never CJK, kana or Hangul syllables.
bool is_word_char(char32_t c);
// Whether the span is glued to a word character, directly or across one joiner.
bool touches_word(std::string_view text, std::size_t start, std::size_t end);
// A raw address match without trailing punctuation and unbalanced closers; empty when no http(s) URL.
std::string trim_url_candidate(std::string_view raw);
// Every web address not glued to a word, in text order.
std::vector<UrlMatch> extract_urls(std::string_view text);
// Every number with a unit, in text order.
std::vector<QuantityMatch> quantity_matches(std::string_view text);
// URLs, then quantities, then the other literals (e-mails, handles, numbers, versions, identifiers).
std::vector<std::string> literal_tokens(std::string_view text);
// Latin word runs outside URLs and outside the occurrences of the given protected terms.
std::vector<std::string> extract_latin_tokens(std::string_view text, const std::vector<std::string>& terms);
// Exact, possibly overlapping occurrences; technical tokens glued to a word do not count.
std::vector<Span> plain_occurrences(std::string_view text, std::string_view token);
// Occurrences of a token by the rule its shape calls for (plain, phrase or compact key).
std::vector<Span> count_token_occurrences(std::string_view text, std::string_view token);
// Case-insensitive occurrences of the token's words separated by spaces or tabs, standing alone.
std::vector<Span> phrase_occurrences(std::string_view text, std::string_view token);
// The expected tokens in text order, or nothing when a token's count differs from the map.
std::optional<std::vector<std::string>> ordered_occurrences(std::string_view text, const CountMap& expected);
// One entry per non-blank line, or nothing unless at least two lines carry a marker.
std::optional<std::vector<ListEntry>> list_markers(std::string_view text);
// Every non-blank line split into marker and rest.
std::vector<ListLine> list_item_lines(std::string_view text);

}  // namespace corvane::guards
