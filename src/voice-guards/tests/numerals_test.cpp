/*
 * Tests the Chinese numeral guard in three parts: parsing a numeral into an integer, converting
 * bare digit characters to ASCII, and rewriting numerals inside running text. Most normalisation
 * cases fix where a numeral is left as written: idioms, ordinals after 第, counted nouns, 两, a lone
 * 一, clock-like forms and short decimals.
 */
#include "corvane/guards/numerals.h"

#include <gtest/gtest.h>

namespace corvane::guards {
namespace {

TEST(Numerals, ParseChineseInteger) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"十", 10},
      {"十一", 11},
      {"二十三", 23},
      {"一百", 100},
      {"一百一", 110},
      {"一千零一", 1001},
      {"三千零五十", 3050},
      {"九千九百九十九", 9999},
      {"零", 0},
      {"零五", 5},
      {"三百五", 350},
      {"一千二", 1200},
      {"五十五", 55},
      {"一百零五", 105},
      {"〇〇七", 7},
      {"", std::nullopt},
      {"两", std::nullopt},
      {"两百", std::nullopt},
      {"一万", std::nullopt},
      {"百", std::nullopt},
      {"十十", std::nullopt},
      {"一一", std::nullopt},
      {"二零二四", std::nullopt},
      {"一千零十", std::nullopt},
      {"一百十", std::nullopt},
      {"零十", std::nullopt},
      {"九九", std::nullopt},
      {"一百一千", std::nullopt},
  };
  // Accepted values stay within 9999. 零 marks a skipped place, and a trailing digit takes the next
  // lower unit, so 一百一 is 110 and 一千二 is 1200. 两, 万, a bare unit, repeated units or digits, and a
  // 十 without its digit after a higher place, as in 一千零十 or 一百十, give nullopt.
  for (const Case& c : cases) EXPECT_EQ(parse_chinese_integer(c.text), c.value) << c.text;
}

// Only digit characters change: 十 has no single-digit form, so 十月 keeps it.
TEST(Numerals, DigitsToAscii) { EXPECT_EQ(chinese_digits_to_ascii("二〇二四年十月零点"), "2024年十月0点"); }

TEST(Numerals, Normalise) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"empty", "", ""},
      {"idiom untouched", "乱七八糟", "乱七八糟"},
      {"idiom next to numbers", "五个一五一十三次", "五个一五一十3次"},
      {"two occurrences of one idiom", "乱七八糟乱七八糟", "乱七八糟乱七八糟"},
      {"number before an idiom", "三乱七八糟", "3乱七八糟"},
      {"year", "二零二四年", "2024年"},
      {"ordinal year stays", "第二零二四年", "第二零二四年"},
      {"两 is no numeral", "两千年", "两千年"},
      {"幺 before a numeral", "幺三零", "130"},
      {"only the 幺 next to a numeral", "幺幺零", "幺10"},
      {"dotted digits", "一点二点三", "1.2.3"},
      {"one dot stays Chinese", "三点五", "3点5"},
      {"zero point five", "零点五", "0点5"},
      {"decimal", "三点一四一五", "3.1415"},
      {"two fraction digits", "三点一四", "三点14"},
      {"money", "三百五十块钱", "350块钱"},
      {"months", "三个月", "3个月"},
      {"Latin unit", "二十GB", "20GB"},
      {"space before a unit", "三十 GB", "30 GB"},
      {"before punctuation", "二十。", "20。"},
      {"at the end", "十五", "15"},
      {"lone 一 stays", "一个月", "一个月"},
      {"一一 stays", "一一对应", "一一对应"},
      {"两个 stays", "两个", "两个"},
      {"counted noun stays", "一百个", "一百个"},
      {"十分 stays", "十分", "十分"},
      {"book title stays", "一千零一夜", "一千零一夜"},
      {"ordinal stays", "第三十五", "第三十五"},
      {"digit run", "五六个人", "56个人"},
      {"three digits", "一二三", "123"},
      {"lone 百", "百分之五十", "百分之50"},
      {"clock-like form", "三点半", "三点半"},
      {"minutes", "十五分钟", "15分钟"},
      {"Latin after", "三十abc", "30abc"},
      {"invalid UTF-8 is carried through", "二十\xff年", "20\xff年"},
  };
  // Dotted forms convert fully only with two or more dots or more than two fraction digits. So 三点五
  // becomes 3点5 and 三点一四 becomes 三点14, while 三点一四一五 becomes 3.1415. Invalid bytes pass through
  // beside the converted numerals.
  for (const Case& c : cases) EXPECT_EQ(normalize_numerals(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace corvane::guards
