/*
 * Finds the tokens that a translation must keep, in UTF-8 text, by running catalogue patterns and
 * then filtering the matches. Covered tokens are URLs, quantities, protected values, list-item
 * numbers and Latin runs. Most entry points first pass input through valid_text. touches_word is
 * the shared test that drops matches sitting inside a larger word. literal_tokens builds on
 * extract_urls, quantity_matches and list_markers. count_token_occurrences chooses between plain
 * substring search, a generated phrase pattern and compact-key comparison of Latin runs.
 * list_markers and list_item_lines split lines identically through list_lines.
 */
#include "corvane/guards/token_finders.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"
#include "corvane/guards/orderings.h"
#include "corvane/guards/unicode_util.h"
#include "corvane/guards/web_url.h"
#include "guard_text.h"

namespace corvane::guards {
namespace {

using detail::overlaps;
using detail::valid_text;

// Joiner characters let touches_word look one character further. A word character on the far side
// of a joiner still counts as touching the span.
bool is_joiner(char32_t c) {
  switch (c) {
    case 0x27:
    case 0x60:
    case 0x2019:
    case 0x2D:
    case 0x58A:
    case 0x5BE:
    case 0x1400:
    case 0x1806:
    case 0x2E17:
    case 0x2E1A:
    case 0x2E3A:
    case 0x2E3B:
    case 0x2E40:
    case 0x301C:
    case 0x3030:
    case 0x30A0:
    case 0xFE31:
    case 0xFE32:
    case 0xFE58:
    case 0xFE63:
    case 0xFF0D: return true;
    default: return c >= 0x2010 && c <= 0x2015;
  }
}

// Start of the character that ends at `pos` (pos > 0).
std::size_t prev_start(std::string_view text, std::size_t pos) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, stopping at 0. Example: in
  // "a中" with pos 4, s goes 3, 2, 1 and stops on the lead byte of 中 at 1.
  std::size_t s = pos - 1;
  while (s > 0 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
  return s;
}

// Decodes one character at pos through a copy, so the caller's position is not moved.
char32_t char_at(std::string_view text, std::size_t pos) {
  std::size_t p = pos;
  return utf8::next(text, p);
}

std::size_t char_width(std::string_view text, std::size_t pos) {
  std::size_t p = pos;
  utf8::next(text, p);
  return p - pos;
}

// The match walk of a finder: on an engine error it keeps what it found before.
template <class Fn>
void scan(const Pattern& p, std::string_view text, Fn&& fn) {
  (void)p.for_each(text, [&](const Match& m) {
    // The callback always returns true, so every match is visited. The walk's result is discarded
    // on purpose.
    fn(m);
    return true;
  });
}

// Lines split at line feeds, a trailing carriage return dropped, blank lines skipped.
std::vector<std::string_view> list_lines(std::string_view text) {
  // The views point into text, so the caller must keep text alive while using them.
  std::vector<std::string_view> lines;
  std::size_t s = 0;
  while (s < text.size()) {
    std::size_t nl = text.find('\n', s);
    std::size_t e = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(s, e - s);
    // Removing the carriage return handles CRLF line ends. Lines that are empty after trimming are
    // not kept.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::trim(line).empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    s = nl + 1;
  }
  return lines;
}

}  // namespace

std::string compact_key(std::string_view text) {
  // Invalid input is passed through valid_text, then NFKC and case folding run so full-width and
  // upper-case forms compare equal.
  std::string folded = case_fold(nfkc(valid_text(text)));
  // The same as joining every match of [a-z0-9]+, without the engine.
  std::string out;
  // A byte loop is enough because every byte of a multi-byte UTF-8 character is 0x80 or above and
  // never falls in these ranges. Example: "Open-AI 4" gives "openai4".
  for (char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

bool is_word_char(char32_t c) {
  // Ideographs, kana and Hangul syllables are never word characters, so a token written directly
  // against Chinese, Japanese or Korean text is not treated as part of a word.
  if (is_cjk_ideograph(c) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7A3)) return false;
  if (c == '_' || (c < 0x80 && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))) {
    return true;
  }
  if (c < 0x80) return false;
  if (is_alphabetic(c) || is_numeric(c)) return true;
  // Combining-mark ranges count as word characters, so a match ending just before an accent mark
  // still touches its word.
  static constexpr std::pair<char32_t, char32_t> kMarks[] = {
      {0x300, 0x36F},   {0x483, 0x489},   {0x591, 0x5BD},   {0x610, 0x61A},   {0x64B, 0x65F},
      {0xE31, 0xE3A},   {0xE47, 0xE4E},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF},
      {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}};
  for (auto [lo, hi] : kMarks) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

bool touches_word(std::string_view text, std::size_t start, std::size_t end) {
  // An out-of-range span is treated as touching nothing. Offsets must fall on character
  // boundaries.
  if (start > text.size() || end > text.size()) return false;
  if (start > 0) {
    std::size_t b = prev_start(text, start);
    char32_t c = char_at(text, b);
    if (is_word_char(c)) return true;
    // Example: in "ab-cd", the span of "cd" (3,5) has the joiner '-' before it and 'b' before
    // that, so it touches a word.
    if (is_joiner(c) && b > 0 && is_word_char(char_at(text, prev_start(text, b)))) return true;
  }
  if (end < text.size()) {
    char32_t c = char_at(text, end);
    if (is_word_char(c)) return true;
    std::size_t after = end + char_width(text, end);
    if (is_joiner(c) && after < text.size() && is_word_char(char_at(text, after))) return true;
  }
  return false;
}

std::string trim_url_candidate(std::string_view raw_in) {
  std::string text = valid_text(raw_in);
  auto last_char = [&](std::size_t& start) {
    start = prev_start(text, text.size());
    return char_at(text, start);
  };
  // Trailing punctuation, ASCII and full-width, is peeled off one character at a time until a
  // character outside the list is last.
  while (!text.empty()) {
    std::size_t s;
    char32_t c = last_char(s);
    switch (c) {
      case '.':
      case ',':
      case ';':
      case ':':
      case '!':
      case '?':
      case '"':
      case '\'':
      case 0x2026:
      case 0x2019:
      case 0x201D:
      case 0xFF0C:
      case 0x3002:
      case 0x3001:
      case 0xFF1B:
      case 0xFF1A:
      case 0xFF01:
      case 0xFF1F: text.erase(s); continue;
      default: break;
    }
    break;
  }
  // A candidate made only of punctuation gives an empty result.
  if (text.empty()) return {};
  while (!text.empty()) {
    char closer = text.back();
    char opener = closer == ')' ? '(' : closer == ']' ? '[' : closer == '}' ? '{' : 0;
    if (opener == 0) break;
    if (std::count(text.begin(), text.end(), closer) <= std::count(text.begin(), text.end(), opener)) break;
    text.pop_back();
  }
  std::size_t sep = text.find("://");
  if (sep != std::string::npos) {
    std::size_t a = sep + 3;
    std::size_t e = text.find_first_of("/?#", a);
    if (e == std::string::npos) e = text.size();
    std::size_t cut = text.find_first_of(",;", a);
    if (cut != std::string::npos && cut < e) text.erase(cut);
  }
  if (!is_web_url(text)) return {};
  return text;
}

std::vector<UrlMatch> extract_urls(std::string_view text) {
  std::vector<UrlMatch> out;
  scan(pattern(Entry::url_pattern), text, [&](const Match& m) {
    std::string url = trim_url_candidate(m.text(text));
    // The stored span is the raw match range, so it can extend past the trimmed URL text.
    if (!url.empty() && !touches_word(text, m.start(), m.end())) out.push_back({std::move(url), m.start(), m.end()});
  });
  return out;
}

std::vector<QuantityMatch> quantity_matches(std::string_view text) {
  std::vector<QuantityMatch> out;
  scan(pattern(Entry::quantity_unit_pattern), text, [&](const Match& m) {
    out.push_back({std::string(m.text(text)), m.start(), m.end()});
  });
  return out;
}

// Output order is URLs, then quantities, then protected values. Protected values that overlap a
// URL, a quantity or a list number, or that touch a word, are skipped. List numbers are only
// excluded, never output.
std::vector<std::string> literal_tokens(std::string_view text_in) {
  std::string text = valid_text(text_in);
  std::vector<UrlMatch> urls = extract_urls(text);
  std::vector<QuantityMatch> quantities = quantity_matches(text);
  std::vector<Span> excluded;
  for (const auto& u : urls) excluded.push_back({u.start, u.end});
  for (const auto& q : quantities) excluded.push_back({q.start, q.end});
  // List numbers are excluded only when list_markers finds at least two marked lines.
  if (list_markers(text)) {
    const Pattern& numbers = pattern(Entry::numbered_item_pattern);
    // The pattern is assumed to define a group named "number". The dereference has no fallback.
    std::size_t group = *numbers.group_index("number");
    scan(numbers, text, [&](const Match& m) {
      if (m.groups[group]) excluded.push_back(*m.groups[group]);
    });
  }
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.url);
  for (const auto& q : quantities) out.push_back(q.text);
  scan(pattern(Entry::protected_value_pattern), text, [&](const Match& m) {
    Span s{m.start(), m.end()};
    if (std::any_of(excluded.begin(), excluded.end(), [&](const Span& x) { return overlaps(s, x); })) return;
    if (touches_word(text, s.start, s.end)) return;
    out.emplace_back(m.text(text));
  });
  return out;
}

