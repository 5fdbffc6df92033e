/*
 * Tests the hotword guard from start to finish. It covers how terms become keys, how a term is
 * found in text or turned into a search pattern, and how one strict-alias rule rewrites text under
 * its guards. It also checks how apply_hotwords combines entry rules with seed pairs. Later groups
 * check the two derived views, hint scoring and limits, and which candidate phrases are accepted
 * or extracted. Each test builds a HotwordContext with the two helpers below and compares whole
 * outputs, so each expected string fixes both what is replaced and what is left alone.
 */
#include "corvane/guards/hotwords.h"

#include <limits>

#include <gtest/gtest.h>

namespace corvane::guards {
namespace {

// Builds an entry with only the term, strict aliases and plain aliases set; enabled, source,
// priority, frequency and guards keep their defaults unless a test overrides them afterwards.
HotwordEntry entry(std::string term, std::vector<std::string> strict = {}, std::vector<std::string> aliases = {}) {
  HotwordEntry e;
  e.term = std::move(term);
  e.strict_aliases = std::move(strict);
  e.aliases = std::move(aliases);
  return e;
}

// Fills the store's active list and candidate list; seed pairs and the enabled flag keep their
// defaults, which the seed and off cases change after the call.
HotwordContext context_of(std::vector<HotwordEntry> active, std::vector<HotwordEntry> candidates = {}) {
  HotwordContext c;
  c.store.active = std::move(active);
  c.store.candidates = std::move(candidates);
  return c;
}

TEST(HotwordKeys, NormalisedFormKeyAndCompactKey) {
  // Normalising trims tabs, line feeds and ideographic spaces at both ends and collapses an inner
  // mixed run into one ASCII space, but it keeps case; a string of only white space becomes empty.
  EXPECT_EQ(normalize_hotword_term(" \t ABC\u3000\t4x \n"), "ABC 4x");
  EXPECT_EQ(normalize_hotword_term(" \u3000 "), "");
  // The key folds case but does not unify fullwidth forms; the compact key does both.
  EXPECT_NE(hotword_key("ＡＢＣ 4X"), hotword_key("abc 4x"));
  EXPECT_EQ(hotword_key("  Claude   CODE "), "claude code");
  EXPECT_EQ(compact_hotword_key("ＡＢＣ 4X"), "abc4x");
  EXPECT_EQ(compact_hotword_key("abc 4x"), "abc4x");
  // Compact folding does more than lowercase: ß expands to ss, so the six-character input gives a
  // seven-character key.
  EXPECT_EQ(compact_hotword_key("Straße"), "strasse");
}

TEST(HotwordKeys, FoundInText) {
  struct Case {
    const char* name;
    const char* term;
    const char* text;
    bool found;
  } cases[] = {
      {"one ASCII letter is never found", "C", "I write C daily", false},
      {"ASCII term needs word edges", "go", "Google", false},
      {"ASCII term ignores case", "go", "let's GO!", true},
      {"ASCII term with spaces", "claude  code", "use Claude Code now", true},
      {"ASCII term is not matched against fullwidth text", "abc4", "ＡＢＣ4", false},
      {"mixed term finds fullwidth digits", "语音15", "用语音１５吧", true},
      {"mixed term tolerates a space at the script change", "语音15", "语音 15 版", true},
      {"mixed term needs a Latin edge", "语音15", "语音150", false},
      {"CJK term is an exact substring", "热词表", "打开热词表吧", true},
      {"CJK term with a space inside the text", "热词表", "热 词表", false},
      {"accented Latin is an exact substring", "café", "a café here", true},
      {"accented Latin is case-sensitive", "café", "CAFÉ", false},
      {"empty text", "abc", "", false},
      {"blank term", "  ", "anything", false},
      {"metacharacters in an ASCII term are literal", "c++", "I like c++ a lot", true},
      {"metacharacters do not act as a pattern", "a.c", "abc", false},
  };
  // Together the cases set the finding rules. A plain ASCII term ignores case but needs
  // non-alphanumeric edges, and a single ASCII letter is never found. A term with CJK is an exact
  // substring, with digits widened to fullwidth and a space allowed where the script changes.
  // Accented Latin is compared case-sensitively. Metacharacters are literal, and a blank term or
  // empty text finds nothing.
  for (const Case& c : cases) EXPECT_EQ(hotword_in_text(c.term, c.text), c.found) << c.name;
}

TEST(HotwordPattern, WorkedExamplesAndEscaping) {
  // In the ASCII pattern each letter becomes a class of its upper, lower and fullwidth forms and
  // each space becomes \s*. A look-behind and a look-ahead over ASCII and fullwidth alphanumerics
  // give the word edges, while a pure CJK term gets no edges.
  EXPECT_EQ(
      hotword_pattern_source("ABC 4x"),
      "(?i)(?<![A-Za-z0-9Ａ-Ｚａ-ｚ０-９])[aAａＡ][bBｂＢ][cCｃＣ]\\s*[4４][xXｘＸ](?![A-Za-z0-9Ａ-Ｚａ-ｚ０-９])");
  EXPECT_EQ(hotword_pattern_source("语音输入"), "(?i)语音输入");
  // A mixed term gets an edge check only at its Latin end: the look-ahead after 15 rejects 语音150,
  // and nothing is checked before 语音.
  EXPECT_EQ(hotword_pattern_source("语音15"), "(?i)语音\\s*[1１][5５](?![A-Za-z0-9Ａ-Ｚａ-ｚ０-９])");
  // Fullwidth input folds to the same classes.
  EXPECT_EQ(hotword_pattern_source("ＡＢＣ　４Ｘ"), hotword_pattern_source("abc 4x"));
  // Each metacharacter is escaped on its own, and the letters between them still widen into case
  // and width classes.
  EXPECT_EQ(hotword_pattern_source("(a|b)*"), "(?i)\\([aAａＡ]\\|[bBｂＢ]\\)\\*");
  // User text never changes what the pattern does: every one of these compiles and finds itself only.
  for (const char* hostile : {"(", "[a-", "\\", "a{2,}", ".*", "^$", "x|", "#~&", "\\u{41}", "(?=x)"}) {
    // Each hostile string must compile, must be found inside 'zz ' and ' zz', and must not match
    // an unrelated text.
    auto re = build_hotword_pattern(hostile);
    ASSERT_TRUE(re.ok()) << hostile;
    auto found = (*re)->find(std::string("zz ") + hostile + " zz");
    ASSERT_TRUE(found.ok()) << hostile;
    ASSERT_TRUE(found->has_value()) << hostile;
    auto none = (*re)->is_match("zzz qq");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none) << hostile;
  }
}

TEST(HotwordRule, GuardsReadTheTextBeforeTheRule) {
  // followed blocks a match directly followed by 版. preceded2 looks two characters back for 不, and
  // default_window sets the window to 0, which the cases show means eight characters. reads_input
  // blocks an alias preceded by the replacement term itself.
  StrictAliasGuard followed;
  followed.not_followed_by = {"版"};
  StrictAliasGuard preceded2;
  preceded2.not_preceded_by = {"不"};
  preceded2.preceding_window = 2;
  StrictAliasGuard default_window;
  default_window.not_preceded_by = {"不"};
  default_window.preceding_window = 0;
  StrictAliasGuard reads_input;
  reads_input.not_preceded_by = {"Claude"};
  struct Case {
    const char* name;
    const char* text;
    const char* alias;
    const char* term;
    std::optional<StrictAliasGuard> guard;
    const char* want;
  } cases[] = {
      {"no guard replaces every match", "扣德和扣德", "扣德", "Claude", std::nullopt, "Claude和Claude"},
      {"replacement is literal", "x扣德", "扣德", "$1\\0", std::nullopt, "x$1\\0"},
      {"followed by a blocked text stays", "扣德版和扣德", "扣德", "Claude", followed, "扣德版和Claude"},
      {"blocked text inside the window stays", "不是扣德", "扣德", "Claude", preceded2, "不是扣德"},
      {"blocked text beyond the window is replaced", "不是的扣德", "扣德", "Claude", preceded2, "不是的Claude"},
      {"window 0 looks back 8 characters", "不一二三四五六七扣德", "扣德", "Claude", default_window,
       "不一二三四五六七扣德"},
      {"window 0 stops at 8 characters", "不一二三四五六七八扣德", "扣德", "Claude", default_window,
       "不一二三四五六七八Claude"},
      {"guard sees the input, not the output", "扣德扣德", "扣德", "Claude", reads_input, "ClaudeClaude"},
      {"fullwidth and halfwidth forms", "用ＧＰＴ４和gpt4与gpt45", "gpt4", "GPT-4", std::nullopt,
       "用GPT-4和GPT-4与gpt45"},
      {"a pattern-like alias matches only itself", "abc a.*b", "a.*b", "X", std::nullopt, "abc X"},
      {"blank alias changes nothing", "abc", "  ", "X", std::nullopt, "abc"},
      {"invalid UTF-8 leaves the text as it was", "ab\xff扣德", "扣德", "Claude", std::nullopt, "ab\xff扣德"},
  };
  // Worked windows: in 不是扣德 the 不 sits two characters before the alias, inside a window of 2, so
  // the alias stays; in 不是的扣德 it is three back, so the alias is replaced. With window 0, 不 plus
  // seven characters still blocks, and eight push it out. Both aliases in 扣德扣德 are replaced
  // because the guard reads the original text, where no term precedes the second one.
  for (const Case& c : cases) EXPECT_EQ(apply_hotword_rule(c.text, c.alias, c.term, c.guard), c.want) << c.name;
}

// Patterns are kept between calls and searches are skipped when the text cannot hold a match;
// neither may change a result against a pattern compiled afresh.
TEST(HotwordRule, SameResultAsAFreshPattern) {
  // The aliases mix ASCII, CJK, Greek, fullwidth forms and metacharacters. The texts add the
  // Kelvin sign and long s, whose case folding reaches k and s, plus one text with invalid UTF-8.
  const char* aliases[] = {"gpt4", "kafka", "ks", "k8s", "abc 4x", "扣德", "语音15", "σας", "ＡＢ", "a-b", "c++", "é"};
  const char* texts[] = {"use ＫＡＦＫＡ now",
                         "\u212Aafka",
                         "\u017Fk and k\u017F",
                         "k8\u017F",
                         "ＧＰＴ４ gpt 4",
                         "语音 １５ 语音15",
                         "ΣΑΣ σας",
                         "ａｂ AB",
                         "a-b A-B",
                         "C++ c++",
                         "É é",
                         "扣 德 扣德",
                         "ab\xff扣德"};
  for (const char* alias : aliases) {
    auto fresh = build_hotword_pattern(alias);
    ASSERT_TRUE(fresh.ok()) << alias;
    for (const char* text : texts) {
      auto want = (*fresh)->replace_all_literal(text, "T");
      // When the fresh pattern returns an error, as on invalid UTF-8, apply_hotword_rule must
      // leave the text unchanged.
      EXPECT_EQ(apply_hotword_rule(text, alias, "T", std::nullopt), want ? *want : std::string(text))
          << alias << " in " << text;
    }
  }
  EXPECT_TRUE(hotword_in_text("ks", "\u212A\u017F"));  // the case partners of k and s
  EXPECT_TRUE(hotword_in_text("语音k", "语音 \u212A"));
}

TEST(ApplyHotwords, RulesSeedsAndClaims) {
  struct Case {
    const char* name;
    HotwordContext context;
    std::string text;
    std::string want;
  };
  // The entry's strict alias 扣文 is the same written form as the seed pair, so the seed cases show
  // which of the two claims it.
  HotwordContext seeded = context_of({entry("Zeta", {"扣文"})});
  seeded.seed_pairs = {{"Corvane", "扣文"}};
  HotwordContext seeded_off = seeded;
  seeded_off.enabled = false;
  HotwordContext off = context_of({entry("Claude", {"克劳德"})});
  off.enabled = false;
  HotwordEntry disabled = entry("Claude", {"克劳德"});
  disabled.enabled = false;
  // The second strict alias has two inner spaces. Its guard is stored under that exact spelling,
  // while lookup uses the normalised form, so that guard never applies.
  HotwordEntry guarded = entry("Claude", {"克劳德", "a  b"});
  guarded.strict_alias_guards["a  b"].not_followed_by = {"!"};  // stored under a non-normalised alias
  guarded.strict_alias_guards["克劳德"].not_followed_by = {"版"};
  Case cases[] = {
      {"empty text", seeded, "", ""},
      {"seed applies when hotwords are off", seeded_off, "扣文说", "Corvane说"},
      {"seed claims the written form before any entry", seeded, "扣文", "Corvane"},
      {"off without seeds changes nothing", off, "克劳德", "克劳德"},
      {"disabled entry makes no rule", context_of({disabled}), "克劳德", "克劳德"},
      {"first entry claims a compact key", context_of({entry("One", {"ＡＢ 9"}), entry("Two", {"ab9"})}), "ab9", "One"},
      {"alias equal to its term is skipped", context_of({entry("Claude", {"Claude"})}), "claude", "claude"},
      {"compact key cloud is skipped", context_of({entry("Claude", {"Cloud"})}), "cloud", "cloud"},
      {"longest alias first", context_of({entry("X1", {"阿尔"}), entry("Y2", {"阿尔法狗"})}), "阿尔法狗和阿尔",
       "Y2和X1"},
      {"guard found under the normalised alias", context_of({guarded}), "克劳德版 克劳德", "克劳德版 Claude"},
      {"guard under a non-normalised alias is never found", context_of({guarded}), "A B!", "Claude!"},
      {"plain aliases take no part", context_of({entry("Claude", {}, {"克劳德"})}), "克劳德", "克劳德"},
      {"alias longer than 80 characters is dropped", context_of({entry("T", {std::string(81, 'q')})}),
       std::string(81, 'q'), std::string(81, 'q')},
  };
  // A compact-key clash, as between ＡＢ 9 and ab9, goes to the earlier entry. Longer aliases are
  // applied first, so 阿尔法狗 is claimed before its prefix 阿尔 can split it. Only strict aliases make
  // rules, and an alias over 80 characters makes none.
  for (const Case& c : cases) EXPECT_EQ(apply_hotwords(c.context, c.text), c.want) << c.name;
}

TEST(ApplyHotwords, SeedRulesRunLastAndLongestFirst) {
  // The entry rewrites 扣 to 扣文 first; only then does the seed turn 扣文 into its term.
  HotwordContext c = context_of({entry("扣文", {"扣"})});
  c.seed_pairs = {{"Corvane", "扣文"}};
  EXPECT_EQ(apply_hotwords(c, "扣。"), "Corvane。");
  HotwordContext seeds;
  seeds.seed_pairs = {{"Corvane", "扣文"}, {"Corvane Pro", "扣文普"}};
  // Among seeds, the longer form 扣文普 is replaced before 扣文, so it is not cut into the shorter
  // seed's term followed by 普.
  EXPECT_EQ(apply_hotwords(seeds, "扣文普和扣文"), "Corvane Pro和Corvane");
}

TEST(HotwordViews, ProtectedTermsAndLatinAliases) {
  HotwordEntry disabled = entry("Gemini");
  disabled.enabled = false;
  // The first and third entries share one key. That gives a single protected term in normalised
  // form, and the alias map keeps the later entry's list. The disabled entry, the 81-character
  // term and 热词 appear in neither view, and the fullwidth term keeps its fullwidth digit.
  HotwordContext c = context_of({entry(" Claude  Code ", {"克劳德 扣德", "cloud code", "克劳德扣德"}), entry("热词"),
                                 entry("Claude Code", {"扣德"}), disabled, entry(std::string(81, 'x')),
                                 entry("３D打印", {"三低打印"})});
  EXPECT_EQ(protected_hotword_terms(c), (std::vector<std::string>{"Claude Code", "３D打印"}));
  auto map = latin_term_alias_map(c);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["Claude Code"], std::vector<std::string>{"扣德"});  // the later entry replaces the list
  EXPECT_EQ(map["３D打印"], std::vector<std::string>{"三低打印"});
  // Turning the context off empties both views whatever the entries hold.
  c.enabled = false;
  EXPECT_TRUE(protected_hotword_terms(c).empty());
  EXPECT_TRUE(latin_term_alias_map(c).empty());
}

