#include "corvane/asr/vad.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>

#include "sherpa_abi.h"

namespace corvane::asr {
namespace {

Error library_error(std::string_view why) {
  return make_error(fmt::format("failed to load sherpa-onnx C API library: {}", why));
}

// ONNX Runtime aborts the whole process on a model it cannot parse, so the file's top-level
// protobuf framing is walked first: every field must lie inside the file, and the version and
// graph fields of a model must be there.
bool looks_like_onnx_model(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  uint64_t pos = 0;
  auto byte = [&](uint8_t& b) {
    if (pos >= size) return false;
    char c;
    if (!in.get(c)) return false;
    b = static_cast<uint8_t>(c);
    ++pos;
    return true;
  };
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      v |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  auto skip = [&](uint64_t n) {
    if (size - pos < n) return false;
    pos += n;
    in.seekg(static_cast<std::streamoff>(pos));
    return bool(in);
  };
  bool has_version = false, has_graph = false;
  while (pos < size) {
    uint64_t tag = 0, v = 0;
    if (!varint(tag) || (tag >> 3) == 0) return false;
    const uint64_t field = tag >> 3;
    switch (tag & 7) {
      case 0:
        if (!varint(v)) return false;
        has_version |= field == 1;
        break;
      case 1:
        if (!skip(8)) return false;
        break;
      case 2:
        if (!varint(v) || !skip(v)) return false;
        has_graph |= field == 7 && v > 0;
        break;
      case 5:
        if (!skip(4)) return false;
        break;
      default:
        return false;
    }
  }
  return has_version && has_graph;
}

int major_version(const char* text) {
  if (text == nullptr) return -1;
  int major = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return -1;
  while (*p >= '0' && *p <= '9' && major < 1000) major = major * 10 + (*p++ - '0');
  return major;
}

}  // namespace

SileroVad::SileroVad(SileroVad&& other) noexcept { *this = std::move(other); }

SileroVad& SileroVad::operator=(SileroVad&& other) noexcept {
  if (this != &other) {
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
    handle_ = std::exchange(other.handle_, nullptr);
    window_ = other.window_;
  }
  return *this;
}

SileroVad::~SileroVad() { release(); }

void SileroVad::release() {
  if (handle_ != nullptr && destroy_ != nullptr) destroy_(handle_);
  handle_ = nullptr;
  library_.reset();
}

void SileroVad::accept_chunk(const float* samples, std::size_t count) {
  if (handle_ != nullptr && count > 0) accept_(handle_, samples, static_cast<int32_t>(count));
}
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
                                  float threshold, float min_silence_s, float min_speech_s,
                                  float max_speech_s, float buffer_s) {
  auto library = open_dynamic_library(library_path);
  if (!library) return library_error(library.error().message);

  if (!is_regular_file(model_path)) {
    return make_error(fmt::format("invalid VAD model path: {}", model_path));
  }

  // Our structure copies describe one major version; another one is refused rather than
  // handed a configuration it would misread.
  auto version_fn = lookup_symbol(*library, "SherpaOnnxGetVersionStr");
  if (!version_fn) return library_error("cannot read its version (SherpaOnnxGetVersionStr missing)");
  const char* version = reinterpret_cast<sherpa::GetVersionStrFn>(*version_fn)();
  if (major_version(version) != sherpa::kSupportedMajorVersion) {
    return library_error(fmt::format("unsupported sherpa-onnx version {} (need {}.x)",
                                     version != nullptr ? version : "(none)",
                                     sherpa::kSupportedMajorVersion));
  }

  SileroVad vad;
  vad.library_ = *library;
  struct Binding {
    const char* name;
    void** slot;
  };
  const Binding bindings[] = {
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
  for (const auto& b : bindings) {
    auto address = lookup_symbol(vad.library_, b.name);
    if (!address) {
      return make_error(fmt::format("missing required symbol `{}` in sherpa-onnx C API", b.name));
    }
    *b.slot = *address;
  }

  // A file the toolkit could not parse is what a NULL from the create call means.
  if (!looks_like_onnx_model(model_path)) return make_error("failed to create Silero VAD instance");

  sherpa::VadModelConfig config;
  std::memset(&config, 0, sizeof(config));
  config.silero_vad.model = model_path.c_str();
  config.silero_vad.threshold = threshold;
  config.silero_vad.min_silence_duration = min_silence_s;
  config.silero_vad.min_speech_duration = min_speech_s;
  config.silero_vad.window_size = static_cast<int32_t>(SileroVad::kWindow);
  config.silero_vad.max_speech_duration = max_speech_s;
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

  vad.handle_ = vad.create_(&config, buffer_s);
  if (vad.handle_ == nullptr) return make_error("failed to create Silero VAD instance");
  vad.window_ = SileroVad::kWindow;
  return vad;
}

std::vector<VadSegment> drain_vad_segments(SileroVad& vad) {
  std::vector<VadSegment> out;
  if (vad.handle_ == nullptr) return out;
  while (vad.empty_(vad.handle_) == 0) {
    const sherpa::SpeechSegment* seg = vad.front_(vad.handle_);
    if (seg != nullptr) {
      if (seg->n > 0 && seg->samples != nullptr) {
        VadSegment s;
        s.samples.assign(seg->samples, seg->samples + seg->n);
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
  for (std::size_t at = 0; at < count; at += window) {
    vad.accept_chunk(samples + at, std::min(window, count - at));
  }
  return drain_vad_segments(vad);
}

std::vector<VadSegment> vad_flush(SileroVad& vad) {
  vad.flush();
  auto segments = drain_vad_segments(vad);
  vad.reset();
  return segments;
}

void vad_reset(SileroVad& vad) {
  vad.clear();
  vad.reset();
}

}  // namespace corvane::asr
