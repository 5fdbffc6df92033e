/*
 * Defines the comparison predicates that fix the order of streaming candidates, protected
 * literals, spans, list values, occurrences and counts, plus thin wrappers that hand them to
 * guard_stable_sort. Each predicate returns false for equal keys, so each is a strict weak
 * ordering.
 */
#include "corvane/guards/orderings.h"

#include <utility>

#include "corvane/common/utf8.h"

namespace corvane::guards {

// Non-rejected candidates come first, then higher protected coverage, then preferred ones, then
// those with more characters.
bool streaming_candidate_order(const StreamingCandidateKey& a, const StreamingCandidateKey& b) {
  if (a.latin_rejected != b.latin_rejected) return !a.latin_rejected;
  if (a.protected_coverage != b.protected_coverage) return a.protected_coverage > b.protected_coverage;
  if (a.not_preferred != b.not_preferred) return !a.not_preferred;
  return a.char_count > b.char_count;
}

// Longer literals in characters come first, so 中文 (two characters, six bytes) sorts after abc;
// equal lengths fall back to byte order.
bool protected_literal_order(std::string_view a, std::string_view b) {
  std::size_t ca = utf8::char_count(a), cb = utf8::char_count(b);
  if (ca != cb) return ca > cb;
  return a < b;  // std::string_view compares as unsigned bytes
}

bool stream_span_order(const StreamSpan& a, const StreamSpan& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.end != b.end) return a.end < b.end;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.text < b.text;
}

bool list_value_order(const ListValue& a, const ListValue& b) { return a.text < b.text; }

bool occurrence_span_order(const ProtectedOccurrence& a, const ProtectedOccurrence& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.end != b.end) return a.end < b.end;
  return a.token < b.token;
}

bool candidate_count_order(std::uint64_t a, std::uint64_t b) { return a > b; }

std::vector<AsrCandidate> sort_streaming_candidates(
    const std::vector<AsrCandidate>& candidates,
    const std::function<StreamingCandidateKey(const AsrCandidate&)>& key_of) {
  // Each key is computed once per candidate and sorted together with a pointer into `candidates`,
  // which is then copied out in the new order.
  std::vector<std::pair<StreamingCandidateKey, const AsrCandidate*>> keyed;
  keyed.reserve(candidates.size());
  for (const auto& c : candidates) keyed.emplace_back(key_of(c), &c);
  guard_stable_sort(keyed, [](const auto& a, const auto& b) { return streaming_candidate_order(a.first, b.first); });
  std::vector<AsrCandidate> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(*k.second);
  return out;
}

void sort_protected_literals(std::vector<std::string>& literals) {
  guard_stable_sort(literals, [](const std::string& a, const std::string& b) { return protected_literal_order(a, b); });
}

void sort_stream_spans(std::vector<StreamSpan>& spans) { guard_stable_sort(spans, stream_span_order); }

void sort_list_values(std::vector<ListValue>& values) {
  if (values.size() > 1) guard_stable_sort(values, list_value_order);
}

void sort_occurrences(std::vector<ProtectedOccurrence>& occurrences) {
  guard_stable_sort(occurrences, occurrence_span_order);
}

void sort_candidate_counts(std::vector<std::uint64_t>& counts) {
  // Equal uint64_t counts are indistinguishable, so the larger case can use std::sort without
  // changing the result.
  if (counts.size() <= 20) {
    guard_stable_sort(counts, candidate_count_order);
    return;
  }
  std::sort(counts.begin(), counts.end(), candidate_count_order);
}

}  // namespace corvane::guards
