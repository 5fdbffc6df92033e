// Speaker records that meeting analysis hands to the archive and the voiceprint store.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::diarization {

// One speaker's mean embedding(s); speakers numbered from 0 in order of first appearance.
struct SpeakerCentroid {
  uint64_t speaker_index = 0;
  std::vector<float> primary_embedding;
  std::optional<std::vector<float>> secondary_embedding;
};

}  // namespace corvane::diarization
