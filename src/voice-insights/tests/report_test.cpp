/*
 * Tests the dialogue-insight pipeline from turns to report. parse_insight_perspective reads
 * setting texts. analyze_dialogue_turns builds prosody, deviations, affects, an annotated
 * transcript and a baselines JSON. detect_rule_signals picks at most one signal per turn.
 * build_insight_report merges a model reply with rule signals, an emotion curve and template
 * summaries. Rule tests feed hand-made TurnAnalysis records through one_turn so each threshold can
 * be set exactly, while report tests run the real analysis without audio, so every acoustic field
 * takes its default.
 */
#include "corvane/insights/report.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "corvane/common/time.h"

namespace corvane::insights {
namespace {

// Speaker id and display name are separate: transcript lines and signals show the name, while
// baselines are keyed by the id.
InsightTurn turn(std::string speaker, std::string name, std::string text, uint64_t index, float start, float end) {
  return InsightTurn{std::move(speaker), std::move(name), std::move(text), index, start, end};
}

TEST(Perspective, ParsedFromSettingAndRequestTexts) {
  struct Case {
    const char* text;
    InsightPerspective want;
  } cases[] = {
      {" Meeting ", InsightPerspective::General},      {"general", InsightPerspective::General},
      {"Couple", InsightPerspective::Relationship},    {"\u3000EMOTION\n", InsightPerspective::Relationship},
      {"personal", InsightPerspective::Relationship},  {"relationship", InsightPerspective::Relationship},
      {"商务", InsightPerspective::Business},          {"", InsightPerspective::Business},
      {"relation ship", InsightPerspective::Business},
  };
  // Text is trimmed, including an ideographic space and a newline, and compared
  // case-insensitively. Meeting and general give General; couple, emotion, personal and
  // relationship give Relationship. Anything else, including the empty string and inner spaces,
  // falls back to Business.
  for (const auto& c : cases) EXPECT_EQ(parse_insight_perspective(c.text), c.want) << c.text;
  EXPECT_STREQ(perspective_name(InsightPerspective::Relationship), "relationship");
  EXPECT_STREQ(perspective_label_zh(InsightPerspective::General), "通用会议氛围复盘");
  EXPECT_STREQ(perspective_label_zh(InsightPerspective::Relationship), "亲密关系与情感温度");
}

TEST(Analysis, TranscriptAndBaselinesForTheWorker) {
  std::vector<InsightTurn> turns = {
      turn("me", "我方 \"A\\B\"\n\x1f", "我们下周五上线。", 0, 0, 2),
      // Starts at 12.25 s: one decimal with ties to even shows 12.2.
      turn("remote_1", "对方", "这个我回头再看看", 3, 12.25f, 14),
  };
  // The model path given does not exist, yet analysis still completes and yields the labels
  // asserted below.
  TurnAnalysis a = analyze_dialogue_turns(turns, {}, std::filesystem::path("/nonexistent/emotion.onnx"));
  // Each line holds #index, the start in seconds to one decimal, and the speaker name exactly as
  // given, with its quote, backslash, newline and control byte unescaped. Then come the emotion
  // label and, after a bar, the evidence and cue texts joined by " / ".
  EXPECT_EQ(a.annotated_transcript,
            "#0 [0.0s] 我方 \"A\\B\"\n\x1f (平静稳健): 我们下周五上线。\n"
            "#3 [12.2s] 对方 (犹豫 / 焦虑 | 模糊限定措辞 1 处 / 长时间欲言又止): 这个我回头再看看");
  EXPECT_EQ(a.speaker_baselines_json,
            R"([{"speaker_id":"me","speaker_name":"我方 \"A\\B\"\n\u001f","turn_count":1,"median_latency_ms":600.0,)"
            R"("median_speech_rate_cps":3.5,"median_pause_ratio":0.0,"median_rms_db":-30.0,"median_f0_hz":0.0,)"
            R"("median_jitter":0.05},{"speaker_id":"remote_1","speaker_name":"对方","turn_count":1,)"
            R"("median_latency_ms":10250.0,"median_speech_rate_cps":4.57,"median_pause_ratio":0.0,)"
            R"("median_rms_db":-30.0,"median_f0_hz":0.0,"median_jitter":0.05}])");
  ASSERT_EQ(a.prosody.size(), 2u);
  EXPECT_EQ(a.prosody[1].latency_ms, 10250u);
  // This turn's transcript line lists both a hedge and the long-latency cue.
  EXPECT_EQ(a.affects[1].emotion, EmotionCategory::AnxiousHesitant);

