// The translation validator and its helpers: which values of a dictated source a translation
// must copy verbatim (names, hotword terms, numbers, addresses, list structure), and whether
// the answer is a complete translation into the requested language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/guards/guard_context.h"
#include "corvane/guards/token_finders.h"

namespace corvane::guards {

// The validator's answer: the trimmed translation when accepted, else one fixed reason text.
struct TranslationVerdict {
  bool accepted = false;
  std::string text;  // the trimmed translation, or the reason
  static TranslationVerdict accept(std::string t) { return {true, std::move(t)}; }
  static TranslationVerdict reject(std::string reason) { return {false, std::move(reason)}; }
  bool operator==(const TranslationVerdict&) const = default;
};

// One non-blank line of a list source with the protected values it holds.
struct SourceListItem {
  std::string marker;                                         // empty for an unmarked line
  std::vector<std::pair<std::string, std::uint64_t>> values;  // value → count, in byte order
  std::vector<std::string> ordered_values;                    // values in line order, repeats kept
  bool has_sequence = false;                                  // the line holds a 首先 … 然后 sequence
  bool operator==(const SourceListItem&) const = default;
};

// Values of one kind in source order; only groups of two or more exist.
using ValueGroup = std::vector<std::string>;

// ---- translation validator ----

// The ordered checks; the first failing one gives the reason. Only `context.hotwords` is read.
TranslationVerdict validate_translation(const GuardContext& context, std::string_view source,
                                        std::string_view translation, std::string_view mode);
// Every occurrence of every distinct literal removed, longest literal first.
std::string strip_literals(std::string_view text, const std::vector<std::string>& literals);
// A CJK ideograph, an ASCII letter or an Alphabetic character from U+00AA on.
bool has_letter_or_ideograph(std::string_view text);
// Whether a letter outside the mode's writing system occurs.
bool has_non_target_script(std::string_view text, std::string_view mode);
// The translation with the source's free-standing Latin tokens blanked (one space per character).
std::string blank_source_latin_tokens(std::string_view source, std::string_view translation);
// A copy of `a` in which every key of `b` has the larger of both counts.
CountMap merge_max_counts(const CountMap& a, const CountMap& b);

// ---- protected values of a source ----

// Capitalised and named terms, lone capitals, contact and list names, hotword terms; repeats kept.
std::vector<std::string> protected_terms(const HotwordContext& hotwords, std::string_view text);
// How often a value occurs; word-like values overlap but must stand alone.
std::uint64_t count_value_occurrences(std::string_view text, std::string_view value);
// The groups of values whose relative order a translation must keep.
std::vector<ValueGroup> classify_literal(const std::vector<std::string>& values, const CountMap& terms, bool sequence);
// The kind of one value: "literal", "url", "email", "account", "temporal", "version", "quantity", "immutable".
std::string literal_kind(std::string_view value, const CountMap& terms);
// Whether the text describes ordered steps (首先/先 … 然后/随后/再/最后 within 500 characters).
bool has_sequence_markers(std::string_view text);
// Each distinct text with its number of occurrences.
CountMap count_texts(const std::vector<std::string>& texts);
CountMap count_texts(std::vector<std::string>&& texts);

// ---- list structure ----

inline constexpr std::string_view kListStructureChanged = "translation changed list structure";
inline constexpr std::string_view kListValueMoved = "translation moved a protected value between list items";
inline constexpr std::string_view kListOrderChanged = "translation changed protected value order within a list item";

// The source's items, or nothing when it is no list or a value lies wholly in no single line.
std::optional<std::vector<SourceListItem>> source_list_items(std::string_view source, const CountMap& values);
// The first list fault of the translation, or nothing when it keeps lines, markers, values and order.
std::optional<std::string> check_list_structure(std::string_view translation, const CountMap& values,
                                                const CountMap& terms, const std::vector<SourceListItem>& items);

}  // namespace corvane::guards