TEST(HotwordHints, ScoresRankingAndLimits) {
  HotwordEntry user = entry("Alpha2");
  user.frequency = 7;  // 100 + 7 + 20 + 120 = 247
  HotwordEntry learned = entry("Beta3");
  learned.source = "auto";
  learned.priority = 20;
  learned.frequency = 80;  // 20 + 50 + 90 = 160
  HotwordEntry weak = entry("Delta5");
  weak.source = "auto";
  weak.priority = 0;
  weak.frequency = 0;  // 0 + 0 + 120 = 120, still a hint at frequency 0
  HotwordEntry rare = entry("Gamma4");
  rare.source = "auto";
  rare.frequency = 2;  // below the threshold
  HotwordEntry strict_only = entry("Omega", {"欧米伽"});
  HotwordEntry disabled = entry("Kappa7");
  disabled.enabled = false;
  HotwordEntry by_alias = entry("  Eps  Ilon ", {}, {"艾普 西龙", "EPS"});
  by_alias.priority = -500;
  HotwordContext c = context_of({weak, user, strict_only, disabled, by_alias}, {learned, rare});
  // Ranking by the scores above gives 247, 160 and 120. Gamma4 falls below the candidate
  // threshold, and Kappa7 is disabled. Omega is absent although its strict alias is in the text,
  // so strict aliases do not select hints. The entry with priority -500 still qualifies and sorts
  // last.
  auto hints = select_hotword_hints(c, "Alpha2 Beta3 Gamma4 Delta5 欧米伽 Kappa7 eps");
  ASSERT_EQ(hints.size(), 4u);
  // The third field reports the source. Active entries keep their own source, while an entry from
  // the candidate list is reported as candidate although its source field says auto.
  EXPECT_EQ(hints[0], (HotwordHintItem{"Alpha2", {}, "user"}));
  EXPECT_EQ(hints[1], (HotwordHintItem{"Beta3", {}, "candidate"}));
  EXPECT_EQ(hints[2], (HotwordHintItem{"Delta5", {}, "auto"}));
  // Found through a plain alias; handed back exactly as stored.
  EXPECT_EQ(hints[3], (HotwordHintItem{"  Eps  Ilon ", {"艾普 西龙", "EPS"}, "user"}));

  c.enabled = false;
  EXPECT_TRUE(select_hotword_hints(c, "Alpha2").empty());
}

