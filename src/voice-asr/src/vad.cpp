/*
 * Wraps a sherpa-onnx voice activity detector whose C entry points are bound at run time into
 * SileroVad's function-pointer fields. load_silero_vad opens the library, checks the model path,
 * library version and model framing, binds every symbol, then creates a handle from a zeroed
 * configuration. vad_accept feeds audio window by window and drains finished segments. vad_flush
 * forces out a pending segment, drains it and resets. vad_reset drops queued segments and state.
 * The handle and the library reference move together, and release destroys the handle before
 * dropping the library.
 */
#include "corvane/asr/vad.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "corvane/asr/sherpa_library.h"
#include "sherpa_abi.h"

namespace corvane::asr {
namespace {

Error library_error(std::string_view why) {
  return make_error(fmt::format("failed to load sherpa-onnx C API library: {}", why));
}

}  // namespace

// Builds by move assignment. The source keeps its function pointers but loses its handle, so only
// the new object destroys the detector.
SileroVad::SileroVad(SileroVad&& other) noexcept { *this = std::move(other); }

SileroVad& SileroVad::operator=(SileroVad&& other) noexcept {
  if (this != &other) {
    // Any detector this object already holds is destroyed first, while its own library reference
    // is still alive.
    release();
    library_ = std::move(other.library_);
    create_ = other.create_;
    destroy_ = other.destroy_;
    accept_ = other.accept_;
    empty_ = other.empty_;
    detected_ = other.detected_;
    pop_ = other.pop_;
    clear_ = other.clear_;
    reset_ = other.reset_;
    flush_ = other.flush_;
    front_ = other.front_;
    destroy_segment_ = other.destroy_segment_;
    // The source's handle is nulled so its destructor does not destroy the detector now owned
    // here.
    handle_ = std::exchange(other.handle_, nullptr);
    window_ = other.window_;
  }
  return *this;
}

SileroVad::~SileroVad() { release(); }

void SileroVad::release() {
  // The destroy call comes before library_.reset because destroy_ points into that library.
  if (handle_ != nullptr && destroy_ != nullptr) destroy_(handle_);
  handle_ = nullptr;
  library_.reset();
}

void SileroVad::accept_chunk(const float* samples, std::size_t count) {
  // Without a handle, or with zero samples, nothing is sent. The count is narrowed to int32_t for
  // the C call.
  if (handle_ != nullptr && count > 0) accept_(handle_, samples, static_cast<int32_t>(count));
}
// With no handle, detected reports false and empty reports true, so drain loops end at once.
bool SileroVad::detected() { return handle_ != nullptr && detected_(handle_) != 0; }
bool SileroVad::empty() { return handle_ == nullptr || empty_(handle_) != 0; }
void SileroVad::flush() {
  if (handle_ != nullptr) flush_(handle_);
}
void SileroVad::clear() {
  if (handle_ != nullptr) clear_(handle_);
}
void SileroVad::reset() {
  if (handle_ != nullptr) reset_(handle_);
}

Result<SileroVad> load_silero_vad(const std::string& library_path, const std::string& model_path,
                                  const VadSettings& settings) {
  auto library = open_dynamic_library(library_path);
  if (!library) return library_error(library.error().message);

  if (!is_regular_file(model_path)) {
    return make_error(fmt::format("invalid VAD model path: {}", model_path));
  }

  // The version is checked before any symbol is bound, so a library of another major version never
  // receives our configuration layout.
  if (auto st = check_sherpa_version(*library); !st) return library_error(st.error().message);

  SileroVad vad;
  vad.library_ = *library;
  const SymbolBinding bindings[] = {
      {"SherpaOnnxCreateVoiceActivityDetector", reinterpret_cast<void**>(&vad.create_)},
      {"SherpaOnnxDestroyVoiceActivityDetector", reinterpret_cast<void**>(&vad.destroy_)},
      {"SherpaOnnxVoiceActivityDetectorAcceptWaveform", reinterpret_cast<void**>(&vad.accept_)},
      {"SherpaOnnxVoiceActivityDetectorEmpty", reinterpret_cast<void**>(&vad.empty_)},
      {"SherpaOnnxVoiceActivityDetectorDetected", reinterpret_cast<void**>(&vad.detected_)},
      {"SherpaOnnxVoiceActivityDetectorPop", reinterpret_cast<void**>(&vad.pop_)},
      {"SherpaOnnxVoiceActivityDetectorClear", reinterpret_cast<void**>(&vad.clear_)},
      {"SherpaOnnxVoiceActivityDetectorReset", reinterpret_cast<void**>(&vad.reset_)},
      {"SherpaOnnxVoiceActivityDetectorFlush", reinterpret_cast<void**>(&vad.flush_)},
      {"SherpaOnnxVoiceActivityDetectorFront", reinterpret_cast<void**>(&vad.front_)},
      {"SherpaOnnxDestroySpeechSegment", reinterpret_cast<void**>(&vad.destroy_segment_)},
  };
  // bind_symbols' error text is the missing symbol's name, which is quoted into the message.
  if (auto st = bind_symbols(vad.library_, bindings); !st) {
    return make_error(fmt::format("missing required symbol `{}` in sherpa-onnx C API", st.error().message));
  }

  // A file the toolkit could not parse is what a NULL from the create call means.
  if (!looks_like_onnx_model(model_path)) return make_error("failed to create Silero VAD instance");

  sherpa::VadModelConfig config;
  // Zeroing leaves every field not set below at the library default.
  std::memset(&config, 0, sizeof(config));
  config.silero_vad.model = model_path.c_str();
  config.silero_vad.threshold = settings.threshold;
  config.silero_vad.min_silence_duration = settings.min_silence_s;
  config.silero_vad.min_speech_duration = settings.min_speech_s;
  config.silero_vad.window_size = static_cast<int32_t>(SileroVad::kWindow);
  config.silero_vad.max_speech_duration = settings.max_speech_s;
  // The detector runs at 16 kHz on one CPU thread.
  config.sample_rate = 16000;
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  // The second detector block stays unselected: its model path is empty.
  config.ten_vad.model = "";
  config.ten_vad.threshold = 0.5f;
  config.ten_vad.min_silence_duration = 0.5f;
  config.ten_vad.min_speech_duration = 0.25f;
  config.ten_vad.window_size = 256;
  config.ten_vad.max_speech_duration = 5.0f;

  // buffer_s is passed alongside the configuration. On a null handle the partly built vad is
  // dropped, and its release only lets go of the library.
  vad.handle_ = vad.create_(&config, settings.buffer_s);
  if (vad.handle_ == nullptr) return make_error("failed to create Silero VAD instance");
  // window_ is set only once a handle exists; vad_accept uses it as the chunk size.
  vad.window_ = SileroVad::kWindow;
  return vad;
}

std::vector<VadSegment> drain_vad_segments(SileroVad& vad) {
  std::vector<VadSegment> out;
  if (vad.handle_ == nullptr) return out;
  // Each queued segment is read from the front, copied if it has samples, freed, then popped. The
  // pop also happens when front returns null, so the loop always advances.
  while (vad.empty_(vad.handle_) == 0) {
    const sherpa::SpeechSegment* seg = vad.front_(vad.handle_);
    if (seg != nullptr) {
      if (seg->n > 0 && seg->samples != nullptr) {
        VadSegment s;
        s.samples.assign(seg->samples, seg->samples + seg->n);
        // A negative start is clamped, so -5 becomes 0 before the widening cast.
        s.start = static_cast<uint64_t>(std::max<int32_t>(seg->start, 0));
        out.push_back(std::move(s));
      }
      vad.destroy_segment_(seg);
    }
    vad.pop_(vad.handle_);
  }
  return out;
}

std::vector<VadSegment> vad_accept(SileroVad& vad, const float* samples, std::size_t count) {
  const std::size_t window = vad.window();
  // Audio is cut into window-sized chunks with a short tail. With a 512-sample window, 1100
  // samples go in as 512, 512 and 76.
  for (std::size_t at = 0; at < count; at += window) {
    vad.accept_chunk(samples + at, std::min(window, count - at));
  }
  return drain_vad_segments(vad);
}

std::vector<VadSegment> vad_flush(SileroVad& vad) {
  vad.flush();
  auto segments = drain_vad_segments(vad);
  // Reset runs only after the drain, so the segments the flush completed are collected first.
  vad.reset();
  return segments;
}

void vad_reset(SileroVad& vad) {
  vad.clear();
  vad.reset();
}

}  // namespace corvane::asr
