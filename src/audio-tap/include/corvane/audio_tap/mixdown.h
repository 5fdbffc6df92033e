// Mono mixdown and the 16 kHz resampler that turn each captured block into TapStream samples.
// Both run on the capture path only: one pass, one allocation, no locks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::audio_tap {

// Format flag bits of a capture format (the classic audio stream description values).
inline constexpr uint32_t kFormatFlagIsFloat = 0x1;
inline constexpr uint32_t kFormatFlagIsPacked = 0x8;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 0x20;

// The fields of the capture format that the mixdown and the ready line read.
struct CaptureFormat {
  double sample_rate = 0;     // frames per second
  uint32_t format_flags = 0;  // kFormatFlag* bits
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
};

// One captured buffer: its bytes are read only up to byte_size; data may be null (no data).
struct AudioBuffer {
  const void* data = nullptr;
  uint32_t byte_size = 0;
};

// Averages the channels of one block into float samples; empty for formats it does not handle
// (integers other than 16-bit) and for buffers without data or too short for one frame.
std::vector<float> mix_to_mono(std::span<const AudioBuffer> buffers, const CaptureFormat& format);

// The mono mix of interleaved float frames that leaves out a dead channel. PipeWire's monitor of a
// sink that came back from suspended carries exact zeros on all but its first channel: averaged
// in, they halve the level. A channel that stays exactly zero for `settle_frames` frames while
// another carries sound is left out of the average until it carries sound again; with every
// channel live this is mix_to_mono's average.
class LiveChannelMix {
 public:
  LiveChannelMix(uint32_t channels, size_t settle_frames);
  std::vector<float> mix(std::span<const float> interleaved);
  uint32_t live_channels() const;

 private:
  uint32_t channels_;
  size_t settle_frames_;
  std::vector<size_t> quiet_frames_;  // per channel: frames of exact zero while another sounded
};

// Linear interpolation from the capture rate to 16,000 Hz, carrying its position across blocks;
// outputs signed 16-bit little-endian bytes clipped to [-32767, 32767].
class LinearResampler16k {
 public:
  // A rate that is not above 0 counts as 48,000.
  explicit LinearResampler16k(double input_rate);

  // The block's output samples as little-endian bytes (empty for an empty block, state unchanged).
  std::vector<uint8_t> process(std::span<const float> samples);

  double input_rate() const { return input_rate_; }
  double step() const { return step_; }
  // Input position of the next output sample relative to the start of the next block.
  double phase() const { return phase_; }

  static constexpr double kOutputRate = 16000.0;

 private:
  double input_rate_;
  double step_;
  double phase_ = 0.0;
};

}  // namespace corvane::audio_tap

namespace corvane::audio_tap {

// Sums the mono blocks of several capture streams (one process's playback streams) that arrive
// separately. A stream that falls behind by more than `max_lag` samples counts as silent for the
// missing part, so one stalled stream never holds the others back.
class StreamMix {
 public:
  explicit StreamMix(size_t max_lag) : max_lag_(max_lag) {}

  void add_source(uint32_t id);
  // The source's samples not yet mixed are dropped with it.
  void remove_source(uint32_t id);
  size_t source_count() const { return sources_.size(); }

  // Appends one block of source `id` (added when unknown); returns the samples now complete.
  std::vector<float> push(uint32_t id, std::span<const float> samples);

 private:
  struct Source {
    uint32_t id;
    std::vector<float> pending;
  };
  size_t max_lag_;
  std::vector<Source> sources_;
};

}  // namespace corvane::audio_tap
