/*
 * Pins UTF-8 repair, validation messages, trimming, scalar decoding and counting, full
 * lowercasing, and the exact edges of the Han code point ranges that callers use to count and
 * detect Chinese.
 */
#include "corvane/common/utf8.h"

#include "corvane/common/unicode.h"

#include <gtest/gtest.h>

namespace corvane::utf8 {
namespace {

// A truncated sequence whose bytes so far are valid is one subpart and gets one U+FFFD. A lead
// whose very next byte is out of range, as in the surrogate, overlong and above-U+10FFFF cases,
// gets one U+FFFD per byte.
TEST(Utf8, RepairReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain 中文", "plain 中文"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE4\xB8", "\uFFFD"},                  // truncated 3-byte sequence: one replacement
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(repair(c.in), c.want) << c.in;
}

TEST(Utf8, ValidationErrorsNameThePosition) {
  EXPECT_FALSE(validation_error("ok 中").has_value());
  // 0xFF can start no sequence, so the bad run is 1 byte at index 2. A sequence cut off by the end
  // gets the incomplete message instead.
  EXPECT_EQ(validation_error("ab\xFF").value(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(validation_error("a\xE4\xB8").value(), "incomplete utf-8 byte sequence from index 1");
}

TEST(Utf8, TrimAndCountUseScalarValues) {
  EXPECT_EQ(trim("\u3000 \t中 文\u2029\n"), "中 文");
  EXPECT_EQ(trim("\u200B"), "\u200B");  // zero-width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(char_count("a中😀"), 3u);
  std::size_t pos = 0;
  EXPECT_EQ(next("😀", pos), U'😀');
  EXPECT_EQ(pos, 4u);
}

// Lowercasing looks at context: a capital sigma ending a word becomes final ς, one followed by a
// letter becomes σ, and İ expands to two code points.
TEST(UnicodeLower, FullMappingWithContext) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ΟΔΟΣ", "\u03bf\u03b4\u03bf\u03c2"}, {"ΣΑ", "σα"}, {"İ", "i\u0307"}, {"ÀB中文", "àb中文"}, {"a\xFF", "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.want) << c.in;
}

// The callers count and detect Chinese by these ranges: an edge moved by one is a silent fault.
TEST(HanRanges, EdgesOfTheBasicBlockAndTheWiderSet) {
  struct Case {
    char32_t c;
    bool basic, any;
  } cases[] = {
      {0x33FF, false, false},  {0x3400, false, true},  {0x4DBF, false, true},  {0x4DC0, false, false},
      {0x4DFF, false, false},  {0x4E00, true, true},   {0x9FFF, true, true},   {0xA000, false, false},
      {0xF8FF, false, false},  {0xF900, false, true},  {0xFAFF, false, true},  {0xFB00, false, false},
      {0x1FFFF, false, false}, {0x20000, false, true}, {0x2FA1F, false, true}, {0x2FA20, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_basic_cjk_ideograph(c.c), c.basic) << std::hex << uint32_t(c.c);
    EXPECT_EQ(is_cjk_ideograph(c.c), c.any) << std::hex << uint32_t(c.c);
    std::string text = "x";
    append(text, c.c);
    EXPECT_EQ(contains_basic_cjk_ideograph(text), c.basic) << std::hex << uint32_t(c.c);
  }
  // Any bytes: a character after bad ones still counts, a cut-off one does not.
  EXPECT_TRUE(
      contains_basic_cjk_ideograph("\xFF\xE4"
                                   "中"));
  EXPECT_FALSE(contains_basic_cjk_ideograph("\xE4\xB8"));
  EXPECT_FALSE(contains_basic_cjk_ideograph("ｶﾅ ㄅ 가"));
}

}  // namespace
}  // namespace corvane::utf8