TEST(HotwordHints, DuplicateKeysTiesAndExtremeValues) {
  HotwordEntry active = entry("Foo Bar");
  active.source = "auto";
  active.priority = 20;
  active.frequency = 50;  // 190
  HotwordEntry cand = entry("foo   BAR");
  cand.source = "auto";
  cand.priority = 50;
  cand.frequency = 50;  // 190: equal score, the active entry stays first
  HotwordEntry huge = entry("Huge1");
  huge.priority = std::numeric_limits<int32_t>::max();
  huge.frequency = std::numeric_limits<int32_t>::max();
  HotwordEntry tiny = entry("Tiny1");
  tiny.priority = std::numeric_limits<int32_t>::min();
  HotwordContext c = context_of({tiny, active, huge}, {cand});
  // foo bar yields one hint: the candidate shares the active entry's key and ties at 190, and the
  // active entry's text and source are the ones returned.
  auto hints = select_hotword_hints(c, "foo bar tiny1 huge1");
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0].term, "Huge1");  // would wrap negative in 32-bit arithmetic
  EXPECT_EQ(hints[1], (HotwordHintItem{"Foo Bar", {}, "auto"}));
  EXPECT_EQ(hints[2].term, "Tiny1");

  std::vector<HotwordEntry> many;
  std::string text;
  for (int i = 0; i < 70; ++i) {
    many.push_back(entry("term" + std::to_string(100 + i)));
    text += " term" + std::to_string(100 + i);
  }
  HotwordContext m = context_of(many);
  // Seventy terms score equally. A limit of 18 keeps the first 18 in list order, term100 to
  // term117; the default limit gives 60, and a limit of 0 gives none.
  auto eighteen = select_hotword_hints(m, text, 18);
  ASSERT_EQ(eighteen.size(), 18u);
  EXPECT_EQ(eighteen.front().term, "term100");  // equal scores keep list order
  EXPECT_EQ(eighteen.back().term, "term117");
  EXPECT_EQ(select_hotword_hints(m, text).size(), 60u);
  EXPECT_TRUE(select_hotword_hints(m, text, 0).empty());
}

