// The orderings the guards sort their lists by, and the sorts that apply them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/guards/types.h"

namespace corvane::guards {

// Rank of one streaming candidate, read field by field.
struct StreamingCandidateKey {
  bool latin_rejected = false;           // the Latin-token check rejects the candidate
  std::uint64_t protected_coverage = 0;  // protected material of the sources it reproduces
  bool not_preferred = false;            // not from the preferred recogniser
  std::uint64_t char_count = 0;          // Unicode scalar values of its text
};

// A span found in one text by the stream gate's span-list builder.
struct StreamSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string kind;  // "url", "protected", "latin", "cyrillic" or "fullwidth_latin"
  std::string text;
};

// One protected value recorded for a list item; only the text is compared.
struct ListValue {
  std::string text;
  std::int64_t number = 0;
};

// One occurrence of an expected protected token.
struct ProtectedOccurrence {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string token;
};

// Passing Latin check first, then more coverage, then preferred, then more characters.
bool streaming_candidate_order(const StreamingCandidateKey& a, const StreamingCandidateKey& b);
// More characters first, then byte order.
bool protected_literal_order(std::string_view a, std::string_view b);
// By start, end, kind bytes, text bytes.
bool stream_span_order(const StreamSpan& a, const StreamSpan& b);
// By text bytes.
bool list_value_order(const ListValue& a, const ListValue& b);
// By start, end, token bytes.
bool occurrence_span_order(const ProtectedOccurrence& a, const ProtectedOccurrence& b);
// Largest count first.
bool candidate_count_order(std::uint64_t a, std::uint64_t b);

// Stable sort: insertion up to 20 elements, a merge sort with a scratch buffer above.
template <class T, class Less>
void guard_stable_sort(std::vector<T>& items, Less less) {
  if (items.size() <= 20) {
    for (std::size_t i = 1; i < items.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
    }
    return;
  }
  std::stable_sort(items.begin(), items.end(), less);
}

// Streaming candidates in rank order; `key_of` is computed once per candidate.
std::vector<AsrCandidate> sort_streaming_candidates(
    const std::vector<AsrCandidate>& candidates,
    const std::function<StreamingCandidateKey(const AsrCandidate&)>& key_of);
// Distinct protected literals in `protected_literal_order`.
void sort_protected_literals(std::vector<std::string>& literals);
void sort_stream_spans(std::vector<StreamSpan>& spans);
// A list of one value is left as it is.
void sort_list_values(std::vector<ListValue>& values);
void sort_occurrences(std::vector<ProtectedOccurrence>& occurrences);
// Descending, in place.
void sort_candidate_counts(std::vector<std::uint64_t>& counts);

}  // namespace corvane::guards
