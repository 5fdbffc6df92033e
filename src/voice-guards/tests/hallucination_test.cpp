/*
 * Tests the hallucination guards. They cover credit phrases cut unless another engine shares their
 * category, transport-framed segment texts, English filler words stripped around Chinese, and
 * comparison rules tied to the engine names fire, whisper and mimo. The PrintTo overloads let
 * gtest print candidates and segment items as engine:"text" when a check fails.
 */
#include <gtest/gtest.h>

#include "corvane/guards/hallucination.h"

namespace corvane::guards {

// gtest finds these overloads by argument-dependent lookup, which is why they sit in the guards
// namespace and not in the anonymous one.
void PrintTo(const AsrCandidate& c, std::ostream* os) { *os << c.engine << ":\"" << c.text << "\""; }
void PrintTo(const SegmentItem& c, std::ostream* os) { *os << c.engine << ":\"" << c.text << "\""; }

namespace {

using Cands = std::vector<AsrCandidate>;

// The cases show that the same engine name is no witness, that a lone non-blank voice is never
// judged, and that a text made only of credit stays in place as "". A broken byte becomes U+FFFD
// while the unshared credit after it is still cut.
TEST(FilterHallucinations, CutsCreditPhrasesNoOtherEngineShares) {
  struct Case {
    const char* name;
    Cands in;
    Cands want;
  } cases[] = {
      {"unshared thanks cut, full stop trimmed",
       {{"asr_1", "今天开会。谢谢观看"}, {"asr_2", "今天开会"}},
       {{"asr_1", "今天开会"}, {"asr_2", "今天开会"}}},
      {"same category on both sides stays",
       {{"asr_1", "好的谢谢大家"}, {"asr_2", "好的感谢收看"}},
       {{"asr_1", "好的谢谢大家"}, {"asr_2", "好的感谢收看"}}},
      {"a single voice is never judged",
       {{"asr_1", "谢谢观看"}, {"asr_2", "  "}, {"asr_3", ""}},
       {{"asr_1", "谢谢观看"}, {"asr_2", "  "}, {"asr_3", ""}}},
      {"same engine name is no witness",
       {{"asr_1", "甲，谢谢观看"}, {"asr_1", "乙谢谢大家!"}},
       {{"asr_1", "甲"}, {"asr_1", "乙"}}},
      {"whole text credit leaves an empty candidate in place",
       {{"asr_1", "请不吝点赞 订阅 转发 打赏支持明镜与点点栏目"}, {"asr_2", "你好"}, {"asr_3", "你好"}},
       {{"asr_1", ""}, {"asr_2", "你好"}, {"asr_3", "你好"}}},
      {"only the unshared category goes",
       {{"asr_1", "你好谢谢观看 字幕由Amara.org社区提供"}, {"asr_2", "你好谢谢大家"}},
       {{"asr_1", "你好谢谢观看"}, {"asr_2", "你好谢谢大家"}}},
      {"framed texts of the product's slots only meet the credit pass",
       {{"asr_1", "[transport 1/2] 你好\n[transport 2/2] 谢谢观看"}, {"asr_2", "[transport 1/2] 你好 yeah."}},
       {{"asr_1", "[transport 1/2] 你好\n[transport 2/2]"}, {"asr_2", "[transport 1/2] 你好 yeah."}}},
      {"broken bytes are repaired",
       {{"asr_1", "ok\xff谢谢观看"}, {"asr_2", "ok"}},
       {{"asr_1", "ok\uFFFD"}, {"asr_2", "ok"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_hallucinations(c.in), c.want) << c.name;
}

// Framed texts come back unchanged from the segment pass, even with a credit in one segment.
TEST(FilterHallucinations, ProductSlotsSkipTheSegmentPass) {
  Cands in = {{"asr_1", "[transport 1/2] 你好\n[transport 2/2] 谢谢观看"},
              {"asr_2", "[transport 1/2] 你好\n[transport 2/2] 嗯"}};
  EXPECT_EQ(cross_check_engine_segments(in), in);
}

// "字幕由 AMARA.ORG 提供" shows the rules match regardless of case; each phrase gets the category of
// the first rule that applies.
TEST(CreditPhraseCategory, FirstRuleThatApplies) {
  struct Case {
    const char* phrase;
    const char* want;
  } cases[] = {{"谢谢大家", "thanks"},
               {"感谢收看", "thanks"},
               {"请不吝点赞 订阅", "subscribe"},
               {"明镜与点点栏目", "subscribe"},
               {"字幕由 AMARA.ORG 提供", "amara"},
               {"YoYo Television Series Exclusive", "yoyo"},
               {"优优独播剧场", "yoyo"}};
  for (const auto& c : cases) EXPECT_EQ(credit_phrase_category(c.phrase), c.want) << c.phrase;
}

TEST(CreditPhrases, UnsharedAndStripped) {
  std::string text = "谢谢观看，优优独播剧场——YoYo Television Series Exclusive。谢谢大家";
  // Leaving out the yoyo category leaves the two thanks phrases; with nothing left out, the yoyo
  // phrase pair counts too, giving 3.
  EXPECT_EQ(unshared_credit_phrases(text, {"yoyo"}), (std::vector<std::string>{"谢谢观看", "谢谢大家"}));
  EXPECT_EQ(unshared_credit_phrases(text, {}).size(), 3u);
  // Against others {"感谢收看"} both thanks phrases go and the yoyo pair stays; with no others the
  // text is returned unchanged.
  EXPECT_EQ(strip_credit_phrases(text, {"感谢收看"}), "，优优独播剧场——YoYo Television Series Exclusive。");
  EXPECT_EQ(strip_credit_phrases(text, {}), text);
}

// Blank or punctuation-only text counts as hallucinated. Real words beside a credit do not, and a
// credit alone does only when no other text shares its category.
TEST(IsHallucinatedText, OnlyUnsharedCreditsOrNothing) {
  EXPECT_TRUE(is_hallucinated_text(" 。，", {}));
  EXPECT_FALSE(is_hallucinated_text("你好", {}));
  EXPECT_FALSE(is_hallucinated_text("你好，谢谢观看", {}));
  EXPECT_TRUE(is_hallucinated_text("谢谢观看。", {"你好"}));
  EXPECT_FALSE(is_hallucinated_text("谢谢观看。", {"你好谢谢大家"}));
}

// At least two lines are needed and every line must be framed; "\r\n" is accepted, a trailing
// blank line is not, and the body keeps its leading space.
TEST(SplitTransportSegments, TwoOrMoreFramedLines) {
  auto segs = split_transport_segments("[transport 1/2 a] x\r\n[transport 2/2]y\n");
  ASSERT_TRUE(segs.has_value());
  EXPECT_EQ(*segs, (std::vector<TransportSegment>{{"[transport 1/2 a]", " x"}, {"[transport 2/2]", "y"}}));
  EXPECT_FALSE(split_transport_segments("[transport 1/1] x").has_value());
  EXPECT_FALSE(split_transport_segments("[transport 1/2] x\nplain").has_value());
  EXPECT_FALSE(split_transport_segments("[transport 1/2] x\n\n").has_value());
}

// "yeah" goes only as a whole word, with Chinese present, with other texts present, when none of
// them says yes, and when something remains. Punctuation after it turns Chinese, so "好的 yeah."
// gives "好的。".
TEST(StripFillerWords, RemovesYeahAroundChineseUnlessOthersSayYes) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> others;
    const char* want;
    bool changed;
  } cases[] = {
      {"trailing yeah after space", "好的 yeah.", {"好的"}, "好的。", true},
      {"others say yes", "好的 yeah.", {"yes 好的"}, "好的 yeah.", false},
      {"no chinese anywhere", "ok yeah", {"ok"}, "ok yeah", false},
      {"no others", "好的 yeah", {}, "好的 yeah", false},
      {"leading yeah", "Yeah, 我们开始吧", {"我们开始吧"}, "我们开始吧", true},
      {"after sentence end", "好了。yeah yep!", {"好了"}, "好了。", true},
      {"after comma", "三点，yeah？", {"三点"}, "三点？", true},
      {"before chinese", "好。yeah. 走吧", {"好走吧"}, "好。走吧", true},
      {"nothing would be left", "yeah", {"好"}, "yeah", false},
      {"yeah inside a word stays", "好的 yeahs", {"好的"}, "好的 yeahs", false},
  };
  for (const auto& c : cases) {
    FillerStrip got = strip_filler_words(c.text, c.others);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.changed, c.changed) << c.name;
  }
}

// fire is left as it is. whisper's credit segment is cut and its frames vanish, leaving "你好". In
// mimo "yeah" is stripped and the space after the frame is lost.
TEST(CompareEngineSegments, SegmentPhaseDropsAndRewritesPerEngine) {
  std::vector<SegmentItem> items = {
      {"fire", "[transport 1/2] 你好\n[transport 2/2] 今天开会"},
      {"whisper", "[transport 1/2] 你好\n[transport 2/2] 谢谢观看"},
      {"mimo", "[transport 1/2] 你好 yeah.\n[transport 2/2] 今天开会"},
  };
  auto [out, changed] = compare_engine_segments(items);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out, (std::vector<SegmentItem>{{"fire", "[transport 1/2] 你好\n[transport 2/2] 今天开会"},
                                           {"whisper", "你好"},
                                           {"mimo", "[transport 1/2]你好。\n[transport 2/2] 今天开会"}}));
}

TEST(CompareEngineSegments, SegmentPhaseFillerOnlyMimo) {
  // Without fire, a filler-only mimo segment goes when whisper heard nothing there; when both
  // heard only English fillers both go.
  std::vector<SegmentItem> items = {
      {"whisper_large_v3_turbo", "[transport 1/3] 好的\n[transport 2/3] mm"},
      {"mimo", "[transport 1/3] 好的\n[transport 2/3] mhm\n[transport 3/3] 嗯嗯"},
  };
  auto [out, changed] = compare_engine_segments(items);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out, (std::vector<SegmentItem>{{"whisper_large_v3_turbo", "好的"}, {"mimo", "好的"}}));

