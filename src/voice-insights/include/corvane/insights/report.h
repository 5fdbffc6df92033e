// The insight report of one dialogue: speaker baselines, the emotion curve and signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::insights {

enum class Perspective { Business, Relationship, General };

struct SpeakerBaseline {
  std::string speaker_id;
  std::string speaker_name;
  uint64_t turn_count = 0;
  float median_latency_ms = 0;
  float median_speech_rate_cps = 0;
  float median_pause_ratio = 0;
  float median_rms_db = 0;
  float median_f0_hz = 0;
  float median_jitter = 0;
};

struct EmotionPoint {
  uint64_t turn_index = 0;
  float timestamp_s = 0;
  std::string speaker_id;
  std::string speaker_name;
  std::string emotion;  // calm, excited_happy, anxious_hesitant, defensive_tense, sad_hurt, fatigued_low
  std::string emotion_label_zh;
  float valence = 0;
  float arousal = 0;
  std::vector<std::string> events;
};

struct InsightSignal {
  uint64_t turn_index = 0;
  float timestamp_s = 0;
  std::string speaker_name;
  std::string category;
  std::string category_label_zh;
  std::string confidence;
  std::string quote;
  std::string summary;
  std::vector<std::string> acoustic_evidence;
  std::string suggested_action;
};

struct InsightReport {
  std::string generated_at_utc;
  Perspective perspective = Perspective::Business;
  std::string perspective_label_zh;
  std::string executive_summary;
  std::vector<SpeakerBaseline> baselines;
  std::vector<EmotionPoint> emotion_curve;
  std::vector<InsightSignal> signals;
  std::string disclaimer;
};

// "business", "relationship" or "general".
const char* perspective_name(Perspective p);

}  // namespace corvane::insights
