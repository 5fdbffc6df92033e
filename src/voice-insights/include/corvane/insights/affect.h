// Turn affect: a fixed rule system over keywords and a turn's deviations from its speaker's
// baseline. No trained model is involved. Pure function; nothing here fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/insights/prosody.h"

namespace corvane::insights {

// The number is the tie order.
enum class EmotionCategory : uint8_t { Calm, ExcitedHappy, AnxiousHesitant, DefensiveTense, SadHurt, FatiguedLow };

// "calm", "excited_happy", "anxious_hesitant", "defensive_tense", "sad_hurt", "fatigued_low".
std::string_view emotion_id(EmotionCategory e);
// "平静稳健", "开心 / 兴奋", ...
std::string_view emotion_label_zh(EmotionCategory e);
float emotion_valence(EmotionCategory e);

// Acoustic cues a turn may show, stored by number.
enum CueKind : uint8_t { kCueCrying = 0, kCueLaughter = 1, kCueSigh = 2, kCueLongLatency = 3 };
// "疑似哭泣 / 哽咽", "笑声 / 轻快", "叹气 / 疲惫呼气", "长时间欲言又止".
std::string_view cue_text(uint8_t kind);

extern const std::array<std::string_view, 11> HAPPY_KEYWORDS;
extern const std::array<std::string_view, 8> DEFENSIVE_KEYWORDS;
extern const std::array<std::string_view, 11> SAD_KEYWORDS;

// The affect of one turn.
struct TurnAffect {
  EmotionCategory emotion = EmotionCategory::Calm;
  std::string emotion_label_zh;
  std::vector<uint8_t> cue_kinds;  // in the order noticed: 3, 1, 0, 2, each at most once
  std::vector<std::string> cues;   // their texts
  uint64_t turn_index = 0;
  float confidence = 0;  // winner's share of the total score, 0.35 to 0.96, two decimals
  float valence = 0;
  float arousal = 0;  // 0.05 to 0.98, two decimals
};

// Keywords are plain substrings of the text as transcribed.
TurnAffect classify_turn_affect(std::string_view text, const TurnProsody& prosody, const TurnDeviation& deviation);

}  // namespace corvane::insights
