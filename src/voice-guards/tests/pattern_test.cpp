/*
 * Tests the pattern catalogue and the two engines behind it. The catalogue checks confirm that
 * each entry compiles once, in its declared engine, under a unique name. They also check that only
 * entries whose source needs look-around or \b use the backtracking engine. A table of examples
 * then fixes each entry's first match. The engine checks cover shared matching rules, replacement
 * templates, the step limit, look-around stripping, compile errors and first use from several
 * threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corvane/guards/catalogue.h"
#include "corvane/guards/pattern.h"

namespace corvane::guards {
namespace {

// Returns the text of the first match, or nullopt when there is none; a search error fails the
// test and is also treated as no match.
std::optional<std::string> first(Entry e, std::string_view text) {
  auto m = pattern(e).find(text);
  EXPECT_TRUE(m.ok()) << entry_name(e);
  if (!m.ok() || !m->has_value()) return std::nullopt;
  return std::string((*m)->text(text));
}

TEST(Catalogue, EveryEntryCompilesInItsEngineUnderItsName) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    Entry e = static_cast<Entry>(i);
    const Pattern& p = pattern(e);
    EXPECT_EQ(p.engine(), entry_engine(e)) << entry_name(e);
    EXPECT_TRUE(names.insert(entry_name(e)).second) << entry_name(e);
    // Comparing addresses shows that pattern() hands back one cached object per entry instead of
    // compiling again.
    EXPECT_EQ(&p, &pattern(e)) << "compiled twice: " << entry_name(e);
  }
  EXPECT_EQ(entry_name(Entry::chinese_numeral_prefix_pattern), "chinese_numeral_prefix_pattern");
  EXPECT_EQ(entry_module(Entry::yao_pattern), "numerals");
  // Only entries that need look-around, plus the three Unicode word-boundary ones, backtrack.
  std::size_t backtracking = 0;
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    Entry e = static_cast<Entry>(i);
    bool needs = entry_source(e).find("(?<") != std::string_view::npos ||
                 entry_source(e).find("(?=") != std::string_view::npos ||
                 entry_source(e).find("(?!") != std::string_view::npos ||
                 entry_source(e).find("\\b") != std::string_view::npos;
    EXPECT_EQ(needs, entry_engine(e) == EngineKind::look_around) << entry_name(e);
    backtracking += needs;
  }
  // This count ties the catalogue to a fixed number of backtracking entries, so adding or changing
  // an entry that needs look-around also changes this number.
  EXPECT_EQ(backtracking, 24u);
}

// One example: the entry to search with, the input text and the expected first match.
struct Case {
  const char* name;
  Entry entry;
  const char* text;
  std::optional<std::string> match;  // the first match, or none
};

// Several cases fix edges of the shared notation. $ matches only at the very end, so a trailing
// line feed prevents a match. White space follows Unicode, taking the ideographic space but not
// the Mongolian vowel separator. For \b, ideographs and combining marks are word characters, while
// circled digits are not.
const Case kCases[] = {
    {"supplementary ideograph", Entry::cjk_ideograph_pattern, "x\U00020000", "\U00020000"},
    {"no kana as ideograph", Entry::cjk_ideograph_pattern, "あア", std::nullopt},
    {"kana as japanese", Entry::japanese_char_pattern, "xあ", "あ"},
    {"ideograph as japanese", Entry::japanese_char_pattern, "x中", "中"},
    {"fullwidth item number", Entry::numbered_item_pattern, "\xef\xbc\x91. item", "\xef\xbc\x91. "},
    {"dollar is end of text only", Entry::short_cjk_term_pattern, "中文\n", std::nullopt},
    {"two ideographs", Entry::short_cjk_term_pattern, "中文", "中文"},
    {"single space stays", Entry::space_run_pattern, "a b\tc", std::nullopt},
    {"space run", Entry::space_run_pattern, "a \tb", " \t"},
    {"two line feeds stay", Entry::blank_lines_pattern, "a\n\nb", std::nullopt},
    {"three line feeds", Entry::blank_lines_pattern, "a\n\n\nb", "\n\n\n"},
    {"longest unit listed first", Entry::quantity_unit_pattern, "5平方米", "5平方米"},
    {"min not mi", Entry::quantity_unit_pattern, "5 min", "5 min"},
    {"degrees", Entry::quantity_unit_pattern, "约 30°C 左右", "30°C"},
    {"url stops at chinese stop", Entry::url_pattern, "见https://a.com/x。下", "https://a.com/x"},
    {"url case-insensitive", Entry::url_pattern, "HTTPS://A.COM，", "HTTPS://A.COM"},
    {"upper-case special token", Entry::language_header_pattern, "hi <|EN|> there", "<|EN|>"},
    {"language header", Entry::language_header_pattern, "Language: Chinese 你好", "Language: Chinese"},
    {"no boundary after ideograph", Entry::language_header_pattern, "中language: english", std::nullopt},
    {"circled digit is no word char", Entry::language_header_pattern, "①language: english", "language: english"},
    {"combining mark is a word char", Entry::language_header_pattern, "\u0301language: english", std::nullopt},
    {"channel credit lower case", Entry::credit_phrase_pattern, "yoyo television series exclusive",
     "yoyo television series exclusive"},
    {"appeal to end of line", Entry::credit_phrase_pattern, "请不吝点赞 订阅 转发 打赏支持明镜与点点栏目\n下一行",
     "请不吝点赞 订阅 转发 打赏支持明镜与点点栏目"},
    {"subtitle credit", Entry::credit_phrase_pattern, "中文字幕由 Amara.org 社区提供", "中文字幕由 Amara.org 社区提供"},
    {"english credit", Entry::credit_phrase_pattern, "Subtitles by the Amara.org community",
     "Subtitles by the Amara.org community"},
    {"ideographic space is white space", Entry::whitespace_run_pattern, "a\u3000b", "\u3000"},
    {"mongolian vowel separator is not", Entry::whitespace_run_pattern, "a\u180Eb", std::nullopt},
    {"filler only", Entry::filler_only_pattern, " 嗯嗯，yeah. ", " 嗯嗯，yeah. "},
    {"filler with words", Entry::filler_only_pattern, "yeah sure", std::nullopt},
    {"thanks for watching", Entry::english_filler_only_pattern, "Thanks for watching!", "Thanks for watching!"},
    {"yes as a word", Entry::yeah_word_pattern, "yes 好的", "yes"},
    {"yes inside a word", Entry::yeah_word_pattern, "eyes", std::nullopt},
    {"transport line", Entry::transport_line_pattern, "[transport 1/3 0.0-1.2] 你好", "[transport 1/3 0.0-1.2] 你好"},
    {"percentage range", Entry::protected_value_pattern, "增长 10%-20% 之间", "10%-20%"},
    {"email", Entry::protected_value_pattern, "写信到 a.b@example.com 吧", "a.b@example.com"},
    {"identifier", Entry::protected_value_pattern, "字段 user_id 为空", "user_id"},
    {"version", Entry::protected_value_pattern, "v1.2.3", "v1.2.3"},
    {"contact name", Entry::contact_name_pattern, "请联系Alice Smith。", "请联系Alice Smith"},
    {"latin run across spaces", Entry::latin_run_pattern, "我用 GPT-4o mini 写", "GPT-4o mini"},
    {"latin run needs a letter", Entry::latin_run_pattern, "123 456", std::nullopt},
    {"explanatory prefix", Entry::explanatory_prefix_pattern, "\"Here is the English translation:\nHi",
     "\"Here is the English translation:"},
    {"mister as title", Entry::mister_exception_pattern, "先生您好", std::nullopt},
    {"mister then verb", Entry::mister_exception_pattern, "先生说", "先生"},
    {"model name", Entry::model_name_pattern, "用 Qwen2.5 跑", "Qwen2.5"},
    {"english phrase after ideograph", Entry::english_phrase_pattern, "用Whisper模型", std::nullopt},
    {"english phrase", Entry::english_phrase_pattern, "试试 large model now 吧", "large model now"},
    {"yao next to numeral", Entry::yao_pattern, "幺二三", "幺"},
    {"year not after ordinal", Entry::chinese_year_pattern, "第二零二四年", std::nullopt},
    {"year", Entry::chinese_year_pattern, "二零二四年", "二零二四年"},
    {"dotted arabic digits", Entry::dotted_arabic_digits_pattern, "版本1点2点3", "1点2点3"},
    {"bracketed term", Entry::bracketed_term_pattern, "用《语音助手》", "《语音助手》"},
    {"chinese name", Entry::chinese_name_pattern, "关于语音输入法的事", "关于语音输入法"},
};

TEST(Catalogue, EntriesMatchTheirExamples) {
  for (const Case& c : kCases) {
    EXPECT_EQ(first(c.entry, c.text), c.match) << c.name;
  }
}

TEST(Catalogue, GroupsByNumberAndName) {
  std::string text = "1. a\n- Bob Lee\n";
  const Pattern& p = pattern(Entry::list_item_name_pattern);
  auto m = p.find(text);
  ASSERT_TRUE(m.ok() && m->has_value());
  // group_index maps a group name to its number, and an unknown name gives an empty optional
  // instead of an error.
  EXPECT_EQ((*m)->group(text, *p.group_index("name")), "Bob Lee");
  EXPECT_FALSE(p.group_index("nope").has_value());

  std::string t2 = "很好。yeah yeah. ";
  // Replacing each match with its first group removes the trailing yeah run and leaves the text up
  // to the full stop.
  auto r = pattern(Entry::yeah_after_sentence_end_pattern).replace_all_template(t2, "$1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "很好。");
}

TEST(PatternEngines, MatchingRulesHoldOnBothEngines) {
  for (EngineKind k : {EngineKind::plain, EngineKind::look_around}) {
    SCOPED_TRACE(k == EngineKind::plain ? "plain" : "look_around");
    // Each rule below is asserted for both engine kinds with the same source text.
    auto dollar = Pattern::compile("^ab$", k);
    ASSERT_TRUE(dollar.ok());
    EXPECT_FALSE(*(*dollar)->is_match("ab\n"));
    auto anchored = Pattern::compile("^a", k);
    EXPECT_EQ((*anchored)->find_all("aa")->size(), 1u);  // "^" does not match where a later search starts
    auto multi = Pattern::compile("(?m)^x$", k);
    EXPECT_EQ((*multi)->find_all("x\nx\n")->size(), 2u);
    auto digit = Pattern::compile("\\d+", k);
    EXPECT_EQ((*(*digit)->find("a１２3"))->start(), 1u);  // fullwidth digits are digits
    auto fold = Pattern::compile("(?i)k", k);
    EXPECT_TRUE(*(*fold)->is_match("\u212A"));  // Kelvin sign folds to k
    auto alt = Pattern::compile("a|ab", k);
    EXPECT_EQ((*(*alt)->find("ab"))->end(), 1u);  // leftmost-first, not longest
    auto dot = Pattern::compile("^.$", k);
    EXPECT_TRUE(*(*dot)->is_match("中"));
    EXPECT_FALSE(*(*dot)->is_match("\n"));
    auto nocrlf = Pattern::compile("a[^\\S\\r\\n]b", k);
    EXPECT_TRUE(*(*nocrlf)->is_match("a\u3000b"));
    EXPECT_FALSE(*(*nocrlf)->is_match("a\nb"));
    // x* matches empty at 0, then xx from 1 to 3. No empty match is reported at 3, where the
    // previous match ended.
    auto empty = Pattern::compile("x*", k);
    auto all = (*empty)->find_all("axx");
    ASSERT_TRUE(all.ok());
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& m : *all) spans.emplace_back(m.start(), m.end());
    EXPECT_EQ(spans, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 3}}));
    // Starting at byte 1, inside the three-byte 中, the search moves on to the next character
    // boundary at byte 3.
    EXPECT_EQ((*(*digit)->find("中1", 1))->start(), 3u);  // a start inside a character moves on
    EXPECT_FALSE((*digit)->is_match("a\xff").ok());       // invalid UTF-8 is refused, not matched
  }
}

// Every plain entry, run on the backtracking engine as well, must find the same matches and
// groups: both translations of the shared notation have to mean the same thing.
TEST(PatternEngines, PlainEntriesAgreeAcrossEngines) {
  // The corpus mixes scripts, case-folding oddities, unusual white space, CRLF line ends and an
  // empty string.
  const std::vector<std::string> corpus = {
      "Language: Chinese\n<|en|> 【?】 hello  world\t\tx\n\n\n\nend",
      "1. 第一项\n2) Bob Lee\n- item\n• 项目\n１. 全角\n",
      "https://a.com/x?q=1#f，HTTP://B.ORG。 mail a.b@c.io @x #y",
      "2024-01-02 12:30:45 v1.2.3 12:00 1/2/2024 3-4/5 ＡＢＣ ｘ",
      "谢谢观看 感谢收看 yoyo television series exclusive 字幕由 amara.org 提供\n请不吝点赞，订阅、转发 打赏支持 xyz",
      "嗯嗯嗯，yeah. um  uhh mhm 啊啊！ thanks for watching",
      "Straße ΟΔΟΣ \u212A kelvin \u017F long s ǅ Ǆ ǆ",
      "首先然后随后再最后先生在 ΑΒΓ абв Ёё ñ Æ œ à ÿ",
      "ひらがな カタカナ 한국어 ㄱ 中文 \U00020000 \u3400",
      "[transport 1/2 0.0-1.0] 你好\r\n[transport 2/2]x",
      "a\u00A0b\u2028c\u3000d\u180Ee\u0085f",
      "零一二三四五六七八九十百千 二零二四年",
      "",
  };
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    Entry e = static_cast<Entry>(i);
    if (entry_engine(e) != EngineKind::plain) continue;
    auto other = Pattern::compile(entry_source(e), EngineKind::look_around);
    ASSERT_TRUE(other.ok()) << entry_name(e) << ": " << other.error().message;
    for (const std::string& text : corpus) {
      auto a = pattern(e).find_all(text);
      auto b = (*other)->find_all(text);
      ASSERT_TRUE(a.ok() && b.ok());
      ASSERT_EQ(a->size(), b->size()) << entry_name(e) << " on " << text;
      for (std::size_t m = 0; m < a->size(); ++m) {
        // Comparing the groups of each match covers the whole span and every capture, not only the
        // number of matches.
        EXPECT_EQ((*a)[m].groups, (*b)[m].groups) << entry_name(e) << " on " << text;
      }
    }
  }
}

TEST(PatternEngines, ReplacementKeepsDollarsLiteralUnlessTemplated) {
  auto p = Pattern::compile("(?P<w>b+)", EngineKind::look_around);
  ASSERT_TRUE(p.ok());
  // replace_all_literal inserts $1 as two plain characters. The template form expands $1 and ${w}
  // to the captured bb and $$ to a single dollar.
  EXPECT_EQ(*(*p)->replace_all_literal("abba", "$1"), "a$1a");
  EXPECT_EQ(*(*p)->replace_all_template("abba", "[$1|${w}|$$]"), "a[bb|bb|$]a");
  EXPECT_EQ(*(*p)->replace_all_template("abba", "$2"), "aa");  // a missing group is empty
}

TEST(PatternEngines, StepLimitEndsASearchAndTheEntryStaysUsable) {
  auto p = Pattern::compile("(a+)+(?=b)", EngineKind::look_around);
  ASSERT_TRUE(p.ok());
  // Forty a's followed by '!' give the nested quantifier no b to find. Backtracking grows until
  // the step limit ends the search with an error instead of a result.
  std::string bomb(40, 'a');
  bomb += '!';
  auto r = (*p)->is_match(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "pattern match limit exceeded");
  // The error ends only that search; the same compiled pattern answers the next call normally.
  EXPECT_TRUE(*(*p)->is_match("aaab"));
}

TEST(PatternEngines, LookAroundStripsToASupersetPattern) {
  // Look-behind, look-ahead and \b are removed, nested groups included. Bracket contents and
  // escaped parentheses are kept, so [(?=] and \(?=e survive. Dropping these conditions only
  // widens what matches.
  EXPECT_EQ(strip_look_around(R"((?i)(?<=[a\]]x)b(?!c(?:d))[(?=]\b\(?=e)"), R"((?i)b[(?=]\(?=e)");
  EXPECT_EQ(strip_look_around(R"(^\u{4e00}(?<![\u{3400}-\u{4dbf}])$)"), R"(^\u{4e00}$)");
}

TEST(PatternEngines, PlainEngineRefusesWordBoundary) {
  EXPECT_FALSE(Pattern::compile("\\bx", EngineKind::plain).ok());
  EXPECT_TRUE(Pattern::compile("\\\\bx", EngineKind::plain).ok());  // a literal backslash, then b
  // The look-around engine refuses \S inside a bracket class, and an unbalanced parenthesis fails
  // to compile.
  EXPECT_FALSE(Pattern::compile("[\\Sx]", EngineKind::look_around).ok());
  EXPECT_FALSE(Pattern::compile("(", EngineKind::look_around).ok());
  for (EngineKind k : {EngineKind::plain, EngineKind::look_around}) {
    EXPECT_FALSE(Pattern::compile("\\u{12", k).ok());  // an unclosed escape is an error, not a hang
  }
}

TEST(Catalogue, FirstUseFromManyThreadsCompilesOnce) {
  // Eight threads race to the first use of one entry and must all receive the same object. They
  // also match repeatedly against a shared entry at the same time.
  std::vector<const Pattern*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &pattern(Entry::korean_run_pattern);
      for (int k = 0; k < 200; ++k) {
        EXPECT_TRUE(*pattern(Entry::yeah_word_pattern).is_match("ok yes"));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Pattern* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace corvane::guards
