/*
 * Tests how candidate texts are picked and ranked: mode names are made canonical, ASR text is
 * cleaned, the preferred or longest candidate is chosen, dictation text is chosen per mode,
 * hotword aliases are replaced and streaming candidates are ranked. The mode helper builds a
 * context that favours asr_3 both as preferred engine and as stream engine; ranking tests then
 * change one field to show its effect.
 */
#include <gtest/gtest.h>

#include "corvane/guards/candidates.h"
#include "guard_test_util.h"

namespace corvane::guards {
namespace {

using testing::engines;
using testing::texts;

// Source tag "mac_offline" together with stream engine asr_3 is what makes asr_3 favoured in the
// ranking tests below.
GuardContext mode(const char* m) {
  GuardContext ctx;
  ctx.mode = m;
  ctx.source_tag = "mac_offline";
  ctx.preferred_engine = "asr_3";
  ctx.stream_engine = "asr_3";
  return ctx;
}

// The cases show trimming (ideographic space and newline too), case-insensitive matching,
// "Verbatim" giving faithful, "POLISHED" giving stream_polished, and unknown names such as
// "translate_de" or "stream" falling back to enhanced.
TEST(OutputModeName, CanonicalNames) {
  struct Case {
    const char* mode;
    const char* want;
  } cases[] = {
      {"", "enhanced"},
      {"  ", "enhanced"},
      {"enhanced", "enhanced"},
      {" Verbatim ", "faithful"},
      {"faithful", "faithful"},
      {"POLISHED", "stream_polished"},
      {"stream_faithful", "stream_faithful"},
      {"Stream_Polished", "stream_polished"},
      {"Translate_EN", "translate_en"},
      {"translate_ko", "translate_ko"},
      {"translate_de", "enhanced"},
      {"stream", "enhanced"},
      {"streaming", "enhanced"},
      {"\u3000faithful\n", "faithful"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_mode_name(mode(c.mode)), c.want) << "'" << c.mode << "'";
}

// Marker tokens like <|zh|> and language labels go first, then white space collapses. Newline runs
// keep at most one blank line, and "Languages:" is not treated as a label.
TEST(CleanAsrText, RemovesTokensThenCollapses) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"<|zh|>你好  世界", "你好 世界"},
      {"Language: Chinese 你好", "你好"},
      {"language：中文 你好", "你好"},
      {"LANGUAGE english hi", "hi"},
      {"English language hi", "hi"},
      {"<|EN|>hi", "hi"},
      {"a【?】b", "ab"},
      {"第一行\n\n\n\n第二行", "第一行\n\n第二行"},
      {"第一行\n\n第二行", "第一行\n\n第二行"},
      {"a \t b", "a b"},
      {"   ", ""},
      {"Languages: Chinese", "Languages: Chinese"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_asr_text(c.in), c.want) << "'" << c.in << "'";
}

// asr_3 wins whenever its cleaned text is non-blank. Otherwise the longest text in characters
// wins, and on equal lengths the later candidate wins.
TEST(PickPreferredCandidate, PreferredElseLongest) {
  struct Case {
    const char* name;
    std::vector<AsrCandidate> cands;
    const char* want;
  } cases[] = {
      {"preferred wins over longer", {{"asr_1", "很长很长的一句话"}, {"asr_3", "短句"}}, "短句"},
      {"longest without preferred", {{"asr_1", "短句"}, {"asr_2", "长一点的句子"}}, "长一点的句子"},
      {"equal lengths: the later", {{"asr_1", "甲乙"}, {"asr_2", "丙丁"}}, "丙丁"},
      {"characters, not bytes", {{"asr_1", "abcd"}, {"asr_2", "中文中"}}, "abcd"},
      {"blank preferred does not count", {{"asr_3", "  "}, {"asr_1", "你好"}}, "你好"},
      {"cleaned and trimmed", {{"asr_3", "  <|zh|>你好  "}}, "你好"},
      {"none", {{"asr_1", " "}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_preferred_candidate(c.cands, "asr_3"), c.want) << c.name;
}

TEST(ChooseDictationText, ModesAndFailures) {
  // When every candidate cleans to nothing, the result is an ok empty string, not an error.
  auto blank = choose_dictation_text({{"asr_1", "<|zh|>"}, {"asr_3", "  "}}, mode("enhanced"));
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, "");

  // In enhanced mode the preferred asr_3 wins over the longer asr_1.
  auto enhanced = choose_dictation_text({{"asr_1", "长一点的句子"}, {"asr_3", "短句"}}, mode("enhanced"));
  ASSERT_TRUE(enhanced.ok());
  EXPECT_EQ(*enhanced, "短句");

  // Each candidate carries a Latin word the others lack, so the gate refuses them all.
  auto refused = choose_dictation_text({{"asr_1", "我用Alpha"}, {"asr_2", "我用Beta"}, {"asr_3", "我用Gamma"}},
                                       mode("stream_faithful"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kNoStreamingFallback);

  // Alpha is shared by two candidates, so the gate passes. asr_1's longer text wins over asr_2,
  // which has the same Alpha, and over the preferred asr_3, which has Beta.
  auto streamed = choose_dictation_text(
      {{"asr_1", "我用Alpha写了很久很久"}, {"asr_2", "我用Alpha写"}, {"asr_3", "我用Beta写"}}, mode("polished"));
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(*streamed, "我用Alpha写了很久很久");
}

TEST(ChooseDictationText, HotwordsApplyBeforeAndAfterTheChoice) {
  GuardContext ctx = testing::with_hotword("Claude Code", {"cloud code"});
  ctx.mode = "enhanced";
  ctx.preferred_engine = "asr_3";
  // The spaces around the text are trimmed and the alias "cloud code" becomes the term "Claude
  // Code".
  auto r = choose_dictation_text({{"asr_3", " 我用cloud code写 "}}, ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "我用Claude Code写");
  ctx.mode = "stream_faithful";
  auto s = choose_dictation_text({{"asr_1", "我用cloud code写"}, {"asr_3", "我用cloud code写"}}, ctx);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(*s, "我用Claude Code写");
}

// Recognisers that agree on a kana run: a normal dictation whose fallback must not stop at an order error.
TEST(ChooseDictationText, AgreedForeignScriptRunStillFallsBack) {
  auto r = choose_dictation_text({{"asr_1", "他说ありがとう就走了"}, {"asr_3", "他说ありがとう就走"}},
                                 mode("stream_faithful"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "他说ありがとう就走");  // the favoured stream engine ranks first
}

// With the default context the shorter favoured asr_3 ranks first. Changing the source tag or
// removing the stream engine puts the longer asr_1 first.
TEST(RankStreamingCandidates, KeyFieldsInOrder) {
  std::vector<AsrCandidate> cands = {{"asr_1", "我们今天一起去开会吧"}, {"asr_3", "我们去开会"}};
  StreamSpans none;
  EXPECT_EQ(engines(rank_streaming_candidates(mode("stream_faithful"), cands, none)),
            (std::vector<std::string>{"asr_3", "asr_1"}));
  GuardContext other = mode("stream_faithful");
  other.source_tag = "cloud";
  EXPECT_EQ(engines(rank_streaming_candidates(other, cands, none)), (std::vector<std::string>{"asr_1", "asr_3"}));
  GuardContext unfavoured = mode("stream_faithful");
  unfavoured.stream_engine.reset();
  EXPECT_EQ(engines(rank_streaming_candidates(unfavoured, cands, none)), (std::vector<std::string>{"asr_1", "asr_3"}));

  // Coverage outranks the favoured engine; a Latin failure outranks everything.
  std::vector<AsrCandidate> mixed = {
      {"asr_3", "我们去开会"}, {"asr_2", "我们用Alpha开会"}, {"asr_1", "我们用Omega开会"}};
  // Only "alpha" is expected as an agreed Latin key here; the other two maps are empty.
  StreamSpans spans{{{"alpha", 1}}, {}, {}};
  // asr_2 covers alpha and ranks first, the favoured asr_3 comes next, and asr_1 with the unagreed
  // Omega comes last.
  EXPECT_EQ(engines(rank_streaming_candidates(mode("stream_faithful"), mixed, spans)),
            (std::vector<std::string>{"asr_2", "asr_3", "asr_1"}));
}

TEST(StreamingRankKey, CoverageIsCappedBySourceCounts) {
  StreamSpans spans{{{"alpha", 1}}, {{"user_id", 1}}, {{"https://a.com", 1}}};
  std::vector<CandidateSet> sets{texts({"看 https://a.com 的user_id和Alpha"})};
  AsrCandidate twice{"asr_1", "看 https://a.com 和 https://a.com 的user_id和user_id，Alpha和Alpha"};
  // Each protected item appears twice in this text, but every source count is 1, so coverage stops
  // at 3.
  auto key = streaming_rank_key(mode("stream_faithful"), sets, spans, twice);
  EXPECT_EQ(key.protected_coverage, 3u);
  // asr_1 is not the preferred engine asr_3, so not_preferred is set.
  EXPECT_TRUE(key.not_preferred);
  AsrCandidate none{"asr_3", "看"};
  auto bare = streaming_rank_key(mode("stream_faithful"), sets, spans, none);
  EXPECT_EQ(bare.protected_coverage, 0u);
  EXPECT_FALSE(bare.not_preferred);
  // The text "看" is a single character, so char_count is 1.
  EXPECT_EQ(bare.char_count, 1u);
}

}  // namespace
}  // namespace corvane::guards
