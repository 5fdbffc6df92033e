/*
 * Decides whether a model translation of a source text is acceptable for a translate_* mode.
 * validate_translation runs its checks in a fixed order and returns the first rejection, or
 * accepts the trimmed translation. The checks cover output shape, counts of protected terms and
 * literal tokens, the order of protected values and list structure, and then, after stripping
 * those values, the target-language content described by the mode's kTargets row. The remaining
 * functions here are the helpers it calls for stripping, script tests and Latin blanking.
 */
#include "corvane/guards/translation_guards.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"
#include "corvane/guards/orderings.h"
#include "corvane/guards/punctuation.h"
#include "corvane/guards/unicode_util.h"
#include "guard_text.h"

namespace corvane::guards {
namespace {

using detail::valid_text;

// One supported target language.
struct TargetRow {
  std::string_view mode;
  std::string_view language;
  Entry char_pattern;
  Entry run_pattern;
  bool ideographs_allowed;
  bool blank_source_latin;
  double truncation_ratio;
  unsigned word_divisor;  // 0: no word check
};

// Example for a source with 20 ideographs. English needs c >= ceil(0.35*20) = 7 and w >=
// ceil(20/6) = 4. Korean needs c >= 5 and w >= ceil(20/8) = 3. Japanese has no word check.
constexpr TargetRow kTargets[] = {
    {"translate_en", "English", Entry::english_char_pattern, Entry::english_run_pattern, false, false, 0.35, 6},
    {"translate_es", "Spanish", Entry::spanish_char_pattern, Entry::spanish_run_pattern, false, false, 0.35, 6},
    {"translate_fr", "French", Entry::french_char_pattern, Entry::french_run_pattern, false, false, 0.35, 6},
    {"translate_ru", "Russian", Entry::russian_char_pattern, Entry::russian_run_pattern, false, true, 0.35, 6},
    {"translate_ja", "Japanese", Entry::japanese_char_pattern, Entry::japanese_run_pattern, true, true, 0.25, 0},
    {"translate_ko", "Korean", Entry::korean_char_pattern, Entry::korean_run_pattern, false, true, 0.25, 8},
};

// An unknown mode gives nullptr, which validate_translation turns into an "unsupported translation
// mode" rejection.
const TargetRow* target_row(std::string_view mode) {
  for (const auto& row : kTargets) {
    if (row.mode == mode) return &row;
  }
  return nullptr;
}

// Every CJK ideograph of the text, in order.
std::string ideograph_sequence(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = utf8::next(text, pos);
    // Only the bytes of ideographs are appended. Comparing these sequences detects a translation
    // that keeps the source's Chinese.
    if (is_cjk_ideograph(c)) out.append(text, at, pos - at);
  }
  return out;
}

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // Letters are ASCII letters or alphabetic characters from U+00AA up. ASCII digits and symbols
  // never count.
  return c >= 0xAA && is_alphabetic(c);
}

bool in_ranges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](auto r) { return c >= r.first && c <= r.second; });
}

bool is_foreign_for(char32_t c, std::string_view mode) {
  // For Japanese, ideographs and the listed ranges are allowed, and every other letter, Latin
  // included, is foreign.
  if (mode == "translate_ja") {
    if (is_cjk_ideograph(c) || in_ranges(c, {{0x3040, 0x30FF}, {0x31F0, 0x31FF}, {0xFF65, 0xFF9F}})) return false;
    return is_letter(c);
  }
  if (is_cjk_ideograph(c)) return true;
  // In every other mode ideographs are foreign and non-letters never are. Korean and Russian
  // reject any letter, ASCII included, outside their listed ranges.
  if (!is_letter(c)) return false;
  if (mode == "translate_ko") {
    return !in_ranges(c, {{0x1100, 0x11FF}, {0x3130, 0x318F}, {0xA960, 0xA97F}, {0xAC00, 0xD7A3}, {0xD7B0, 0xD7FF}});
  }
  if (mode == "translate_ru") {
    return !in_ranges(c, {{0x0400, 0x052F}, {0x1C80, 0x1C8F}, {0x2DE0, 0x2DFF}, {0xA640, 0xA69F}});
  }
  // For the remaining modes ASCII letters are allowed, and non-ASCII letters must lie in one of
  // the listed ranges.
  if (c < 0x80) return false;
  return !in_ranges(c, {{0x00C0, 0x00D6},
                        {0x00D8, 0x00F6},
                        {0x00F8, 0x024F},
                        {0x1E00, 0x1EFF},
                        {0x2C60, 0x2C7F},
                        {0xA720, 0xA7FF},
                        {0xAB30, 0xAB6F},
                        {0xFF21, 0xFF3A},
                        {0xFF41, 0xFF5A}});
}