std::vector<std::string> extract_latin_tokens(std::string_view text_in, const std::vector<std::string>& terms) {
  std::string text = valid_text(text_in);
  std::vector<Span> hide;
  for (const auto& u : extract_urls(text)) hide.push_back({u.start, u.end});
  for (const auto& term : terms) {
    for (const Span& s : count_token_occurrences(text, term)) hide.push_back(s);
  }
  // Blanking turns each covered character into one space, so URLs and term occurrences cannot
  // produce Latin runs of their own.
  std::string blanked = blank_out_spans(text, hide);
  std::vector<std::string> out;
  scan(pattern(Entry::latin_run_pattern), blanked, [&](const Match& m) { out.emplace_back(m.text(blanked)); });
  return out;
}

std::vector<Span> plain_occurrences(std::string_view text, std::string_view token) {
  std::vector<Span> out;
  // An empty token or invalid UTF-8 text gives no spans.
  if (token.empty() || !utf8::is_valid(text)) return out;
  // Only tokens matching the technical-token pattern are filtered by the word-boundary test. Other
  // tokens count anywhere as substrings.
  auto guarded_r = pattern(Entry::technical_token_pattern).is_match(token);
  bool guarded = guarded_r && *guarded_r;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t p = text.find(token, pos);
    if (p == std::string_view::npos) break;
    if (!(guarded && touches_word(text, p, p + token.size()))) out.push_back({p, p + token.size()});
    // Advancing by one character, not by the token length, finds overlapping occurrences. "aa" in
    // "aaa" gives spans at 0 and 1.
    pos = p + char_width(text, p);
  }
  return out;
}

