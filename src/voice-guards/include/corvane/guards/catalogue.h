// The named catalogue of the guards' fixed patterns: each compiled once, on first use, and
// shared read-only by every thread until the process ends.
#pragma once

#include <cstddef>
#include <string_view>

#include "corvane/guards/pattern.h"

namespace corvane::guards {

// Every fixed pattern of the guards, grouped by the module that owns it.
enum class Entry : unsigned char {
  // hallucination
  filler_cjk_ideograph_pattern,
  credit_phrase_pattern,
  filler_only_pattern,
  english_filler_only_pattern,
  yeah_word_pattern,
  leading_yeah_pattern,
  yeah_after_sentence_end_pattern,
  yeah_after_comma_pattern,
  yeah_after_space_pattern,
  yeah_before_cjk_pattern,
  transport_line_pattern,
  // stream_guards
  language_header_pattern,
  cjk_ideograph_pattern,
  url_pattern,
  protected_value_pattern,
  quantity_unit_pattern,
  capitalized_term_pattern,
  lone_capital_pattern,
  brand_word_pattern,
  contact_name_pattern,
  list_item_name_pattern,
  explanatory_prefix_pattern,
  list_marker_pattern,
  numbered_item_pattern,
  latin_run_pattern,
  cyrillic_run_pattern,
  fullwidth_latin_run_pattern,
  foreign_script_run_pattern,
  space_run_pattern,
  blank_lines_pattern,
  ascii_letter_pattern,
  technical_token_pattern,
  technical_hint_pattern,
  ascii_alnum_run_pattern,
  // translation_guards
  first_step_pattern,
  next_step_pattern,
  mister_exception_pattern,
  ascii_phrase_pattern,
  url_literal_pattern,
  email_literal_pattern,
  account_literal_pattern,
  temporal_literal_pattern,
  version_literal_pattern,
  separated_number_pattern,
  english_char_pattern,
  english_run_pattern,
  spanish_char_pattern,
  spanish_run_pattern,
  french_char_pattern,
  french_run_pattern,
  russian_char_pattern,
  russian_run_pattern,
  japanese_char_pattern,
  japanese_run_pattern,
  kana_pattern,
  korean_char_pattern,
  korean_run_pattern,
  // hotwords
  whitespace_run_pattern,
  ascii_term_pattern,
  english_phrase_pattern,
  model_name_pattern,
  bracketed_term_pattern,
  chinese_name_pattern,
  short_cjk_term_pattern,
  // numerals
  yao_pattern,
  chinese_year_pattern,
  dotted_chinese_digits_pattern,
  chinese_decimal_pattern,
  dotted_arabic_digits_pattern,
  chinese_digit_run_pattern,
  chinese_numeral_prefix_pattern,
};

inline constexpr std::size_t kEntryCount = 71;

// The compiled entry; the first call compiles it (a pattern that fails to compile aborts).
const Pattern& pattern(Entry entry);
// The entry's name as the guards call it.
std::string_view entry_name(Entry entry);
// The entry's pattern text.
std::string_view entry_source(Entry entry);
// The engine the entry runs on.
EngineKind entry_engine(Entry entry);
// The module that owns the entry: "hallucination", "stream_guards", "translation_guards",
// "hotwords" or "numerals".
std::string_view entry_module(Entry entry);

// The subtitle-community site that credit lines name; the "amara" category looks for it.
inline constexpr std::string_view kSubtitleSiteDomain = "amara.org";

}  // namespace corvane::guards
