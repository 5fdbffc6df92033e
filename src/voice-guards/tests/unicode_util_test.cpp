/*
 * Unit tests for the Unicode helpers and the punctuation check. Each test either runs a table of
 * inputs against expected results, printing the failing input in the failure message, or makes
 * direct equality checks. The cases pin down edge behaviour: byte offsets against character
 * counts, compatibility folding, empty and overlapping spans, full lower-case mapping, and a fixed
 * separator set.
 */
#include <gtest/gtest.h>

#include "corvane/guards/punctuation.h"
#include "corvane/guards/unicode_util.h"

namespace corvane::guards {
namespace {

TEST(TextWindowBefore, CountsCharactersNotBytes) {
  struct Case {
    std::size_t end, count;
    const char* want;
  } cases[] = {{8, 2, "中文"}, {8, 1, "文"}, {8, 0, "文"}, {8, 9, "ab中文"}, {0, 3, ""}, {5, 2, "b中"}};
  for (const auto& c : cases)
    EXPECT_EQ(text_window_before("ab中文", c.end, c.count), c.want) << c.end << "/" << c.count;
}

TEST(IsFoldedAsciiAlnum, FoldsCompatibilityFormsToOneAsciiCharacter) {
  struct Case {
    char32_t c;
    bool want;
  } cases[] = {{U'a', true},    {U'Z', true},    {U'7', true},   {0xFF21, true},  {0xFF10, true},  {0x00B2, true},
               {0x2460, true},  {0x24D0, true},  {0x2170, true}, {0x017F, true},  {0x00E9, false}, {0xFB01, false},
               {0x00BD, false}, {0x216B, false}, {U'中', false}, {0x3000, false}, {U'-', false},   {U' ', false}};
  for (const auto& c : cases) EXPECT_EQ(is_folded_ascii_alnum(c.c), c.want) << std::hex << static_cast<unsigned>(c.c);
}

TEST(BlankOutSpans, BlanksEveryTouchedCharacterAsOneSpace) {
  // Span {1,2} covers only the first byte of 中, yet the whole three-byte character becomes a
  // single space.
  EXPECT_EQ(blank_out_spans("a中b", {{1, 2}}), "a b");
  // Byte 4 is the start of b, so an empty span on a character boundary blanks nothing. An empty
  // span inside 中, as in the next check, blanks it.
  EXPECT_EQ(blank_out_spans("a中b", {{4, 4}}), "a中b");
  EXPECT_EQ(blank_out_spans("a中b", {{2, 2}}), "a b");
  EXPECT_EQ(blank_out_spans("a中b", {}), "a中b");
  // Spans may be unsorted and may overlap. The result has one space per character, not per byte.
  EXPECT_EQ(blank_out_spans("abcd", {{2, 4}, {0, 1}, {1, 3}}), "    ");
}

TEST(CaseFold, FullLowerCaseWithSharpSAndFinalSigma) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Straße ΟΔΟΣ", "strasse οδοσ"},
      {"ὈΔΥΣΣΕΎΣ ς", "ὀδυσσεύσ σ"},
      {"ẞ", "ss"},
      {"\u0130", "i\u0307"},  // full mapping, two characters
      {"\u017F", "\u017F"},   // already lower case: stays
      {"ＡＢＣ", "ａｂｃ"},   // no NFKC
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(case_fold(c.in), c.want) << c.in;
}

TEST(NonLatinAliasTerms, KeepsNormalisedAliasesWithoutLatinLetters) {
  std::string long_alias(81 * 3, '\0');
  long_alias.clear();
  for (int i = 0; i < 81; ++i) long_alias += "语";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "语";
  // The expected output shows the filter: whitespace-only entries, entries with Latin letters
  // (including full-width ones), "小①", and the 81-character alias are dropped. The 80-character
  // alias survives. Inner whitespace is collapsed, and duplicates are kept in input order.
  auto got = non_latin_alias_terms({"   ", "GPT助手", "ＡＩ", long_alias, " 语音   助手 ", "小①", eighty, "语音 助手"});
  EXPECT_EQ(got, (std::vector<std::string>{"语音 助手", eighty, "语音 助手"}));
}

TEST(NormalizeHotwordTerm, TrimsAndCollapsesUnicodeWhiteSpace) {
  EXPECT_EQ(normalize_hotword_term("\u3000 Open \t\n AI \u00A0"), "Open AI");
  EXPECT_EQ(normalize_hotword_term(" \t "), "");
}

TEST(ContainsNonPunctuation, SeparatorSetOfThirtyFive) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"", false},       {" \t\r\n.,!?;:，。！？；：、()[]{}（）【】《》\"'\u201C\u201D\u2018\u2019", false},
      {"a", true},       {"。7", true},
      {"中", true},      {"😀", true},
      {"-", true},       {"/", true},
      {"．", true},      {"\u3000", true},
      {"\u2019", false}, {"`", true},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_non_punctuation(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace corvane::guards
