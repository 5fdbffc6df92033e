// Silero voice-activity detector over the run-time-loaded sherpa-onnx C library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/asr/dynamic_library.h"
#include "corvane/common/result.h"

namespace corvane::asr {

namespace sherpa {
struct VoiceActivityDetector;
struct SpeechSegment;
}  // namespace sherpa

// Settings every caller passes to load_silero_vad.
struct VadSettings {
  float threshold = 0.35f;
  float min_silence_s = 0.25f;
  float min_speech_s = 0.096f;
  float max_speech_s = 28.0f;
  float buffer_s = 30.0f;
};

// One detected speech segment; `start` counts samples fed since the last reset.
struct VadSegment {
  std::vector<float> samples;
  uint64_t start = 0;
};

// The detector and its bound functions. Not safe for concurrent use: its owner serialises it.
class SileroVad {
 public:
  using CreateFn = const sherpa::VoiceActivityDetector* (*)(const void* config, float buffer_s);
  using HandleFn = void (*)(const sherpa::VoiceActivityDetector*);
  using TestFn = int32_t (*)(const sherpa::VoiceActivityDetector*);
  using AcceptFn = void (*)(const sherpa::VoiceActivityDetector*, const float*, int32_t);
  using FrontFn = const sherpa::SpeechSegment* (*)(const sherpa::VoiceActivityDetector*);
  using DestroySegmentFn = void (*)(const sherpa::SpeechSegment*);

  static constexpr std::size_t kWindow = 512;

  SileroVad() = default;
  SileroVad(SileroVad&& other) noexcept;
  SileroVad& operator=(SileroVad&& other) noexcept;
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;
  ~SileroVad();

  // Destroys the toolkit's detector once, then lets go of the library.
  void release();
  bool loaded() const { return handle_ != nullptr; }
  std::size_t window() const { return window_; }

  // Single toolkit calls, for callers that drive the detector window by window.
  void accept_chunk(const float* samples, std::size_t count);
  bool detected();
  bool empty();
  void flush();
  void clear();
  void reset();

 private:
  friend Result<SileroVad> load_silero_vad(const std::string&, const std::string&, const VadSettings&);
  friend std::vector<VadSegment> drain_vad_segments(SileroVad& vad);

  LibraryHolder library_;
  CreateFn create_ = nullptr;
  HandleFn destroy_ = nullptr;
  AcceptFn accept_ = nullptr;
  TestFn empty_ = nullptr;
  TestFn detected_ = nullptr;
  HandleFn pop_ = nullptr;
  HandleFn clear_ = nullptr;
  HandleFn reset_ = nullptr;
  HandleFn flush_ = nullptr;
  FrontFn front_ = nullptr;
  DestroySegmentFn destroy_segment_ = nullptr;
  const sherpa::VoiceActivityDetector* handle_ = nullptr;
  std::size_t window_ = kWindow;
};

// Opens the toolkit, checks the model and then the toolkit version, binds its functions and creates the
// detector. Errors: "failed to load sherpa-onnx C API library: {}", "missing required symbol `{}`
// in sherpa-onnx C API", "invalid VAD model path: {}", "failed to create Silero VAD instance".
Result<SileroVad> load_silero_vad(const std::string& library_path, const std::string& model_path,
                                  const VadSettings& settings = {});

// Feeds the samples in chunks of at most 512 and returns the segments that became complete.
std::vector<VadSegment> vad_accept(SileroVad& vad, const float* samples, std::size_t count);
// Completes a segment still open at the end of input, returns what is queued, and resets.
std::vector<VadSegment> vad_flush(SileroVad& vad);
// Discards all buffered audio and queued segments.
void vad_reset(SileroVad& vad);
// Every complete segment, oldest first, removed from the detector.
std::vector<VadSegment> drain_vad_segments(SileroVad& vad);

}  // namespace corvane::asr
