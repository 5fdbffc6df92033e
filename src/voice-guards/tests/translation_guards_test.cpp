/*
 * Tests the translation guard and its helpers: protected-term detection, value counting and
 * grouping, step-sequence detection, list-structure checks, literal stripping and blanking, script
 * checks, and validate_translation end to end. validate_translation takes a context, source,
 * translation and mode. It returns either acceptance with the trimmed text or one reason string.
 * Some rows fix which reason wins: empty output before an unknown mode, a label before fencing,
 * and an unchanged source before an unknown mode. A literal-only source is accepted even under an
 * unknown mode.
 */
#include <gtest/gtest.h>

#include "corvane/common/utf8.h"
#include "corvane/guards/translation_guards.h"
#include "guard_test_util.h"

namespace corvane::guards {
namespace {

using Strings = std::vector<std::string>;

// 20 CJK ideographs.
constexpr const char* kTwenty = "今天我们在会议室里讨论明年的产品发展计划";

TEST(ProtectedTerms, WithoutHotwords) {
  struct Case {
    const char* text;
    Strings want;
  } cases[] = {
      {"请把FooBar和QA加到清单", {"FooBar", "QA"}},
      {"A方案和B方案", {"A", "B"}},
      {"plan A", {}},
      {"看 https://x.com/FooBar 吧", {}},
      {"请联系 Alpha Team。", {"Alpha Team"}},
      {"请通知Alice，明天开会", {"Alice"}},
      {"清单：\n- Alpha\n- 其他", {"Alpha"}},
      {"用Windows看Bilibili", {"Windows", "Bilibili"}},
      {"Windows and Bilibili", {"Windows", "Bilibili"}},
      {"打开 Visual Studio Code 吧", {"Visual Studio Code"}},
  };
  // The first argument is the hotword state; {} supplies none, so terms come only from the text's
  // shape. A capitalized multi-word name is one term, and words inside a URL yield none.
  for (const auto& c : cases) EXPECT_EQ(protected_terms({}, c.text), c.want) << c.text;
}

// Hotword terms are reported once per occurrence, and a Chinese term is protected like a Latin
// one.
TEST(ProtectedTerms, HotwordTermsCountAsOftenAsTheyOccur) {
  auto ctx = testing::with_hotword("FooBar", {"富吧"});
  EXPECT_EQ(protected_terms(ctx.hotwords, "FooBar和FooBar"), (Strings{"FooBar", "FooBar"}));
  auto chinese = testing::with_hotword("语音助手", {});
  EXPECT_EQ(protected_terms(chinese.hotwords, "打开语音助手"), (Strings{"语音助手"}));
}

// Word-like values need an exact-case match standing alone, so APIs, api and the ray in x-ray do
// not count. Plain values are found by substring, and 1.1 occurs twice in 1.1.1 through the shared
// middle 1. An empty value counts 0.
TEST(CountValueOccurrences, WordLikeAndPlainValues) {
  struct Case {
    const char* text;
    const char* value;
    std::uint64_t want;
  } cases[] = {
      {"APIs and API", "API", 1}, {"1.1.1", "1.1", 2}, {"哈哈哈", "哈哈", 1},
      {"API", "api", 0},          {"abc", "", 0},      {"Visual  Studio", "Visual  Studio", 1},
      {"x-ray ray", "ray", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(count_value_occurrences(c.text, c.value), c.want) << c.value << " in " << c.text;
}

// A value listed in terms is a literal whatever its shape; the other rows show kinds chosen by
// shape, such as user_id as immutable and a bare four-digit number as a quantity.
TEST(ClassifyLiteral, KindsAndGroups) {
  struct Case {
    const char* value;
    const char* kind;
  } kinds[] = {
      {"FooBar", "literal"}, {"https://a.com/x", "url"}, {"a.b@c.io", "email"},      {"#tag", "account"},
      {"@bob", "account"},   {"12:30", "temporal"},      {"2024-05-01", "temporal"}, {"1.2.3", "version"},
      {"v2.0", "version"},   {"5kg", "quantity"},        {"3.5%", "quantity"},       {"2024", "quantity"},
      {"12/31", "temporal"}, {"user_id", "immutable"},
  };
  CountMap terms{{"FooBar", 1}};
  for (const auto& c : kinds) EXPECT_EQ(literal_kind(c.value, terms), c.kind) << c.value;

  // The flag binds every value into one group. Without it, only values of one kind with at least
  // two members form a group, so the lone four-digit number is left out. A single value never
  // forms a group. Unit quantities and bare decimals form separate groups.
  Strings values{"1.2.3", "2024", "2.0.1"};
  EXPECT_EQ(classify_literal(values, {}, false), (std::vector<ValueGroup>{{"1.2.3", "2.0.1"}}));
  EXPECT_EQ(classify_literal(values, {}, true), (std::vector<ValueGroup>{values}));
  EXPECT_TRUE(classify_literal({"2024"}, {}, true).empty());
  EXPECT_EQ(classify_literal({"5kg", "1.2", "3kg", "2.5", "7kg"}, {}, false),
            (std::vector<ValueGroup>{{"5kg", "3kg", "7kg"}, {"1.2", "2.5"}}));
}

// 先 inside a form of address such as 王先生 is no marker, and 然后 before 先 does not count. With 先, 498
// x and then 然后, both marker characters fall within 500 characters. With 499 x, 后 falls out, so
// the window counts characters, not bytes.
TEST(HasSequenceMarkers, StepsNotTitles) {
  // The window holds the 500 characters after the first marker.
  std::string far = "先" + std::string(499, 'x') + "然后";
  std::string near = "先" + std::string(498, 'x') + "然后";
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"首先打开设置，然后点击保存", true},
      {"先打开，再保存", true},
      {"王先生说然后再议", false},
      {"王先生，然后呢", false},
      {"先生产再说", true},
      {"然后先走", false},
      {far, false},
      {near, true},
      {"", false},
  };
  // substr keeps the long rows short in failure messages.
  for (const auto& c : cases) EXPECT_EQ(has_sequence_markers(c.text), c.want) << c.text.substr(0, 40);
}

// Each SourceListItem holds the marker, the value counts, the values in order and a flag.
// check_list_structure returns nullopt when the list is kept, else a reason constant. CRLF and
// blank lines are tolerated. Bullets, a joined line or another numbering style change the
// structure. A value appearing in another item, even as a copy, counts as moved.
TEST(ListStructure, ItemsAndChecks) {
  const std::string source = "1. 打开 FooBar\n2. 点击保存";
  CountMap values{{"FooBar", 1}};
  auto items = source_list_items(source, values);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0], (SourceListItem{"1.", {{"FooBar", 1}}, {"FooBar"}, false}));
  EXPECT_EQ((*items)[1], (SourceListItem{"2.", {}, {}, false}));

