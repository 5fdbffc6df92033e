// Attenuates microphone frames that mostly carry the remote side's sound from the loudspeakers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::diarization {

inline constexpr float kBleedAttenuation = 0.02f;  // the gain of a suppressed frame

// Which frames of the microphone track the gate attenuates, without a copy of the track.
struct BleedFrames {
  std::size_t frame = 0;           // samples per frame
  std::vector<bool> suppressed;    // one flag per examined frame
  uint64_t suppressed_frames = 0;  // frames attenuated
  float suppressed_ratio = 0;      // suppressed_frames / frames, rounded to 0.001 (0 without frames)

  // True when no attenuated frame meets the samples [begin, end).
  bool untouched(std::size_t begin, std::size_t end) const;
  // The gated samples [begin, begin + out.size()) of `microphone`, written to `out`.
  void gate(std::span<const float> microphone, std::size_t begin, std::span<float> out) const;
};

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
// The same decisions as frames only.
BleedFrames find_bleed_frames(std::span<const float> microphone, std::span<const float> remote, uint64_t sample_rate);

}  // namespace corvane::diarization
