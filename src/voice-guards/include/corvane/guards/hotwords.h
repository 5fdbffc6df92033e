// Hotwords on the text side: the records the store hands over, the keys that identify a
// hotword, the deterministic rewrite of dictated text, hints for the language model and the
// phrases worth learning. Everything here is a pure function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/common/result.h"
#include "corvane/guards/pattern.h"
#include "corvane/guards/unicode_util.h"  // normalize_hotword_term, non_latin_alias_terms

namespace corvane::guards {

inline constexpr std::size_t kDefaultHintLimit = 60;
inline constexpr uint32_t kCandidateThreshold = 3;
inline constexpr std::size_t kMaxCandidatesPerText = 40;

// Context rules of one strict alias; the alias is kept where a rule says so.
struct StrictAliasGuard {
  std::vector<std::string> not_followed_by;  // kept when one of these follows the alias
  std::vector<std::string> not_preceded_by;  // kept when one of these lies in the window before it
  std::optional<uint64_t> preceding_window;  // characters looked back; absent or 0 means 8
  bool operator==(const StrictAliasGuard&) const = default;
};

// One hotword the user entered, or one candidate learned from dictation.
struct HotwordEntry {
  // Each member has an initializer of its own, so that GCC takes designated initializers leaving some out.
  std::string term{};                                             // the canonical written form
  std::vector<std::string> aliases{};                             // misrecognitions that help find it (hints)
  std::vector<std::string> strict_aliases{};                      // written forms the rewrite replaces by term
  std::map<std::string, StrictAliasGuard> strict_alias_guards{};  // keyed by the alias as stored
  std::string source = "user";                                    // "user" or "auto"
  int32_t priority = 100;                                         // 100 for user entries, 20 learned
  int32_t frequency = 1;                                          // sightings in dictated text
  std::string last_seen{};                                        // RFC 3339 UTC, "" for the seed
  bool enabled = true;                                            // a disabled entry is ignored
  bool operator==(const HotwordEntry&) const = default;
};

// The whole content of user_hotwords.json.
struct HotwordStore {
  uint32_t version = 1;                  // carried, never interpreted
  std::string description;               // a note for hand editors
  std::vector<HotwordEntry> active;      // the user's hotwords, newest added first
  std::vector<HotwordEntry> candidates;  // learned candidates, most frequent first
  bool operator==(const HotwordStore&) const = default;
};

// What the guards see of the hotwords for one dictation or guard call.
struct HotwordContext {
  std::vector<std::pair<std::string, std::string>> seed_pairs;  // (term, strict alias) of the product seed
  HotwordStore store;                                           // the store as read at that moment
  uint64_t hint_limit = kDefaultHintLimit;                      // hints when the caller gives no limit
  uint32_t candidate_threshold = kCandidateThreshold;           // least frequency of a hinted candidate
  bool enabled = true;                                          // off: only the seed pairs apply
};

// One hotword hint for the language model.
struct HotwordHintItem {
  std::string term;                  // as stored
  std::vector<std::string> aliases;  // plain aliases as stored, in order
  std::string source;                // "candidate" for a learned candidate, else the entry's source
  bool operator==(const HotwordHintItem&) const = default;
};

// --- keys and matching ---

// The store's identity of a hotword: the normalised form, case-folded.
std::string hotword_key(std::string_view text);
// Normalised, NFKC, case-folded, white space removed: one key per written form.
std::string compact_hotword_key(std::string_view text);
// Whether the hotword `term` occurs in `text` (ASCII terms as whole words, case-insensitive).
bool hotword_in_text(std::string_view term, std::string_view text);
// Source text of the pattern that finds a hotword in dictated text (every character escaped).
std::string hotword_pattern_source(std::string_view hotword);
// The compiled look-around pattern of `hotword_pattern_source`.
Result<std::unique_ptr<Pattern>> build_hotword_pattern(std::string_view hotword);

// --- rewrite ---

// Matches of `alias` replaced by `term`, where the guard allows; on an engine error the text comes back unchanged.
std::string apply_hotword_rule(std::string_view text, std::string_view alias, std::string_view term,
                               const std::optional<StrictAliasGuard>& guard);
// The deterministic rewrite: strict aliases of enabled entries longest first, then the seed pairs.
std::string apply_hotwords(const HotwordContext& context, std::string_view text);
// Distinct normalised terms of enabled entries that hold a Latin-foldable character.
std::vector<std::string> protected_hotword_terms(const HotwordContext& context);
// Latin term → its strict aliases written without Latin-foldable characters.
std::unordered_map<std::string, std::vector<std::string>> latin_term_alias_map(const HotwordContext& context);

// --- hints ---

// Hotwords that occur in `text`, scored and ranked, one per key, at most `limit` (else the context's).
std::vector<HotwordHintItem> select_hotword_hints(const HotwordContext& context, std::string_view text,
                                                  std::optional<std::size_t> limit = std::nullopt);

// --- learning ---

// Whether a phrase may become a learned candidate (length, stop words, bare numbers, two ideographs).
bool accept_hotword_candidate(std::string_view phrase);
// Up to 40 distinct accepted phrases found in a dictated text, in the order found.
std::vector<std::string> extract_hotword_candidates(std::string_view text);

}  // namespace corvane::guards