std::vector<Span> phrase_occurrences(std::string_view text, std::string_view token) {
  std::vector<Span> out;
  std::vector<std::string_view> words;
  std::size_t s = 0;
  // The token is split on spaces and tabs, and runs of them yield no empty words.
  for (std::size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || token[i] == ' ' || token[i] == '\t') {
      if (i > s) words.push_back(token.substr(s, i - s));
      s = i + 1;
    }
  }
  if (words.empty()) return out;
  // Example: "Open AI" becomes (?i)(?<![A-Za-z0-9])Open[ \t]+AI(?![A-Za-z0-9]). The match is
  // case-insensitive, the words may be separated by any run of spaces or tabs, and no ASCII letter
  // or digit may sit on either side.
  std::string source = "(?i)(?<![A-Za-z0-9])";
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w > 0) source += "[ \\t]+";
    for (char c : words[w]) {
      unsigned char u = static_cast<unsigned char>(c);
      // Every ASCII character that is not a letter or digit is escaped; PCRE2 reads \<symbol> literally.
      if (u < 0x80 && !std::isalnum(u)) {
        // Control characters are written as \x{..} escapes. Non-ASCII bytes are copied unescaped.
        if (u < 0x20 || u == 0x7F) {
          source += fmt::format("\\x{{{:x}}}", u);
          continue;
        }
        source += '\\';
      }
      source += c;
    }
  }
  source += "(?![A-Za-z0-9])";
  auto compiled = Pattern::compile(source, EngineKind::look_around);
  if (!compiled) return out;  // a phrase that does not compile has no occurrences
  scan(**compiled, text, [&](const Match& m) { out.push_back({m.start(), m.end()}); });
  return out;
}