  // With no turns, the baselines JSON is an empty array and the transcript an empty string.
  EXPECT_EQ(analyze_dialogue_turns({}, {}).speaker_baselines_json, "[]");
  EXPECT_EQ(analyze_dialogue_turns({}, {}).annotated_transcript, "");
}

// Latency is the gap from the previous turn's end to this turn's start, in whole milliseconds, and
// is set only when the speaker id changes. A negative gap clamps to zero.
TEST(Analysis, LatencyOnlyAfterAChangeOfSpeakerAndAudioByPosition) {
  std::vector<float> tone(16000);
  for (std::size_t j = 0; j < tone.size(); ++j)
    tone[j] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * static_cast<double>(j) / 80.0));
  std::vector<InsightTurn> turns = {
      turn("me", "我方", "a", 0, 0, 0),
      turn("spk_1", "说话人 A", "b", 1, 0.0025f, 1),  // 2.5 ms: halves go away from zero
      turn("spk_1", "说话人 A", "c", 2, 3, 4),        // same speaker: no latency
      turn("me", "我方", "d", 3, 3.5f, 5),            // overlaps the previous turn: 0
      turn("spk_1", "说话人 A", "e", 4, 6.5f, 7),
  };
  // Audio pairs with turns by position. Turn 0 gets an empty span, turn 1 gets the tone, and later
  // turns, past the end of the list, get nothing.
  std::vector<std::span<const float>> audio = {std::span<const float>(), tone};  // turns 2-4 have none
  TurnAnalysis a = analyze_dialogue_turns(turns, audio);
  ASSERT_EQ(a.prosody.size(), 5u);
  EXPECT_EQ(a.prosody[0].latency_ms, std::nullopt);
  // 0.0025 s is 2.5 ms, and the half rounds away from zero to 3.
  EXPECT_EQ(a.prosody[1].latency_ms, 3u);
  EXPECT_EQ(a.prosody[2].latency_ms, std::nullopt);
  // The turn starts at 3.5 s while the previous one ends at 4 s, so the negative gap becomes 0.
  EXPECT_EQ(a.prosody[3].latency_ms, 0u);
  // 6.5 - 5 = 1.5 s, measured after a change of speaker.
  EXPECT_EQ(a.prosody[4].latency_ms, 1500u);
  // A period of 80 samples at 16 kHz is 200 Hz.
  EXPECT_FLOAT_EQ(a.prosody[1].f0_hz, 200.0f);
  // An empty span and a missing one both leave the level at its -30 dB default.
  EXPECT_EQ(a.prosody[0].rms_db, -30.0f);
  EXPECT_EQ(a.prosody[2].rms_db, -30.0f);
  // There is one deviation and one affect per turn, whether or not audio was given.
  EXPECT_EQ(a.deviations.size(), 5u);
  EXPECT_EQ(a.affects.size(), 5u);
}

// Without a change of speaker no turn gets a latency, so the baseline latency falls back to 600
// ms.
TEST(Analysis, OneSpeakerStillGetsEvidenceFromItsOwnAudio) {
  auto tone = [](float amplitude) {
    std::vector<float> v(16000);
    for (std::size_t j = 0; j < v.size(); ++j)
      v[j] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * static_cast<double>(j) / 80.0));
    return v;
  };
  // The quiet tone has a tenth of the loud tone's amplitude, which is 20·log10(0.1) = -20 dB. The
  // median of the three levels is the loud one, so only turn 2 deviates.
  std::vector<float> loud = tone(0.3f), quiet = tone(0.03f);
  std::vector<InsightTurn> turns = {turn("me", "我方", "好吧", 0, 0, 1), turn("me", "我方", "好吧", 1, 5, 6),
                                    turn("me", "我方", "好吧", 2, 10, 11)};
  std::vector<std::span<const float>> audio = {loud, loud, quiet};
  TurnAnalysis a = analyze_dialogue_turns(turns, audio);
  for (const TurnProsody& p : a.prosody) EXPECT_EQ(p.latency_ms, std::nullopt);
  EXPECT_EQ(a.baselines.at(0).median_latency_ms, 600.0f);
  EXPECT_EQ(a.annotated_transcript,
            "#0 [0.0s] 我方 (平静稳健): 好吧\n"
            "#1 [5.0s] 我方 (平静稳健): 好吧\n"
            "#2 [10.0s] 我方 (疲惫 / 低落 | 声音能量低落 (-20.0 dB)): 好吧");
}

