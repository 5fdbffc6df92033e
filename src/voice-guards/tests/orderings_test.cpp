/*
 * Tests the sort helpers for streaming candidates, protected literals, stream spans, list values,
 * occurrences and candidate counts. Each expected order shows which field decides first and that
 * equal keys keep their input order.
 */
#include <gtest/gtest.h>

#include <map>

#include "corvane/guards/orderings.h"
#include "guard_test_util.h"

namespace corvane::guards {
namespace {

using testing::engines;

TEST(StreamingCandidateOrder, FieldsInTurnThenInputOrder) {
  std::map<std::string, StreamingCandidateKey> keys = {
      {"same_a", {false, 1, false, 5}},
      {"same_b", {false, 1, false, 5}},
      {"rejected_rich", {true, 99, false, 50}},
      {"more_chars", {false, 1, false, 6}},
      {"not_preferred_longer", {false, 1, true, 40}},
      {"more_coverage", {false, 2, true, 1}},
  };
  std::vector<AsrCandidate> cands = {{"rejected_rich", ""}, {"same_a", ""},     {"not_preferred_longer", ""},
                                     {"same_b", ""},        {"more_chars", ""}, {"more_coverage", ""}};
  auto sorted = sort_streaming_candidates(cands, [&](const AsrCandidate& c) { return keys.at(c.engine); });
  // The order shows the key's precedence. The first flag set sends a candidate last even with
  // coverage 99. Higher coverage ranks next. At equal coverage the third flag set loses to a
  // shorter candidate, and more characters win only after that.
  EXPECT_EQ(engines(sorted), (std::vector<std::string>{"more_coverage", "more_chars", "same_a", "same_b",
                                                       "not_preferred_longer", "rejected_rich"}));
}

TEST(StreamingCandidateOrder, StableAboveTwentyElements) {
  std::vector<AsrCandidate> cands;
  // Forty-five candidates with only three distinct lengths make long runs of equal keys, so
  // stability is checked across many ties.
  for (int i = 0; i < 45; ++i) cands.push_back({std::to_string(i), std::string(static_cast<std::size_t>(i % 3), 'x')});
  auto sorted = sort_streaming_candidates(cands, [](const AsrCandidate& c) {
    return StreamingCandidateKey{false, 0, false, c.text.size()};
  });
  ASSERT_EQ(sorted.size(), 45u);
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const auto &a = sorted[i - 1], &b = sorted[i];
    ASSERT_GE(a.text.size(), b.text.size());
    if (a.text.size() == b.text.size()) {
      EXPECT_LT(std::stoi(a.engine), std::stoi(b.engine));
    }
  }
}

TEST(ProtectedLiteralOrder, MoreCharactersFirstThenBytes) {
  std::vector<std::string> lits = {"abd", "人工智能", "abc", "ab", "abcd", "Zed"};
  sort_protected_literals(lits);
  // abcd and 人工智能 both have four characters, and byte order puts ASCII first. Among the
  // three-character literals, Zed precedes abc because upper-case bytes are lower.
  EXPECT_EQ(lits, (std::vector<std::string>{"abcd", "人工智能", "Zed", "abc", "abd", "ab"}));
}

TEST(StreamSpanOrder, StartEndKindTextThenInput) {
  std::vector<StreamSpan> spans = {
      {0, 5, "url", "x"}, {0, 5, "protected", "x"}, {0, 3, "url", "a"}, {2, 4, "url", "b"}, {0, 5, "protected", "w"}};
  sort_stream_spans(spans);
  std::vector<std::string> got;
  for (const auto& s : spans) got.push_back(s.kind + ":" + s.text + ":" + std::to_string(s.end));
  // Spans sort by start, then by the smaller end, then by kind and text compared as bytes; the
  // span starting at 2 comes last.
  EXPECT_EQ(got, (std::vector<std::string>{"url:a:3", "protected:w:5", "protected:x:5", "url:x:5", "url:b:4"}));
}

TEST(ListValueAndOccurrenceOrder, ByTextAndBySpan) {
  std::vector<ListValue> one = {{"z", 9}};
  sort_list_values(one);
  EXPECT_EQ(one[0].text, "z");
  std::vector<ListValue> vals = {{"b", 1}, {"a", 2}, {"b", 0}, {"B", 3}};
  sort_list_values(vals);
  EXPECT_EQ(vals[0].text, "B");
  EXPECT_EQ(vals[2].number, 1);  // equal texts keep input order
  EXPECT_EQ(vals[3].number, 0);

  // Occurrences sort by start and then end, and spans that are equal sort by token, so a comes
  // before z although z was first in the input.
  std::vector<ProtectedOccurrence> occ = {{4, 6, "b"}, {0, 2, "z"}, {0, 2, "a"}, {0, 1, "q"}};
  sort_occurrences(occ);
  EXPECT_EQ(occ[0].token, "q");
  EXPECT_EQ(occ[1].token, "a");
  EXPECT_EQ(occ[3].token, "b");
}

TEST(CandidateCountOrder, Descending) {
  std::vector<std::uint64_t> counts = {0, 3, 1, 3};
  sort_candidate_counts(counts);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{3, 3, 1, 0}));
  std::vector<std::uint64_t> many;
  for (std::uint64_t i = 0; i < 30; ++i) many.push_back(i % 7);
  sort_candidate_counts(many);
  EXPECT_TRUE(std::is_sorted(many.rbegin(), many.rend()));
}

}  // namespace
}  // namespace corvane::guards
