// The insight report of one dialogue, in two steps around one worker request:
// `analyze_dialogue_turns` measures the turns and writes the worker's two inputs, then
// `build_insight_report` reads the worker's answer (if any), adds rule signals and assembles
// the report. Nothing here fails or throws: a missing or bad answer gives a rules-only report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/result.h"
#include "corvane/insights/affect.h"
#include "corvane/insights/prosody.h"

namespace corvane::insights {

enum class InsightPerspective { Business, Relationship, General };

// "business", "relationship" or "general": the worker request's field and the report's JSON.
const char* perspective_name(InsightPerspective p);
// "商务沟通与谈判洞察", "亲密关系与情感温度" or "通用会议氛围复盘".
const char* perspective_label_zh(InsightPerspective p);
// Trimmed, ASCII lower-cased: couple/emotion/personal/relationship, general/meeting, else business.
InsightPerspective parse_insight_perspective(std::string_view text);

// Everything measured about the turns; lists hold one entry per turn except `baselines`.
struct TurnAnalysis {
  std::vector<TurnProsody> prosody;
  std::vector<SpeakerBaseline> baselines;  // sorted by speaker id
  std::vector<TurnDeviation> deviations;
  std::vector<TurnAffect> affects;
  std::string annotated_transcript;    // one "#i [t.ts] name (cues): text" line per turn, for the worker
  std::string speaker_baselines_json;  // compact JSON array of the baselines, for the worker
};

// One point of the emotion curve per turn.
struct EmotionPoint {
  uint64_t turn_index = 0;
  float timestamp_s = 0;
  std::string speaker_id;
  std::string speaker_name;
  std::string emotion;  // the category's id (`emotion_id`)
  std::string emotion_label_zh;
  float valence = 0;
  float arousal = 0;
  std::vector<std::string> events;  // the affect's cues
};

// A communication signal tied to one turn, from the worker's answer or from the rules.
struct InsightSignal {
  uint64_t turn_index = 0;
  float timestamp_s = 0;
  std::string speaker_name;
  std::string category;  // affect_mismatch, hedging, hesitation, emotional_shift, fatigue or the worker's own
  std::string category_label_zh;
  std::string confidence;  // "high", "medium" or "low"
  std::string quote;       // the turn's text
  std::string summary;
  std::vector<std::string> acoustic_evidence;  // the turn's evidence, then its cues
  std::string suggested_action;
};

struct InsightReport {
  std::string generated_at_utc;  // RFC 3339 with "+00:00"
  InsightPerspective perspective = InsightPerspective::Business;
  std::string perspective_label_zh;
  std::string executive_summary;
  std::vector<SpeakerBaseline> baselines;
  std::vector<EmotionPoint> emotion_curve;  // one per turn
  std::vector<InsightSignal> signals;       // sorted by turn index
  std::string disclaimer;
};

// The worker's answer as read; every field may be missing.
struct LlmSignalItem {
  uint64_t turn_index = 0;
  std::string category;
  std::string category_label_zh;
  std::string confidence;
  std::string summary;
  std::string suggested_action;
};
struct LlmInsightsPayload {
  std::string executive_summary;
  std::vector<LlmSignalItem> signals;
};

// The report's fixed closing text.
extern const char* const kInsightDisclaimer;
// The summary of a dialogue without a turn, whatever the model answered.
inline constexpr char kNothingToAnalyse[] = "本场没有识别到发言，没有可分析的内容。";

// Measures every turn; `audio[k]` is the 16 kHz PCM of turn k (missing or empty: text and timing
// only). The emotion model path is accepted for the callers' sake and never opened.
TurnAnalysis analyze_dialogue_turns(std::span<const InsightTurn> turns, std::span<const std::span<const float>> audio,
                                    const std::optional<std::filesystem::path>& emotion_model = std::nullopt);

// Rule signals, at most one per turn, in turn order.
std::vector<InsightSignal> detect_rule_signals(std::span<const InsightTurn> turns, const TurnAnalysis& analysis,
                                               InsightPerspective perspective);

// Strict read of the text cut out of the answer: one object (or positional array) with the
// optional "executive_summary" and "signals"; repeated fields, wrong types and nesting beyond
// 128 levels fail.
Result<LlmInsightsPayload> parse_llm_insights_payload(std::string_view text);

// `reply` is the worker's text, or nothing when there was no answer; the JSON inside is the span
// from its first "{" to its last "}".
InsightReport build_insight_report(std::span<const InsightTurn> turns, const TurnAnalysis& analysis,
                                   InsightPerspective perspective, std::optional<std::string_view> reply);

}  // namespace corvane::insights