  // A Chinese filler beside a whisper word stays.
  std::vector<SegmentItem> kept = {{"whisper", "[transport 1/2] 好的\n[transport 2/2] uh"},
                                   {"mimo", "[transport 1/2] 好的\n[transport 2/2] 嗯嗯"}};
  // Neither text changes here, so the changed flag stays false.
  EXPECT_FALSE(compare_engine_segments(kept).second);
}

// Unlike filter_hallucinations, this phase removes entries from the list. Names outside fire,
// whisper and mimo are never touched.
TEST(CompareEngineSegments, WholeTextPhase) {
  struct Case {
    const char* name;
    std::vector<SegmentItem> in;
    std::vector<SegmentItem> want;
    bool changed;
  } cases[] = {
      {"whisper credit nobody shares", {{"whisper", "谢谢观看"}, {"mimo", "好的"}}, {{"mimo", "好的"}}, true},
      {"whisper credit shared",
       {{"whisper", "谢谢观看"}, {"fire", "谢谢大家"}},
       {{"whisper", "谢谢观看"}, {"fire", "谢谢大家"}},
       false},
      {"lone filler mimo", {{"mimo", "嗯嗯。"}}, {}, true},
      {"filler mimo beside fire stays", {{"fire", " "}, {"mimo", "嗯"}}, {{"fire", " "}, {"mimo", "嗯"}}, false},
      {"english fillers everywhere", {{"mimo", "yeah"}, {"whisper", "Thank you."}}, {}, true},
      {"mimo stripped against others",
       {{"fire", "我们走"}, {"mimo", "我们走 yeah"}},
       {{"fire", "我们走"}, {"mimo", "我们走"}},
       true},
      {"other names untouched",
       {{"asr_1", "谢谢观看"}, {"asr_2", "嗯"}},
       {{"asr_1", "谢谢观看"}, {"asr_2", "嗯"}},
       false},
  };
  for (const auto& c : cases) {
    auto [out, changed] = compare_engine_segments(c.in);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
  }
}

// End to end, the unshared whisper credit leaves an empty text in its place, and mimo loses "yeah"
// because others heard the same words.
TEST(FilterHallucinations, NamedEnginesEndToEnd) {
  Cands in = {{"fire", "今天开会"}, {"whisper", "今天开会。谢谢观看"}, {"mimo", "今天开会 yeah"}, {"asr_9", ""}};
  Cands want = {{"fire", "今天开会"}, {"whisper", ""}, {"mimo", "今天开会"}, {"asr_9", ""}};
  EXPECT_EQ(filter_hallucinations(in), want);
}

}  // namespace
}  // namespace corvane::guards