std::uint64_t count_cjk(std::string_view text) {
  return detail::count_matches(pattern(Entry::cjk_ideograph_pattern), text);
}

// ⌈x⌉ of a bound taken in double precision.
std::uint64_t ceil_bound(double x) { return static_cast<std::uint64_t>(std::ceil(x)); }

}  // namespace

std::string strip_literals(std::string_view text_in, const std::vector<std::string>& literals) {
  std::string text = valid_text(text_in);
  std::set<std::string> distinct(literals.begin(), literals.end());
  // The empty literal is removed because find("") matches at `from` forever, so the loop would
  // never end.
  distinct.erase(std::string());
  std::vector<std::string> ordered(distinct.begin(), distinct.end());
  // Literals are removed in the order set by sort_protected_literals, because removing one literal
  // can split or create another.
  sort_protected_literals(ordered);
  for (const auto& lit : ordered) {
    std::string next;
    std::size_t from = 0;
    // The search resumes after each removed occurrence, so removal is non-overlapping. Removing
    // "aa" from "aaa" leaves "a".
    for (std::size_t p = text.find(lit); p != std::string::npos; p = text.find(lit, from)) {
      next.append(text, from, p - from);
      from = p + lit.size();
    }
    next.append(text, from, std::string::npos);
    text = std::move(next);
  }
  return text;
}

bool has_letter_or_ideograph(std::string_view text_in) {
  std::string text = valid_text(text_in);
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::next(text, pos);
    if (is_cjk_ideograph(c) || is_letter(c)) return true;
  }
  return false;
}

bool has_non_target_script(std::string_view text_in, std::string_view mode) {
  std::string text = valid_text(text_in);
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_foreign_for(utf8::next(text, pos), mode)) return true;
  }
  return false;
}

std::string blank_source_latin_tokens(std::string_view source_in, std::string_view translation_in) {
  std::string source = valid_text(source_in);
  std::string translation = valid_text(translation_in);
  auto single = [](std::string_view t) { return t.find_first_of(" \t") == std::string_view::npos; };
  CountMap by_text, by_key;
  (void)pattern(Entry::latin_run_pattern).for_each(source, [&](const Match& m) {
    if (touches_word(source, m.start(), m.end())) return true;
    std::string_view token = m.text(source);
    ++by_text[std::string(token)];
    if (single(token)) ++by_key[compact_key(token)];
    return true;
  });
  std::string out;
  std::size_t copied = 0;
  (void)pattern(Entry::latin_run_pattern).for_each(translation, [&](const Match& m) {
    if (touches_word(translation, m.start(), m.end())) return true;
    std::string_view token = m.text(translation);
    bool is_single = single(token);
    std::string k = is_single ? compact_key(token) : std::string();
    // Each translation run consumes one source occurrence, exact text first and compact key
    // second. Example: one "iPhone" in the source blanks the first "IPHONE" through its key, but
    // not a second one.
    bool blank = false;
    auto t = by_text.find(std::string(token));
    if (t != by_text.end() && t->second > 0) {
      --t->second;
      // An exact match also uses up the key count, so one source run cannot be consumed twice.
      if (is_single && by_key[k] > 0) --by_key[k];
      blank = true;
    } else if (is_single && by_key[k] > 0) {
      --by_key[k];
      blank = true;
    }
    if (blank) {
      out.append(translation, copied, m.start() - copied);
      // The replacement has one space per character, keeping the character count of the text.
      out.append(utf8::char_count(token), ' ');
      copied = m.end();
    }
    return true;
  });
  out.append(translation, copied, std::string::npos);
  return out;
}

// Per key the larger count wins. {x:2} merged with {x:1, y:1} gives {x:2, y:1}.
CountMap merge_max_counts(const CountMap& a, const CountMap& b) {
  CountMap out = a;
  for (const auto& [k, n] : b) {
    std::uint64_t& slot = out[k];
    slot = std::max(slot, n);
  }
  return out;
}

