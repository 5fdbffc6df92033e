// Our own declarations of the sherpa-onnx 2.0.x C structures the detector uses, laid out as
// the 2.0.3 library reads them. Every zero field means "use the library default".
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::asr::sherpa {

inline constexpr int kSupportedMajorVersion = 2;

struct SileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

// Same field list as the Silero block; selected only by a non-empty model path.
struct TenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

struct VadModelConfig {
  SileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  TenVadModelConfig ten_vad;
};

struct SpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
};

#if defined(__x86_64__) || defined(__aarch64__)
static_assert(sizeof(SileroVadModelConfig) == 32);
static_assert(sizeof(TenVadModelConfig) == 32);
static_assert(sizeof(VadModelConfig) == 88);
static_assert(offsetof(VadModelConfig, sample_rate) == 32);
static_assert(offsetof(VadModelConfig, provider) == 40);
static_assert(offsetof(VadModelConfig, debug) == 48);
static_assert(offsetof(VadModelConfig, ten_vad) == 56);
static_assert(sizeof(SpeechSegment) == 24);
static_assert(offsetof(SpeechSegment, samples) == 8);
static_assert(offsetof(SpeechSegment, n) == 16);
#endif

using GetVersionStrFn = const char* (*)();

}  // namespace corvane::asr::sherpa
