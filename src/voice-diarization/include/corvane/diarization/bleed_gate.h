// Attenuates microphone frames that mostly carry the remote side's sound from the loudspeakers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::diarization {

// The gated copy of the microphone track and how much of it was suppressed.
struct BleedGateResult {
  std::vector<float> samples;      // same length as the microphone track; suppressed frames × 0.02
  uint64_t frames = 0;             // whole frames examined
  uint64_t suppressed_frames = 0;  // frames attenuated
  float suppressed_ratio = 0;      // suppressed_frames / frames, rounded to 0.001 (0 without frames)
};

// Frames of max(160, rate/50) samples; a frame is bleed when the microphone is not 1.45× louder
// than the remote track and matches it (|ncc| ≥ 0.42) at a lag of 0 to 30 ms; two frames of
// hangover follow each detection. Never fails; the tracks are only read.
BleedGateResult apply_bleed_gate(std::span<const float> microphone, std::span<const float> remote,
                                 uint64_t sample_rate);

}  // namespace corvane::diarization
