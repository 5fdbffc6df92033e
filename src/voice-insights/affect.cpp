/*
 * Scores one conversational turn for six emotion categories from its transcript text, its prosody
 * and its deviation figures, then picks the strongest. Each non-calm category adds up fixed scores
 * from acoustic thresholds and keyword hits, while calm holds a constant 0.36 that another
 * category must beat. The winner's share of all scores becomes the confidence, level and rate
 * deltas give arousal, and some rules add cue codes whose texts come from kCueTexts.
 * EmotionCategory values index kCategories, so the enum order and the table order must match.
 */
#include "corvane/insights/affect.h"

#include <algorithm>
#include <span>

namespace corvane::insights {

const std::array<std::string_view, 11> HAPPY_KEYWORDS = {"太好了", "太棒了", "开心", "哈哈", "真的吗", "好激动",
                                                         "赞",     "终于",   "牛",   "喜欢", "太爽了"};
const std::array<std::string_view, 8> DEFENSIVE_KEYWORDS = {"不是我",   "跟我没关系", "我早就说过", "你别",
                                                            "行了行了", "凭什么",     "那不归我管", "已经解释过了"};
const std::array<std::string_view, 11> SAD_KEYWORDS = {"难受", "委屈", "想哭",       "算了", "没事",  "挺累的",
                                                       "好累", "失望", "心里不舒服", "崩溃", "对不起"};

namespace {

constexpr std::array<std::string_view, 2> kLaughter = {"哈哈", "嘻嘻"};
constexpr float kCalmScore = 0.36f;

struct Category {
  std::string_view id, label;
  float valence;
};

// Indexed by EmotionCategory cast to int, holding the id, Chinese label and valence of each
// category.
constexpr Category kCategories[] = {
    {"calm", "平静稳健", 0.15f},
    {"excited_happy", "开心 / 兴奋", 0.8f},
    {"anxious_hesitant", "犹豫 / 焦虑", -0.45f},
    {"defensive_tense", "紧张 / 防御", -0.6f},
    {"sad_hurt", "难受 / 委屈", -0.8f},
    {"fatigued_low", "疲惫 / 低落", -0.35f},
};

constexpr std::string_view kCueTexts[] = {"疑似哭泣 / 哽咽", "笑声 / 轻快", "叹气 / 疲惫呼气", "长时间欲言又止"};

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

std::string_view emotion_id(EmotionCategory e) { return kCategories[static_cast<int>(e)].id; }
std::string_view emotion_label_zh(EmotionCategory e) { return kCategories[static_cast<int>(e)].label; }
float emotion_valence(EmotionCategory e) { return kCategories[static_cast<int>(e)].valence; }
// Codes 0 to 3 map to these texts, and any other code gives an empty view.
std::string_view cue_text(uint8_t kind) { return kind < 4 ? kCueTexts[kind] : std::string_view(); }

TurnAffect classify_turn_affect(std::string_view text, const TurnProsody& p, const TurnDeviation& d) {
  std::vector<uint8_t> cues;

  float anxious = 0;
  // Latency is long at 2200 ms, or at 1500 ms when latency_ratio is at least 1.8; a turn without
  // latency skips this rule.
  if (p.latency_ms && (*p.latency_ms >= 2200 || (d.latency_ratio >= 1.8f && *p.latency_ms >= 1500))) {
    cues.push_back(kCueLongLatency);
    anxious = 0.45f;
  }
  if (d.pause_delta >= 0.16f || p.filler_count >= 2) anxious += 0.3f;
  if (p.hedge_count >= 1) anxious += 0.22f;

  float happy = 0;
  if (d.f0_delta_pct >= 8.0f && d.rms_db_delta >= 3.5f && d.speech_rate_delta_pct >= 8.0f) happy = 0.55f;
  if (contains_any(text, HAPPY_KEYWORDS)) {
    happy += 0.5f;
    // The laughter cue needs a happy keyword too, but since "哈哈" is both, it alone triggers the
    // score and the cue.
    if (contains_any(text, kLaughter)) cues.push_back(kCueLaughter);
  }

  float defensive = 0;
  if (d.jitter_ratio >= 1.45f && d.rms_db_delta >= 3.0f) defensive = 0.5f;
  if (contains_any(text, DEFENSIVE_KEYWORDS)) defensive += 0.55f;

  float sad = 0;
  if (d.jitter_ratio >= 1.65f && d.rms_db_delta <= -2.0f && p.zero_crossing_rate >= 0.14f) {
    cues.push_back(kCueCrying);
    sad = 0.65f;
  }
  if (contains_any(text, SAD_KEYWORDS)) {
    sad += 0.48f;
    if (p.pause_ratio >= 0.38f || d.rms_db_delta <= -3.5f) sad += 0.25f;
  }

  float fatigued = 0;
  // The stronger branch scores 0.6 and may add a sigh cue, while the fallback branch scores 0.48
  // with no cue.
  if (d.rms_db_delta <= -4.0f && (d.speech_rate_delta_pct <= -15.0f || p.pause_ratio >= 0.4f)) {
    fatigued = 0.6f;
    if (p.zero_crossing_rate >= 0.15f) cues.push_back(kCueSigh);
  } else if (d.rms_db_delta <= -5.0f || (d.rms_db_delta <= -2.5f && p.pause_ratio >= 0.4f)) {
    fatigued = 0.48f;
  }

  EmotionCategory winner = EmotionCategory::Calm;
  float best = kCalmScore;
  const std::pair<EmotionCategory, float> order[] = {{EmotionCategory::ExcitedHappy, happy},
                                                     {EmotionCategory::AnxiousHesitant, anxious},
                                                     {EmotionCategory::DefensiveTense, defensive},
                                                     {EmotionCategory::SadHurt, sad},
                                                     {EmotionCategory::FatiguedLow, fatigued}};
  for (auto [category, score] : order) {
    if (score > best) {  // strictly: a tie keeps the earlier category
      best = score;
      winner = category;
    }
  }
  // Calm's constant is part of the total, so a calm winner with no other scores gives 0.36/0.36 =
  // 1, which is clamped to 0.96.
  const float total = kCalmScore + happy + anxious + defensive + sad + fatigued;

  TurnAffect a;
  a.emotion = winner;
  a.emotion_label_zh = std::string(emotion_label_zh(winner));
  a.turn_index = p.turn_index;
  // Confidence is the winner's share of the total, clamped to 0.35–0.96; a happy keyword alone
  // gives 0.5/0.86 ≈ 0.58.
  a.confidence = round_decimals(std::clamp(best / total, 0.35f, 0.96f), 2);
  a.valence = emotion_valence(winner);
  // Arousal starts at 0.45, moves up to ±0.35 at 1/16 per dB of level and up to ±0.2 at 1/120 per
  // percent of rate; +4 dB and +12% give 0.45+0.25+0.1 = 0.8.
  const float arousal = 0.45f + std::clamp(d.rms_db_delta * 0.0625f, -0.35f, 0.35f) +
                        std::clamp(d.speech_rate_delta_pct / 120.0f, -0.2f, 0.2f);
  a.arousal = round_decimals(std::clamp(arousal, 0.05f, 0.98f), 2);
  for (uint8_t c : cues) a.cues.emplace_back(cue_text(c));
  // Cue texts and cue codes stay in the same order, one text per code.
  a.cue_kinds = std::move(cues);
  return a;
}

}  // namespace corvane::insights