TEST(HotwordCandidates, Acceptance) {
  struct Case {
    const char* phrase;
    bool accepted;
  } cases[] = {
      {"TRUE", false},
      {"Debug", false},
      {"English", false},
      {"2024", false},
      {"12345", false},
      {"语音", false},
      {"语音库", true},
      {"a", false},
      {"x5", true},
      {" Claude   Code ", true},
      {"语音\n", false},
      {"abcdefghijabcdefghijabcdefghija", false},
      {"abcdefghijabcdefghijabcdefghij", true},
  };
  // The cases fix the limits: 30 characters pass and 31 fail, two CJK characters fail and three
  // pass. A single letter, digits alone, some common words and a phrase holding a line feed are
  // refused. Outer and collapsed inner spaces do not count against a phrase.
  for (const Case& c : cases) EXPECT_EQ(accept_hotword_candidate(c.phrase), c.accepted) << c.phrase;
}

TEST(HotwordCandidates, Extraction) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    List want;
  } cases[] = {
      {"empty", "", {}},
      {"spaces only", "     ", {}},
      {"bracketed title found once", "打开《语音输入法》", {"语音输入法"}},
      {"mixed brackets", "【热词管理」好", {"热词管理"}},
      {"bracket over 30 characters", "《" + std::string(31, 'z') + "》", {}},
      {"bracket across a line feed", "《语音\n输入》", {}},
      {"model names and phrases", "ab2 和 x5 还有 a", {"ab2", "x5"}},
      {"inner spaces collapse", "用 Claude   Code 写", {"Claude Code"}},
      {"stop words and numbers dropped", "true 2024 debug", {}},
      {"kind word run taken whole", "我们的语音输入法项目", {"我们的语音输入法项目"}},
  };
  // Bracket contents are taken once, whichever opening and closing marks pair up. They are skipped
  // when over 30 characters or when they cross a line feed. A CJK run is kept whole rather than
  // split into words.
  for (const Case& c : cases) EXPECT_EQ(extract_hotword_candidates(c.text), c.want) << c.name;
}

TEST(HotwordCandidates, StopsAtFortyEvenMidPattern) {
  std::string text;
  // Fifty Latin candidates, ab10 to ab59, come before the CJK run. Extraction stops after 40, so
  // ab50 onward and 热词系统 are never reached.
  for (int i = 10; i < 60; ++i) text += "ab" + std::to_string(i) + " ";
  text += "热词系统";
  auto got = extract_hotword_candidates(text);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front(), "ab10");
  EXPECT_EQ(got.back(), "ab49");
}

}  // namespace
}  // namespace corvane::guards