std::vector<Span> count_token_occurrences(std::string_view text, std::string_view token) {
  // Dispatch order: no ASCII letter means plain substring search. A technical hint means the
  // phrase pattern. Otherwise Latin runs are compared by compact key, falling back to the phrase
  // pattern when the key is empty or no run matched.
  if (token.empty()) return {};
  auto has_letter = pattern(Entry::ascii_letter_pattern).is_match(token);
  if (!has_letter || !*has_letter) return plain_occurrences(text, token);
  auto technical = pattern(Entry::technical_hint_pattern).is_match(token);
  if (technical && *technical) return phrase_occurrences(text, token);
  std::string key = compact_key(token);
  if (!key.empty()) {
    std::vector<Span> out;
    scan(pattern(Entry::latin_run_pattern), text, [&](const Match& m) {
      if (compact_key(m.text(text)) == key) out.push_back({m.start(), m.end()});
    });
    if (!out.empty()) return out;
  }
  return phrase_occurrences(text, token);
}

// Each token must occur exactly its expected number of times by plain_occurrences, or the result
// is nullopt. An empty map gives an empty list.
std::optional<std::vector<std::string>> ordered_occurrences(std::string_view text, const CountMap& expected) {
  std::vector<ProtectedOccurrence> all;
  for (const auto& [token, n] : expected) {
    std::vector<Span> spans = plain_occurrences(text, token);
    if (spans.size() != n) return std::nullopt;
    for (const Span& s : spans) all.push_back({s.start, s.end, token});
  }
  // sort_occurrences sets the order, and only the token texts are returned.
  sort_occurrences(all);
  std::vector<std::string> out;
  out.reserve(all.size());
  for (auto& o : all) out.push_back(std::move(o.token));
  return out;
}

std::optional<std::vector<ListEntry>> list_markers(std::string_view text_in) {
  std::string text = valid_text(text_in);
  const Pattern& marker = pattern(Entry::list_marker_pattern);
  std::size_t group = *marker.group_index("marker");
  std::vector<ListEntry> out;
  std::size_t marked = 0;
  // Every non-blank line yields one entry. Unmarked lines get an empty marker, and the second
  // field is always "item".
  for (std::string_view line : list_lines(text)) {
    auto m = marker.find(line);
    std::string mark;
    if (m && m->has_value()) mark = std::string((*m)->group(line, group).value_or(""));
    if (!mark.empty()) ++marked;
    out.push_back({std::move(mark), "item"});
  }
  // Fewer than two marked lines does not count as a list.
  if (marked < 2) return std::nullopt;
  return out;
}

std::vector<ListLine> list_item_lines(std::string_view text_in) {
  std::string text = valid_text(text_in);
  const Pattern& marker = pattern(Entry::list_marker_pattern);
  std::size_t group = *marker.group_index("marker");
  std::vector<ListLine> out;
  for (std::string_view line : list_lines(text)) {
    auto m = marker.find(line);
    if (m && m->has_value()) {
      const Match& mm = **m;
      // Match offsets are relative to the line, so the item text is everything after the marker
      // match. Unmarked lines keep their whole text and an empty marker.
      out.push_back({std::string(mm.group(line, group).value_or("")), std::string(line.substr(mm.end()))});
    } else {
      out.push_back({"", std::string(line)});
    }
  }
  return out;
}

}  // namespace corvane::guards