// ---- rule signals over hand-made measurements ----

struct RuleTurn {
  // Defaults describe a calm, confident short reply with no latency. Each case sets only the
  // fields its rule reads.
  const char* text = "好的";
  std::optional<uint32_t> latency_ms = std::nullopt;
  float latency_ratio = 1;
  uint64_t fillers = 0, hedges = 0;
  float pause_delta = 0;
  EmotionCategory emotion = EmotionCategory::Calm;
  float confidence = 0.96f;
  // Cue kinds are copied to the affect both as kinds and as their texts.
  std::vector<uint8_t> cues = {};
};

// One turn (index 4, at 9.5 s) and its analysis.
std::pair<std::vector<InsightTurn>, TurnAnalysis> one_turn(const RuleTurn& r) {
  // Turn index 4 at 9.5 s from remote_1 lets the test check that a signal copies index, time, name
  // and quote from the turn.
  std::vector<InsightTurn> turns = {turn("remote_1", "对方", r.text, 4, 9.5f, 11)};
  TurnAnalysis a;
  // Only the fields the rules read are set; every other field keeps its default.
  TurnProsody p;
  p.turn_index = 4;
  p.latency_ms = r.latency_ms;
  p.filler_count = r.fillers;
  p.hedge_count = r.hedges;
  a.prosody.push_back(p);
  TurnDeviation d;
  d.turn_index = 4;
  d.latency_ratio = r.latency_ratio;
  d.pause_delta = r.pause_delta;
  // A fixed evidence line lets the test check that a signal's acoustic evidence is the deviation's
  // evidence followed by the cue texts.
  d.evidence = {"证据"};
  a.deviations.push_back(d);
  TurnAffect f;
  f.emotion = r.emotion;
  f.emotion_label_zh = std::string(emotion_label_zh(r.emotion));
  f.confidence = r.confidence;
  f.cue_kinds = r.cues;
  for (uint8_t c : r.cues) f.cues.emplace_back(cue_text(c));
  a.affects.push_back(f);
  return {turns, a};
}

