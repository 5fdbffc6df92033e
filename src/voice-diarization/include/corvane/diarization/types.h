// Speaker records that meeting analysis hands to the archive and the voiceprint store.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::diarization {

// One stretch of one speaker; times in seconds, rounded to 0.001.
struct SpeakerSegment {
  uint64_t speaker_index = 0;
  float start_s = 0;
  float end_s = 0;
  friend bool operator==(const SpeakerSegment&, const SpeakerSegment&) = default;
};

// One speaker's mean embedding(s); speakers numbered from 0 in order of first appearance.
struct SpeakerCentroid {
  uint64_t speaker_index = 0;
  std::vector<float> primary_embedding;
  std::optional<std::vector<float>> secondary_embedding;
};

// Rounds in f32 to 0.001 (halves away from zero), as every time, ratio and score here is.
inline float round_milli(float value) { return std::round(value * 1000.0f) / 1000.0f; }

}  // namespace corvane::diarization