  struct Case {
    const char* translation;
    std::optional<std::string> want;
  } cases[] = {
      {"1. Open FooBar\n2. Click save", std::nullopt},
      {"1. Open FooBar\r\n\n2. Click save\n", std::nullopt},
      {"- Open FooBar\n- Click save", std::string(kListStructureChanged)},
      {"1. Open FooBar 2. Click save", std::string(kListStructureChanged)},
      {"1) Open FooBar\n2) Click save", std::string(kListStructureChanged)},
      {"1. Open\n2. Click FooBar save", std::string(kListValueMoved)},
      {"1. Open FooBar\n2. Click FooBar save", std::string(kListValueMoved)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_list_structure(c.translation, values, {}, *items), c.want) << c.translation;
  }

  // Two versions in one item keep their order; values of different kinds may swap.
  const std::string versions = "1. 安装1.2.3和2.0.1，共5kg\n2. 重启";
  // Within one item the two versions must keep their order, while the quantity may move ahead of
  // them.
  CountMap vv{{"1.2.3", 1}, {"2.0.1", 1}, {"5kg", 1}};
  auto vitems = source_list_items(versions, vv);
  ASSERT_TRUE(vitems.has_value());
  EXPECT_EQ(check_list_structure("1. Install 2.0.1 and 1.2.3, 5kg\n2. Restart", vv, {}, *vitems),
            std::string(kListOrderChanged));
  EXPECT_EQ(check_list_structure("1. 5kg: install 1.2.3 and 2.0.1\n2. Restart", vv, {}, *vitems), std::nullopt);