// Agreement words with a slow latency, an anxious voice or a sigh cue give affect_mismatch. Two
// hedges give hedging outside Relationship; there, a long-latency cue gives hesitation instead.
// One hedge counts only with two fillers and a 0.14 rise in pauses. 1600 ms at ratio 1.9 and 2200
// ms at 1.4 both count, but 1599 ms does not, even at ratio 5. Sad at confidence 0.62 is high and
// at 0.59 medium.
TEST(RuleSignals, OnePerTurnFirstThatApplies) {
  using P = InsightPerspective;
  using E = EmotionCategory;
  struct Case {
    const char* name;
    RuleTurn t;
    P perspective;
    const char* category;  // "" for no signal
    const char* confidence;
    const char* label;
  } cases[] = {
      {"agreement with a long latency",
       {.text = "可以，没问题", .latency_ms = 2500, .latency_ratio = 2.0f},
       P::Business,
       "affect_mismatch",
       "high",
       "语气与表态存在反差"},
      {"agreement on a calm fluent turn", {.text = "可以，没问题", .latency_ms = 400}, P::Business, "", "", ""},
      {"agreement from an anxious voice",
       {.text = "没事", .emotion = E::AnxiousHesitant, .confidence = 0.5f},
       P::Relationship,
       "affect_mismatch",
       "high",
       "语气与表态存在反差"},
      {"agreement while distressed",
       {.text = "可以", .cues = {kCueSigh}},
       P::General,
       "affect_mismatch",
       "high",
       "语气与表态存在反差"},
      {"two hedges, business", {.hedges = 2}, P::Business, "hedging", "medium", "口径模糊 / 保留空间"},
      {"two hedges, relationship", {.hedges = 2}, P::Relationship, "", "", ""},
      {"two hedges, relationship, hesitant",
       {.hedges = 2, .cues = {kCueLongLatency}},
       P::Relationship,
       "hesitation",
       "medium",
       "欲言又止 / 犹豫停顿"},
      {"one hedge while hesitant",
       {.fillers = 2, .hedges = 1, .pause_delta = 0.14f},
       P::General,
       "hedging",
       "high",
       "口径模糊 / 保留空间"},
      {"one hedge, fluent", {.hedges = 1}, P::General, "", "", ""},
      {"latency 1600 at ratio 1.9",
       {.latency_ms = 1600, .latency_ratio = 1.9f},
       P::Business,
       "hesitation",
       "medium",
       "回应潜伏期显著拉长"},
      {"latency 1599", {.latency_ms = 1599, .latency_ratio = 5}, P::Business, "", "", ""},
      {"latency 2200 at ratio 1.4",
       {.latency_ms = 2200, .latency_ratio = 1.4f},
       P::General,
       "hesitation",
       "medium",
       "回应潜伏期显著拉长"},
      {"sad, confident",
       {.emotion = E::SadHurt, .confidence = 0.62f},
       P::Business,
       "emotional_shift",
       "high",
       "难受 / 委屈"},
      {"sad, unsure",
       {.emotion = E::SadHurt, .confidence = 0.59f},
       P::Business,
       "emotional_shift",
       "medium",
       "难受 / 委屈"},
      {"fatigued", {.emotion = E::FatiguedLow, .confidence = 0.6f}, P::Relationship, "fatigue", "high", "疲惫 / 低落"},
      {"crying cue on a calm turn", {.cues = {kCueCrying}}, P::Business, "emotional_shift", "high", "平静稳健"},
      {"happy", {.emotion = E::ExcitedHappy}, P::Business, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [turns, a] = one_turn(c.t);
    std::vector<InsightSignal> s = detect_rule_signals(turns, a, c.perspective);
    // An empty category means the case expects no signal at all.
    if (!*c.category) {
      EXPECT_TRUE(s.empty());
      continue;
    }
    // Each turn yields at most one signal, from the first rule that applies.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].category, c.category);
    EXPECT_EQ(s[0].confidence, c.confidence);
    EXPECT_EQ(s[0].category_label_zh, c.label);
    EXPECT_EQ(s[0].turn_index, 4u);
    EXPECT_EQ(s[0].timestamp_s, 9.5f);
    EXPECT_EQ(s[0].speaker_name, "对方");
    // The quote is the turn's text verbatim.
    EXPECT_EQ(s[0].quote, c.t.text);
    std::vector<std::string> evidence = {"证据"};
    for (uint8_t k : c.t.cues) evidence.emplace_back(cue_text(k));
    EXPECT_EQ(s[0].acoustic_evidence, evidence);
  }
}

// Summaries and suggested actions are fixed texts chosen by category and perspective. The latency
// hesitation keeps one summary across perspectives and changes only its action.
TEST(RuleSignals, TextsByPerspective) {
  struct Case {
    RuleTurn t;
    InsightPerspective p;
    const char* summary;
    const char* action;
  } cases[] = {
      {{.text = "可以", .latency_ms = 2500, .latency_ratio = 2},
       InsightPerspective::Business,
       "字面表示认可或没问题，但声学基线呈现明显犹豫/延迟或情绪紧绷，可能仍有未说出口的顾虑或前提条件。",
       "建议温和核实：「听起来您这边可能还有些实际顾虑，咱们可以把边界条件先摊开对齐一下。」"},
      {{.text = "可以", .latency_ms = 2500, .latency_ratio = 2},
       InsightPerspective::Relationship,
       "嘴上说“没事/可以”，但声音能量低落或出现停顿/微颤，内心可能正感到委屈或疲惫。",
       "建议轻声安抚：「听你声音有点累/不太开心，是不是刚才有件事让你不舒服了？我听你说。」"},
      {{.text = "可以", .latency_ms = 2500, .latency_ratio = 2},
       InsightPerspective::General,
       "口头赞同但声学特征显示保留态度，建议进一步确认真实想法。",
       "建议追加确认：「关于这一点，大家还有什么潜在风险或需要补充的前提吗？」"},
      {{.hedges = 2},
       InsightPerspective::General,
       "密集出现限定性或非确定措辞，且伴随停顿/延迟偏移，核心承诺尚未落定。",
       "建议聚焦落地细节：「为了便于排期，咱们能把具体时间节点和责任人书面明确一下吗？」"},
      {{.latency_ms = 3000, .latency_ratio = 3},
       InsightPerspective::Relationship,
       "相对该说话人本场个人常态，本轮回应前出现较长思考停顿或卡顿，可能正在权衡措辞或回避细节。",
       "建议给对方留出安全表达空间：「不用着急，想到什么都可以直接告诉我。」"},
      {{.latency_ms = 3000, .latency_ratio = 3},
       InsightPerspective::Business,
       "相对该说话人本场个人常态，本轮回应前出现较长思考停顿或卡顿，可能正在权衡措辞或回避细节。",
       "建议拆细追问具体事实或数据，避免停留在笼统表态。"},
      {{.emotion = EmotionCategory::SadHurt, .confidence = 0.62f},
       InsightPerspective::Business,
       "检测到说话人呈现「难受 / 委屈」声学倾向，建议关注对方当下的精力与情绪状态。",
       "可适当放慢沟通节奏，或安排简短休整后再确认关键决策。"},
      {{.emotion = EmotionCategory::FatiguedLow, .confidence = 0.5f},
       InsightPerspective::Relationship,
       "检测到说话人呈现「疲惫 / 低落」声学倾向，建议关注对方当下的精力与情绪状态。",
       "建议表达共情与关心，暂缓争论具体对错，先接住对方情绪。"},
  };
  for (const auto& c : cases) {
    auto [turns, a] = one_turn(c.t);
    std::vector<InsightSignal> s = detect_rule_signals(turns, a, c.p);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].summary, c.summary);
    EXPECT_EQ(s[0].suggested_action, c.action);
  }
}