TranslationVerdict validate_translation(const GuardContext& context, std::string_view source_in,
                                        std::string_view translation_in, std::string_view mode) {
  const std::string source = valid_text(source_in);
  // The accepted text is this trimmed translation, not the raw input.
  const std::string t(utf8::trim(valid_text(translation_in)));

  // 1-3: the shape of the answer.
  if (t.empty()) return TranslationVerdict::reject("translation returned empty output");
  if (detail::matches(pattern(Entry::explanatory_prefix_pattern), t)) {
    return TranslationVerdict::reject("translation returned an explanatory prefix");
  }
  if (t.find("```") != std::string::npos) return TranslationVerdict::reject("translation returned markdown fencing");

  // 4: protected terms occur exactly as often as in the source.
  const CountMap terms = count_texts(protected_terms(context.hotwords, source));
  for (const auto& [term, n] : terms) {
    // Both the value count and the token count must equal the source count of the term.
    if (count_value_occurrences(t, term) != n || count_token_occurrences(t, term).size() != n) {
      return TranslationVerdict::reject("translation changed protected literal");
    }
  }

  // 5: literal tokens.
  CountMap source_literals = count_texts(literal_tokens(source));
  // The literal tokens must match as multisets. Order is checked later.
  if (source_literals != count_texts(literal_tokens(t))) {
    return TranslationVerdict::reject("translation changed immutable tokens");
  }

  // 6-7: order of the protected values, and the list structure.
  const CountMap values = merge_max_counts(source_literals, terms);
  // The source itself must show each value exactly the expected number of times, or no order can
  // be derived.
  auto in_order = ordered_occurrences(source, values);
  if (!in_order) return TranslationVerdict::reject("translation changed protected value order");
  if (list_markers(source)) {
    auto items = source_list_items(source, values);
    if (!items) return TranslationVerdict::reject("source list has no complete protected-value allocation");
    if (auto fault = check_list_structure(t, values, terms, *items)) return TranslationVerdict::reject(*fault);
  } else {
    // Without a list, each group from classify_literal must appear in the translation with the
    // same counts and in the same order.
    for (const auto& g : classify_literal(*in_order, terms, has_sequence_markers(source))) {
      auto found = ordered_occurrences(t, count_texts(g));
      if (!found || *found != g) return TranslationVerdict::reject("translation changed protected value order");
    }
  }

  // 8: what is left once the protected values are gone.
  const std::string source_ideographs = ideograph_sequence(source);
  const std::string translation_ideographs = ideograph_sequence(t);
  std::vector<std::string> literals;
  for (const auto& kv : source_literals) literals.push_back(kv.first);
  for (const auto& kv : terms) literals.push_back(kv.first);
  // Both texts have every literal and term removed, so the following checks see only the
  // surrounding language.
  const std::string t2 = strip_literals(t, literals);
  const std::string s2 = strip_literals(source, literals);

  // 9: a source of protected values only needs no language at all.
  if (!has_letter_or_ideograph(s2)) {
    if (has_letter_or_ideograph(t2))
      return TranslationVerdict::reject("translation added text to a literal-only source");
    // For a literal-only source the translation may add only characters from the separator set
    // checked by contains_non_punctuation.
    if (contains_non_punctuation(t2)) {
      return TranslationVerdict::reject("translation added symbols to a literal-only source");
    }
    return TranslationVerdict::accept(t);
  }

  const bool chinese_source = !source_ideographs.empty();
  // 10: the answer merely repeats the Chinese.
  if (chinese_source &&
      (case_fold(t) == case_fold(utf8::trim(source)) || translation_ideographs == source_ideographs)) {
    return TranslationVerdict::reject("translation returned the source text unchanged");
  }

  // 11-12
  const std::uint64_t k = count_cjk(t2);
  const TargetRow* row = target_row(mode);
  if (!row) return TranslationVerdict::reject(fmt::format("unsupported translation mode: {}", mode));

  // 13-16: target-language text present, Chinese gone.
  const std::uint64_t c = detail::count_matches(pattern(row->char_pattern), t2);
  const std::uint64_t w = detail::count_matches(pattern(row->run_pattern), t2);
  if (c == 0)
    return TranslationVerdict::reject(fmt::format("{} translation contains no target-language text", row->language));
  // Japanese keeps its ideographs but must show kana when the source is Chinese. Every other mode
  // rejects any remaining ideograph.
  if (row->ideographs_allowed) {
    if (chinese_source && !detail::matches(pattern(Entry::kana_pattern), t2)) {
      return TranslationVerdict::reject("Japanese translation contains no kana");
    }
  } else if (k > 0) {
    return TranslationVerdict::reject("translation still contains unapproved Chinese text");
  }

  // 17: writing system.
  const std::string x = row->blank_source_latin && chinese_source ? blank_source_latin_tokens(s2, t2) : t2;
  if (has_non_target_script(x, mode))
    return TranslationVerdict::reject("translation contains non-target writing system");

  // 18: amount.
  if (chinese_source) {
    // s counts ideographs in the whole source, literals included, while c and w come from the
    // stripped translation.
    const auto s = static_cast<double>(utf8::char_count(source_ideographs));
    if (c < ceil_bound(row->truncation_ratio * s))
      return TranslationVerdict::reject("translation appears severely truncated");
    if (row->word_divisor != 0 && w < ceil_bound(s / row->word_divisor)) {
      return TranslationVerdict::reject("translation contains too few target-language words");
    }
  }
  return TranslationVerdict::accept(t);
}

}  // namespace corvane::guards
