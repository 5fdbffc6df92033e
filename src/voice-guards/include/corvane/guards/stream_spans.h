// What a set of recogniser candidates agrees on outside Chinese prose: addresses, protected
// tokens, Latin words and runs of other writing systems, with the count each must keep.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/guards/guard_context.h"
#include "corvane/guards/token_finders.h"
#include "corvane/guards/types.h"

namespace corvane::guards {

// Candidates judged together; only those with a non-empty text take part.
using CandidateSet = std::vector<AsrCandidate>;

// The protected material of the sources with the count each output must reproduce.
struct StreamSpans {
  CountMap latin_keys;        // compact key of a Latin token → count
  CountMap protected_tokens;  // protected token text → count
  CountMap urls;              // trimmed address → count
  bool operator==(const StreamSpans&) const = default;
};

// (kind, key) → count; kinds "cyrillic", "fullwidth_latin" and "foreign_script".
using ScriptRunKey = std::pair<std::string, std::string>;
using ScriptRunCounts = std::map<ScriptRunKey, std::uint64_t>;

// One element of a text's foreign-token order: kind "url", "protected", "latin", "cyrillic"
// or "fullwidth_latin", and its key.
struct SequenceToken {
  std::string kind;
  std::string key;
  bool operator==(const SequenceToken&) const = default;
  auto operator<=>(const SequenceToken&) const = default;
};

// Majority consensus of per-text count maps: the count at position ⌊n/2⌋ of each key's counts
// sorted in descending order, kept when above 0.
template <class Key>
std::map<Key, std::uint64_t> consensus_counts(const std::vector<std::map<Key, std::uint64_t>>& maps);

// The consensus of every set (protected tokens, addresses, Latin keys), added set by set.
StreamSpans collect_protected_spans(const GuardContext& context, const std::vector<CandidateSet>& sets);
// Protected tokens of one text: literals holding a Latin letter (addresses left out) and hotword terms.
CountMap protected_token_counts(const GuardContext& context, std::string_view text);
// Compact keys of the protected hotword terms.
std::set<std::string> protected_hotword_keys(const GuardContext& context);
// Cyrillic, fullwidth-Latin and foreign-script runs of one text.
ScriptRunCounts script_run_counts(std::string_view text);
// The consensus of the run counts of every set, added set by set.
ScriptRunCounts consensus_script_runs(const std::vector<CandidateSet>& sets);
// The known foreign tokens of a text in text order; `hot` adds Latin words with a hotword key.
std::vector<SequenceToken> token_sequence(std::string_view text, const CountMap& latin_keys,
                                          const CountMap& protected_tokens, const CountMap& urls,
                                          const ScriptRunCounts& runs, const std::set<std::string>* hot = nullptr);

template <class Key>
std::map<Key, std::uint64_t> consensus_counts(const std::vector<std::map<Key, std::uint64_t>>& maps) {
  std::map<Key, std::uint64_t> out;
  if (maps.empty()) return out;
  std::set<Key> keys;
  for (const auto& m : maps) {
    for (const auto& kv : m) keys.insert(kv.first);
  }
  std::vector<std::uint64_t> counts(maps.size());
  for (const Key& k : keys) {
    for (std::size_t i = 0; i < maps.size(); ++i) {
      auto it = maps[i].find(k);
      counts[i] = it == maps[i].end() ? 0 : it->second;
    }
    std::sort(counts.begin(), counts.end(), std::greater<>());
    std::uint64_t c = counts[maps.size() / 2];
    if (c > 0) out.emplace(k, c);
  }
  return out;
}

}  // namespace corvane::guards
