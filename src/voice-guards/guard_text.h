// Internal helpers the stream and translation guards share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/common/unicode.h"
#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"
#include "corvane/guards/pattern.h"
#include "corvane/guards/token_finders.h"

namespace corvane::guards::detail {

// The text itself when valid UTF-8, else its lossy repair: the guards judge what they can read.
inline std::string valid_text(std::string_view text) {
  return utf8::is_valid(text) ? std::string(text) : utf8::repair(text);
}

// Whether the pattern matches somewhere; an engine error counts as no match.
inline bool matches(const Pattern& p, std::string_view text) {
  auto r = p.is_match(text);
  return r && *r;
}

// Number of non-overlapping matches, left to right; an engine error ends the count there.
inline std::uint64_t count_matches(const Pattern& p, std::string_view text) {
  std::uint64_t n = 0;
  (void)p.for_each(text, [&](const Match&) {
    ++n;
    return true;
  });
  return n;
}

// Non-overlapping exact occurrences, each search continuing after the previous one.
inline std::uint64_t count_non_overlapping(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  std::uint64_t n = 0;
  for (std::size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

// Each address in the text, counted.
inline CountMap url_counts(std::string_view text) {
  CountMap out;
  for (const auto& u : extract_urls(text)) ++out[u.url];
  return out;
}

inline std::uint64_t count_of(const CountMap& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

inline bool overlaps(const Span& a, const Span& b) { return a.start < b.end && b.start < a.end; }

// Calls fn with every non-overlapping match of the catalogue entry; an engine error ends the scan,
// and what was found before stands.
template <class Fn>
void each_match(Entry entry, std::string_view text, Fn&& fn) {
  (void)pattern(entry).for_each(text, [&](const Match& m) {
    fn(m);
    return true;
  });
}

}  // namespace corvane::guards::detail
