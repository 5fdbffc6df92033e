/*
 * Checks classify_turn_affect, which turns a turn's text, its prosody and its deviation from the
 * speaker's habit into an emotion category, a confidence, an arousal and ordered cues. A table of
 * cases covers rule thresholds, ties and limits. A second test pins the category ids, Chinese
 * labels, valences and cue texts that transcripts and reports print.
 */
#include "corvane/insights/affect.h"

#include <gtest/gtest.h>

namespace corvane::insights {
namespace {

// Defaults describe an unremarkable turn: no latency, and ratios of 1 and deltas of 0 against the
// speaker's habit. Each case overrides only the measures it exercises.
struct Measures {
  std::optional<uint32_t> latency_ms = std::nullopt;
  float latency_ratio = 1;
  uint64_t fillers = 0, hedges = 0;
  float pause_ratio = 0.1f, zcr = 0.05f;
  float rate_pct = 0, pause_delta = 0, db_delta = 0, f0_pct = 0, jitter_ratio = 1;
};

// Splits one Measures into the prosody record and the deviation that the classifier reads. Both
// are tagged turn 9 so the result's index can be checked.
TurnAffect classify(const char* text, const Measures& m) {
  TurnProsody p;
  p.turn_index = 9;
  p.latency_ms = m.latency_ms;
  p.filler_count = m.fillers;
  p.hedge_count = m.hedges;
  p.pause_ratio = m.pause_ratio;
  p.zero_crossing_rate = m.zcr;
  TurnDeviation d;
  d.turn_index = 9;
  d.latency_ratio = m.latency_ratio;
  d.speech_rate_delta_pct = m.rate_pct;
  d.pause_delta = m.pause_delta;
  d.rms_db_delta = m.db_delta;
  d.f0_delta_pct = m.f0_pct;
  d.jitter_ratio = m.jitter_ratio;
  return classify_turn_affect(text, p, d);
}

TEST(Affect, RulesTiesAndLimits) {
  using E = EmotionCategory;
  // Thresholds show at their edges: a ratio of 3.0 at 1499 ms stays calm, while a ratio of 1.8 at
  // 1500 ms is hesitant. Laughter text without a happy word stays calm. The tie row shows that the
  // earlier category wins when two scores are equal.
  struct Case {
    const char* name;
    const char* text;
    Measures m;
    E emotion;
    float confidence, arousal;
    std::vector<uint8_t> cues;
  } cases[] = {
      {"neutral: calm, 1.0 capped", "我们看一下数据", {}, E::Calm, 0.96f, 0.45f, {}},
      {"happy words and laughter", "太好了哈哈", {}, E::ExcitedHappy, 0.58f, 0.45f, {kCueLaughter}},
      {"laughter alone is no happy word", "嘻嘻", {}, E::Calm, 0.96f, 0.45f, {}},
      {"long latency",
       "嗯。",
       {.latency_ms = 2400, .latency_ratio = 1.2f},
       E::AnxiousHesitant,
       0.56f,
       0.45f,
       {kCueLongLatency}},
      {"ratio 1.8 needs 1500 ms", "好", {.latency_ms = 1499, .latency_ratio = 3.0f}, E::Calm, 0.96f, 0.45f, {}},
      {"ratio 1.8 at 1500 ms",
       "好",
       {.latency_ms = 1500, .latency_ratio = 1.8f},
       E::AnxiousHesitant,
       0.56f,
       0.45f,
       {kCueLongLatency}},
      {"hedges and fillers", "原则上吧", {.fillers = 2, .hedges = 1}, E::AnxiousHesitant, 0.59f, 0.45f, {}},
      // Happy 0.55 by voice and defensive 0.55 by words: the earlier category keeps the tie.
      {"happy beats defensive on a tie",
       "凭什么",
       {.rate_pct = 8, .db_delta = 3.5f, .f0_pct = 8},
       E::ExcitedHappy,
       0.38f,
       0.74f,
       {}},
      {"defensive by voice", "你说", {.db_delta = 3, .jitter_ratio = 1.45f}, E::DefensiveTense, 0.58f, 0.64f, {}},
      {"crying", "", {.zcr = 0.14f, .db_delta = -2, .jitter_ratio = 1.65f}, E::SadHurt, 0.64f, 0.33f, {kCueCrying}},
      {"sad words, quiet", "我好委屈", {.db_delta = -3.5f}, E::SadHurt, 0.67f, 0.23f, {}},
      {"sigh", "", {.zcr = 0.2f, .rate_pct = -20, .db_delta = -6}, E::FatiguedLow, 0.63f, 0.05f, {kCueSigh}},  // 0.625
                                                                                                               // up
      {"low and paused", "", {.pause_ratio = 0.4f, .db_delta = -2.5f}, E::FatiguedLow, 0.57f, 0.29f, {}},
      {"all cues in order",
       "太好了哈哈",
       {.latency_ms = 3000, .pause_ratio = 0.5f, .zcr = 0.2f, .rate_pct = -20, .db_delta = -6, .jitter_ratio = 2},
       E::SadHurt,
       0.35f,
       0.05f,
       {kCueLongLatency, kCueLaughter, kCueCrying, kCueSigh}},  // 0.65 of 2.56, raised
      {"arousal ceiling", "", {.rate_pct = 100, .db_delta = 20, .jitter_ratio = 1}, E::Calm, 0.96f, 0.98f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnAffect a = classify(c.text, c.m);
    EXPECT_EQ(a.emotion, c.emotion);
    // Label and valence must be exactly the table values for the chosen category, not separately
    // computed numbers.
    EXPECT_EQ(a.emotion_label_zh, emotion_label_zh(c.emotion));
    EXPECT_EQ(a.valence, emotion_valence(c.emotion));
    EXPECT_FLOAT_EQ(a.confidence, c.confidence);
    EXPECT_FLOAT_EQ(a.arousal, c.arousal);
    // Cue kinds keep their emitted order, and each text in cues matches the kind at the same
    // index.
    EXPECT_EQ(a.cue_kinds, c.cues);
    ASSERT_EQ(a.cues.size(), c.cues.size());
    for (std::size_t i = 0; i < c.cues.size(); ++i) EXPECT_EQ(a.cues[i], cue_text(c.cues[i]));
    // The turn index is carried through from the inputs unchanged.
    EXPECT_EQ(a.turn_index, 9u);
  }
}

// Pins all six categories and four cues. The labels appear verbatim in annotated transcripts and
// signal labels, so renaming one changes report output.
TEST(Affect, CategoryTable) {
  struct Row {
    EmotionCategory e;
    const char* id;
    const char* label;
    float valence;
  } rows[] = {
      {EmotionCategory::Calm, "calm", "平静稳健", 0.15f},
      {EmotionCategory::ExcitedHappy, "excited_happy", "开心 / 兴奋", 0.8f},
      {EmotionCategory::AnxiousHesitant, "anxious_hesitant", "犹豫 / 焦虑", -0.45f},
      {EmotionCategory::DefensiveTense, "defensive_tense", "紧张 / 防御", -0.6f},
      {EmotionCategory::SadHurt, "sad_hurt", "难受 / 委屈", -0.8f},
      {EmotionCategory::FatiguedLow, "fatigued_low", "疲惫 / 低落", -0.35f},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(emotion_id(r.e), r.id);
    EXPECT_EQ(emotion_label_zh(r.e), r.label);
    EXPECT_EQ(emotion_valence(r.e), r.valence);
  }
  EXPECT_EQ(cue_text(kCueCrying), "疑似哭泣 / 哽咽");
  EXPECT_EQ(cue_text(kCueLaughter), "笑声 / 轻快");
  EXPECT_EQ(cue_text(kCueSigh), "叹气 / 疲惫呼气");
  EXPECT_EQ(cue_text(kCueLongLatency), "长时间欲言又止");
}

}  // namespace
}  // namespace corvane::insights