// ---- assembly ----

// Turns 0..8 of two speakers; turns 2 and 7 carry two hedges each (a rule signal, business).
std::vector<InsightTurn> nine_turns() {
  std::vector<InsightTurn> turns;
  for (uint64_t k = 0; k < 9; ++k) {
    const bool me = k % 2 == 0;
    const char* text = (k == 2 || k == 7) ? "原则上可以，不过回头再看" : "我们继续下一项";
    turns.push_back(turn(me ? "me" : "remote_1", me ? "我方" : "对方", text, k, static_cast<float>(k) * 5,
                         static_cast<float>(k) * 5 + 4.5f));
  }
  return turns;
}

// Leading text before the JSON is skipped and strings are trimmed. Index 99, past the turns, is
// dropped. An item without turn_index lands on turn 0, and its blank category and label become
// evasion and 沟通关键信号. Reply items replace their turn's rule signal, so turn 7's hedging goes while
// turn 2's stays.
TEST(Report, ReplySignalsFirstThenRulesForOtherTurns) {
  std::vector<InsightTurn> turns = nine_turns();
  TurnAnalysis a = analyze_dialogue_turns(turns, {});
  ASSERT_EQ(detect_rule_signals(turns, a, InsightPerspective::Business).size(), 2u);
  const std::string reply = R"(结果：{"executive_summary":"  有分歧  ","signals":[)"
                            R"({"turn_index":7,"category":" commitment ","confidence":" HIGH ","summary":" 甲 "},)"
                            R"({"turn_index":99,"category":"lost"},)"
                            R"({"category":"","category_label_zh":"  ","confidence":"中"},)"
                            R"({"turn_index":7,"category":"second","confidence":"低","suggested_action":" 乙 "}]})";
  InsightReport r = build_insight_report(turns, a, InsightPerspective::Business, reply);
  EXPECT_EQ(r.executive_summary, "有分歧");
  ASSERT_EQ(r.signals.size(), 4u);
  // Sorted by turn; the two reply items of turn 7 keep their order; turn 7's rule signal is dropped.
  EXPECT_EQ(r.signals[0].turn_index, 0u);
  EXPECT_EQ(r.signals[0].category, "evasion");
  EXPECT_EQ(r.signals[0].category_label_zh, "沟通关键信号");
  EXPECT_EQ(r.signals[0].confidence, "medium");
  EXPECT_EQ(r.signals[1].turn_index, 2u);
  EXPECT_EQ(r.signals[1].category, "hedging");
  EXPECT_EQ(r.signals[2].category, "commitment");
  EXPECT_EQ(r.signals[2].confidence, "high");
  EXPECT_EQ(r.signals[2].summary, "甲");
  // A field missing from a reply item stays empty rather than taking the rule text.
  EXPECT_EQ(r.signals[2].suggested_action, "");
  // Quote, time and speaker come from turn 7 itself, starting at 7 × 5 = 35 s.
  EXPECT_EQ(r.signals[2].quote, turns[7].text);
  EXPECT_EQ(r.signals[2].timestamp_s, 35.0f);
  EXPECT_EQ(r.signals[2].speaker_name, "对方");
  EXPECT_EQ(r.signals[2].acoustic_evidence, a.deviations[7].evidence);  // evidence, then (no) cues
  EXPECT_EQ(r.signals[3].category, "second");
  EXPECT_EQ(r.signals[3].confidence, "low");
  EXPECT_EQ(r.signals[3].suggested_action, "乙");

  // The curve has one point per analysed turn, carrying the emotion id, the speaker id and the
  // start time.
  ASSERT_EQ(r.emotion_curve.size(), 9u);
  EXPECT_EQ(r.emotion_curve[7].emotion, std::string(emotion_id(a.affects[7].emotion)));
  EXPECT_EQ(r.emotion_curve[7].speaker_id, "remote_1");
  EXPECT_EQ(r.emotion_curve[7].timestamp_s, 35.0f);
  EXPECT_EQ(r.baselines.size(), 2u);
  EXPECT_EQ(r.perspective, InsightPerspective::Business);
  EXPECT_EQ(r.perspective_label_zh, "商务沟通与谈判洞察");
  EXPECT_EQ(r.disclaimer,
            "以上情绪与沟通信号基于本机声学个人基线与语篇特征客观生成，仅作沟通辅助参考，不构成对任何个人真实意图或事实"
            "的判定。");
}