  // An unmarked line is an item with the empty marker and must stay.
  auto mixed = source_list_items("1. 打开\n说明\n2. 保存", {});
  // The unmarked line is an item of its own, so dropping it changes the structure.
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ((*mixed)[1].marker, "");
  EXPECT_EQ(check_list_structure("1. Open\n2. Save", {}, {}, *mixed), std::string(kListStructureChanged));
  EXPECT_EQ(check_list_structure("1. Open\nNote\n2. Save", {}, {}, *mixed), std::nullopt);

  // A source without a list, or with a value found on no line, yields no items.
  EXPECT_FALSE(source_list_items("打开 FooBar", values).has_value()) << "no list";
  EXPECT_FALSE(source_list_items("1. 打开\n2. 保存", values).has_value()) << "a value outside every line";
}

TEST(TranslationHelpers, StripBlankMerge) {
  // Literals are removed longest first, and empty or repeated entries are ignored: oBar (four
  // bytes) goes before Foo and leaves Fo.
  EXPECT_EQ(strip_literals("FooBar Foo x", {"Foo", "FooBar", "", "Foo"}), "  x");
  EXPECT_EQ(strip_literals("FooBar", {"Foo", "oBar"}), "Fo") << "the longer literal goes first";
  EXPECT_EQ(strip_literals("abc", {}), "abc");
  EXPECT_EQ(strip_literals("中文abc中文", {"abc", "中文"}), "");

  // Each matched source Latin token becomes spaces of its byte length, keeping offsets: meeting
  // turns into seven spaces.
  EXPECT_EQ(blank_source_latin_tokens("今天 meeting 开会", "오늘 meeting 회의"), "오늘         회의");
  // Only as many tokens as the source holds, matched by text or by compact key.
  EXPECT_EQ(blank_source_latin_tokens("用 GPT-4o", "사용 gpt4o 와 gpt4o"), "사용       와 gpt4o");
  EXPECT_EQ(blank_source_latin_tokens("用 Open AI", "Open AI 와"), "        와");
  EXPECT_EQ(blank_source_latin_tokens("用 Open AI", "OpenAI 와"), "OpenAI 와") << "a phrase has no compact key";
  EXPECT_EQ(blank_source_latin_tokens("用 a b", "a b c"), "a b c") << "words joined by spaces form one token";
  EXPECT_EQ(blank_source_latin_tokens("用 ray", "x-ray"), "x-ray") << "a glued token is copied";

  // Keys from both maps are kept, each with the larger count.
  EXPECT_EQ(merge_max_counts({{"a", 1}, {"b", 3}}, {{"b", 2}, {"c", 1}}), (CountMap{{"a", 1}, {"b", 3}, {"c", 1}}));

  // True when the text holds writing outside the mode's target script. µ and º count as foreign
  // for English and French; fullwidth Latin does not. Latin in Russian or Korean and ideographs in
  // Korean are flagged. Kanji and halfwidth katakana pass for Japanese, and digits or punctuation
  // pass for Korean.
  struct Script {
    const char* text;
    const char* mode;
    bool want;
  } scripts[] = {
      {"Hello café", "translate_en", false},
      {"µ", "translate_en", true},
      {"º", "translate_fr", true},
      {"ｆｕｌｌ", "translate_en", false},
      {"中", "translate_en", true},
      {"Привет", "translate_ru", false},
      {"Привет ok", "translate_ru", true},
      {"こんにちは 日本", "translate_ja", false},
      {"ｶﾀｶﾅ", "translate_ja", false},
      {"한국 abc", "translate_ko", true},
      {"한국어 123 !", "translate_ko", false},
      {"漢", "translate_ko", true},
  };
  for (const auto& s : scripts) EXPECT_EQ(has_non_target_script(s.text, s.mode), s.want) << s.text << " " << s.mode;

  // Digits, percent signs, arrows and fullwidth punctuation are neither letters nor ideographs.
  EXPECT_FALSE(has_letter_or_ideograph("3.5% → ！"));
  EXPECT_TRUE(has_letter_or_ideograph("3.5% 中"));
  EXPECT_TRUE(has_letter_or_ideograph("é"));
}

