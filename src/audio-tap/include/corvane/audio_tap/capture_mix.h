// The capture's mixdown: the blocks of its record streams in, TapStream chunks out.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "corvane/audio_tap/mixdown.h"

namespace corvane::audio_tap {

// Each record stream's interleaved float frames go to mono without a dead channel; the streams
// of one process (`sum_sources`) are summed; the mono signal is resampled to 16 kHz bytes. A
// whole-system capture has one stream at a time, and a new one starts with fresh channel state.
class CaptureMix {
 public:
  CaptureMix(double rate, uint32_t channels, bool sum_sources);

  // Known before its first block, so the sum waits for it instead of running ahead.
  void add_source(uint32_t id);
  // Its samples not yet summed are dropped with it.
  void remove_source(uint32_t id);
  // One block of source `id` (added when unknown); the TapStream bytes now complete.
  std::vector<uint8_t> push(uint32_t id, std::span<const float> interleaved);

 private:
  LiveChannelMix& channels_of(uint32_t id);

  double rate_;
  uint32_t channels_;
  bool sum_sources_;
  std::map<uint32_t, LiveChannelMix> channel_mix_;
  StreamMix sum_;
  LinearResampler16k resampler_;
};

}  // namespace corvane::audio_tap