TEST(Report, ConfidenceWords) {
  std::vector<InsightTurn> turns = {turn("me", "我方", "好", 0, 0, 1)};
  TurnAnalysis a = analyze_dialogue_turns(turns, {});
  struct Case {
    const char* given;
    const char* want;
  } cases[] = {{" HIGH ", "high"}, {"高", "high"}, {"Low", "low"},     {"低", "low"},
               {"中", "medium"},   {"", "medium"}, {"极高", "medium"}, {"ＨＩＧＨ", "medium"}};
  for (const auto& c : cases) {
    std::string reply = std::string(R"({"signals":[{"turn_index":0,"confidence":")") + c.given + "\"}]}";
    InsightReport r = build_insight_report(turns, a, InsightPerspective::General, reply);
    ASSERT_EQ(r.signals.size(), 1u);
    EXPECT_EQ(r.signals[0].confidence, c.want) << c.given;
  }
}

TEST(Report, TemplateSummariesAndTime) {
  std::vector<InsightTurn> five;
  for (uint64_t k = 0; k < 5; ++k) five.push_back(turn("me", "我方", "我们继续", k, static_cast<float>(k), k + 0.9f));
  TurnAnalysis a = analyze_dialogue_turns(five, {});
  const auto before = utc_now().seconds;
  // With no reply and no signals, the summary is a template holding the turn count and the
  // perspective label.
  InsightReport r = build_insight_report(five, a, InsightPerspective::Business, std::nullopt);
  const auto after = utc_now().seconds;
  EXPECT_EQ(
      r.executive_summary,
      "本场共分析 5 段发言（商务沟通与谈判洞察），各说话人声学韵律与表态总体平稳，未发现显著回避或剧烈情绪偏移。");
  EXPECT_TRUE(r.signals.empty());
  // The generated time is RFC 3339 with a +00:00 offset, and it must fall between the clock
  // readings taken around the call.
  EXPECT_TRUE(r.generated_at_utc.ends_with("+00:00")) << r.generated_at_utc;
  auto when = parse_rfc3339(r.generated_at_utc);
  ASSERT_TRUE(when.ok());
  // The time the report was made, to its second.
  EXPECT_GE(when->seconds, before);
  EXPECT_LE(when->seconds, after);

  std::vector<InsightTurn> turns = nine_turns();
  TurnAnalysis b = analyze_dialogue_turns(turns, {});
  // A reply without a summary falls back to a template that counts the signals, here the hedging
  // rules of turns 2 and 7.
  EXPECT_EQ(build_insight_report(turns, b, InsightPerspective::General, "{}").executive_summary,
            "本场共分析 9 段发言，捕捉到 2 处值得关注的沟通与情绪信号，请点击下方卡片定位原句并查看建议。");

  // With no turns, a fixed summary replaces any reply summary, and reply signals are dropped, even
  // one for turn 0.
  InsightReport empty = build_insight_report({}, analyze_dialogue_turns({}, {}), InsightPerspective::Relationship,
                                             R"({"signals":[{"turn_index":0}]})");
  // Nothing to analyse is said as such, whatever a model made of the empty transcript.
  EXPECT_EQ(empty.executive_summary, "本场没有识别到发言，没有可分析的内容。");
  EXPECT_EQ(build_insight_report({}, analyze_dialogue_turns({}, {}), InsightPerspective::General,
                                 R"({"executive_summary":"双方沟通顺畅，气氛融洽。","signals":[]})")
                .executive_summary,
            "本场没有识别到发言，没有可分析的内容。");
  EXPECT_TRUE(empty.signals.empty());
  EXPECT_TRUE(empty.emotion_curve.empty());
  EXPECT_TRUE(empty.baselines.empty());
}

