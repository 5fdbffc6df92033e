/*
 * Checks grapheme_count against what a reader sees as one character, across ASCII, CJK, combining
 * marks, Hangul jamo, emoji sequences, flags, CR LF and invalid bytes.
 */
#include "corvane/common/unicode.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Builds long inputs such as forty letters that each carry their own combining accent, where code
// points and graphemes differ (80 against 40).
std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A length the user is told ("at most 64") counts what they see as one character; counting code
// points refused 40 accented letters as 80.
TEST(Unicode, GraphemeCountIsWhatAReaderCounts) {
  const struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  } cases[] = {
      {"empty", "", 0},
      {"ASCII", "Tauri 2", 7},
      {"CJK", "热词太长", 4},
      {"precomposed accents", "café", 4},
      {"a combining accent per letter", repeated("e\u0301", 40), 40},
      {"two combining marks on one letter", "q\u0303\u0323x", 2},
      {"Hangul jamo make one syllable", "\u1100\u1161\u11A8", 1},
      {"emoji family joined by ZWJ", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 1},
      {"emoji with a skin tone", "\U0001F44D\U0001F3FD", 1},
      {"flags are pairs of regional indicators", "\U0001F1E8\U0001F1F3\U0001F1EF\U0001F1F5", 2},
      {"CR LF is one", "a\r\nb", 3},
      {"mixed", "用 Zig\u0308 写 \U0001F469\u200D\U0001F4BB", 9},
      {"bad bytes count one each",
       "a\xFF\xFE"
       "b",
       4},
  };
  // Each failure names its case. In the bad-bytes case, \xFF and \xFE are two separate invalid
  // bytes, so together with a and b the count is 4.
  for (const Case& c : cases) EXPECT_EQ(grapheme_count(c.text), c.count) << c.name;
}

}  // namespace
}  // namespace corvane