// Length rows use twenty ideographs. Six English letters count as truncated, one seven-letter word
// as too few words, and four words pass. Japanese needs five characters and has no word bound.
// Korean needs three space-separated runs. Latin words from the source may stay in a Korean
// translation.
TEST(ValidateTranslation, ReasonTable) {
  const std::string twenty = kTwenty;
  struct Case {
    const char* name;
    std::string source;
    std::string translation;
    std::string mode;
    std::string want;  // "ok" or the reason
  } cases[] = {
      {"blank answer", "你好", " \n ", "translate_en", "translation returned empty output"},
      {"blank answer before an unsupported mode", "你好", "", "translate_xx", "translation returned empty output"},
      {"label with a colon", "你好", "Translation: Hello", "translate_en",
       "translation returned an explanatory prefix"},
      {"label with a dash", "你好", "Here is the translation - Hello", "translate_en",
       "translation returned an explanatory prefix"},
      {"Chinese label", "你好世界", "译文：你好世界", "translate_en", "translation returned an explanatory prefix"},
      {"Russian label", "你好", "Перевод: привет", "translate_ru", "translation returned an explanatory prefix"},
      {"quoted label", "你好", "> **Translation:** Hello", "translate_en",
       "translation returned an explanatory prefix"},
      {"a word that only starts like a label", "翻译很难", "Translations are hard", "translate_en", "ok"},
      {"fence in the middle", "你好", "Hello ``` there", "translate_en", "translation returned markdown fencing"},
      {"label before fence", "你好", "Translation: ```Hello```", "translate_en",
       "translation returned an explanatory prefix"},
      {"term changes case", "请打开FooBar设置", "Open Foobar settings", "translate_en",
       "translation changed protected literal"},
      {"term kept", "请打开FooBar设置", "Open FooBar settings", "translate_en", "ok"},
      {"term doubled", "请打开FooBar设置", "Open FooBar FooBar settings", "translate_en",
       "translation changed protected literal"},
      {"number dropped", "增长了3.5%", "It grew", "translate_en", "translation changed immutable tokens"},
      {"number added", "增长了3.5%", "It grew 3.5% to 4%", "translate_en", "translation changed immutable tokens"},
      {"versions swapped", "版本1.2.3和2.0.1都要测", "Test both 2.0.1 and 1.2.3", "translate_en",
       "translation changed protected value order"},
      {"version and year swap freely", "2024年的版本1.2.3", "Version 1.2.3 of 2024", "translate_en", "ok"},
      {"a step sequence binds every value", "首先升级到1.2.3，然后在2024年发布",
       "Release in 2024 after upgrading to 1.2.3", "translate_en", "translation changed protected value order"},
      {"list kept", "1. 打开 FooBar\n2. 点击保存", "1. Open FooBar\n2. Click save", "translate_en", "ok"},
      {"list markers changed", "1. 打开 FooBar\n2. 点击保存", "- Open FooBar\n- Click save", "translate_en",
       "translation changed list structure"},
      {"list value moved", "1. 打开 FooBar\n2. 点击保存", "1. Open\n2. Click FooBar save", "translate_en",
       "translation moved a protected value between list items"},
      {"term across list lines", "1. 打开 Foo\nBar 设置\n2. 保存", "1. Open Foo\nBar settings\n2. Save", "translate_en",
       "source list has no complete protected-value allocation"},
      {"literal-only source kept", "3.5%", "3.5%", "translate_xx", "ok"},
      {"literal-only source with punctuation", "3.5%", "3.5%！", "translate_en", "ok"},
      {"text added to a literal-only source", "3.5%", "3.5% growth", "translate_en",
       "translation added text to a literal-only source"},
      {"symbol added to a literal-only source", "3.5%", "→3.5%", "translate_en",
       "translation added symbols to a literal-only source"},
      {"source repeated", "你好", "你好", "translate_en", "translation returned the source text unchanged"},
      {"same ideographs", "你好", "你好!", "translate_en", "translation returned the source text unchanged"},
      {"unchanged wins over an unsupported mode", "你好", "你好", "translate_de",
       "translation returned the source text unchanged"},
      {"no Chinese, no unchanged check", "hello", "hello", "translate_en", "ok"},
      {"unsupported mode", "今天开会", "Heute Meeting", "translate_de", "unsupported translation mode: translate_de"},
      {"modes are exact", "今天开会", "Meeting today", "Translate_en", "unsupported translation mode: Translate_en"},
      {"no target text", "今天开会", "오늘 회의", "translate_en",
       "English translation contains no target-language text"},
      {"no Korean text", "今天开会", "meeting", "translate_ko", "Korean translation contains no target-language text"},
      {"Chinese left over", "今天开会", "今天 meeting", "translate_en",
       "translation still contains unapproved Chinese text"},
      {"Japanese without kana", "今天开会", "今日会議", "translate_ja", "Japanese translation contains no kana"},
      {"Japanese with kana", "今天开会", "今日は会議です", "translate_ja", "ok"},
      {"Latin in Korean", "今天开会", "오늘 meeting", "translate_ko", "translation contains non-target writing system"},
      {"source Latin word kept in Korean", "今天 meeting 开会", "오늘 meeting 회의", "translate_ko", "ok"},
      {"ordinal indicator", "今天开会", "Meeting today º", "translate_en",
       "translation contains non-target writing system"},
      {"micro sign", "今天开会", "Meeting today µ", "translate_en", "translation contains non-target writing system"},
      {"six letters for twenty ideographs", twenty, "Meetin", "translate_en", "translation appears severely truncated"},
      {"seven letters in one word", twenty, "Welcome", "translate_en",
       "translation contains too few target-language words"},
      {"four words", twenty, "We plan the product", "translate_en", "ok"},
      {"Japanese needs five characters", twenty, "きょうは", "translate_ja", "translation appears severely truncated"},
      {"Japanese has no word bound", twenty, "きょうはね", "translate_ja", "ok"},
      {"Korean needs three runs", twenty, "오늘회의계획", "translate_ko",
       "translation contains too few target-language words"},
      {"Korean with three runs", twenty, "오늘 회의 계획", "translate_ko", "ok"},
      {"trimmed on acceptance", "你好", "  Hello  \n", "translate_en", "ok"},
  };
  // An accepted verdict must carry the trimmed translation. On rejection "ok" stands in for an
  // acceptance, so a wrong acceptance shows as a readable mismatch.
  for (const auto& c : cases) {
    TranslationVerdict v = validate_translation({}, c.source, c.translation, c.mode);
    if (c.want == "ok") {
      EXPECT_TRUE(v.accepted) << c.name << ": " << v.text;
      if (v.accepted) {
        EXPECT_EQ(v.text, std::string(corvane::utf8::trim(c.translation))) << c.name;
      }
    } else {
      EXPECT_EQ(v.accepted ? std::string("ok") : v.text, c.want) << c.name;
    }
  }
}

// The hotword term may stay in Chinese inside an English translation. Dropping it breaks the
// protected literal, and too little target text around it still reads as truncated.
TEST(ValidateTranslation, ChineseHotwordTerm) {
  auto ctx = testing::with_hotword("语音助手", {});
  // The term is neither unapproved Chinese nor target text, but its ideographs count in S.
  EXPECT_TRUE(validate_translation(ctx, "打开语音助手", "Open 语音助手", "translate_en").accepted);
  EXPECT_EQ(validate_translation(ctx, "打开语音助手", "Open the assistant", "translate_en").text,
            "translation changed protected literal");
  EXPECT_EQ(validate_translation(ctx, "打开语音助手", "Op 语音助手", "translate_en").text,
            "translation appears severely truncated");
}

}  // namespace
}  // namespace corvane::guards