TEST(Report, AnalysisShorterThanTheTurnsIsNotReadPastItsEnd) {
  std::vector<InsightTurn> turns = nine_turns();
  // The analysis covers only turns 0 to 2, and the report reads per-turn records only within it.
  // So the curve has three points, turn 8's reply item is dropped and turn 2's rule signal
  // remains.
  TurnAnalysis a = analyze_dialogue_turns(std::span(turns).first(3), {});
  InsightReport r = build_insight_report(turns, a, InsightPerspective::Business, R"({"signals":[{"turn_index":8}]})");
  EXPECT_EQ(r.emotion_curve.size(), 3u);
  ASSERT_EQ(r.signals.size(), 1u);  // turn 2's rule signal; turn 8 was not analysed
  EXPECT_EQ(r.signals[0].turn_index, 2u);
}

TEST(ReplyPayload, DepthLimitAndPositionalForms) {
  // nested(d) opens d - 1 arrays inside the object, so the deepest level is d.
  auto nested = [](int depth) {  // the object itself is level 1
    return "{\"x\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + ",\"executive_summary\":\"deep\"}";
  };
  auto ok128 = parse_llm_insights_payload(nested(128));
  ASSERT_TRUE(ok128.ok()) << ok128.error().message;
  EXPECT_EQ(ok128->executive_summary, "deep");
  // 128 levels parse, while 129 are rejected.
  EXPECT_FALSE(parse_llm_insights_payload(nested(129)).ok());

  // The positional form is [summary, signals]. A signal array holds turn_index, category, label,
  // confidence, summary and action in that order and may stop early, and objects may be mixed in
  // with the arrays.
  auto positional = parse_llm_insights_payload(R"(["总结",[[2,"x","标签","low","s","a"],[5],{"turn_index":6}]])");
  ASSERT_TRUE(positional.ok()) << positional.error().message;
  EXPECT_EQ(positional->executive_summary, "总结");
  ASSERT_EQ(positional->signals.size(), 3u);
  EXPECT_EQ(positional->signals[0].turn_index, 2u);
  EXPECT_EQ(positional->signals[0].category_label_zh, "标签");
  EXPECT_EQ(positional->signals[0].suggested_action, "a");
  EXPECT_EQ(positional->signals[1].turn_index, 5u);
  EXPECT_EQ(positional->signals[1].category, "");
  EXPECT_EQ(positional->signals[2].turn_index, 6u);

  // These are rejected: a third top-level element, a top array holding only a list, a seventh
  // signal field, a turn index of 2^64, a bare string and a number in place of a signal.
  for (const char* bad : {R"(["s",[],1])", R"([[ "s" ]])", R"({"signals":[[1,"a","b","c","d","e","f"]]})",
                          R"({"signals":[{"turn_index":18446744073709551616}]})", R"("text")", R"({"signals":[7]})"})
    EXPECT_FALSE(parse_llm_insights_payload(bad).ok()) << bad;
  // 2^64 - 1 still fits in uint64_t, so it is kept.
  auto max = parse_llm_insights_payload(R"({"signals":[{"turn_index":18446744073709551615}]})");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->signals[0].turn_index, UINT64_MAX);
}

}  // namespace
}  // namespace corvane::insights
