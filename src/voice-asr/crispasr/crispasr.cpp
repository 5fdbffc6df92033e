// libcrispasr on whisper.cpp: one session is one whisper context with its own state.
#define CRISPASR_DECLARE_EXPORTS
#include "corvane/asr/crispasr_abi.h"
#include "corvane/common/system.h"

#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Handle behind the C ABI that owns one whisper context plus the settings the setters store. run
// reads these on every transcribe call, so a setter takes effect from the next call.
struct crispasr_session {
  whisper_context* ctx = nullptr;
  // Set at open from the caller's count (1 if not positive), capped by available_cpus(); run still
  // raises it to at least 1.
  int32_t n_threads = 1;
  float temperature = 0.0f;
  // Only its sign matters: any positive count makes run set a 0.2 temperature increment, and the
  // count itself is never passed on.
  int32_t fallback_steps = 0;
  int32_t min_tokens = 0;  // 0: no cap on new tokens
  // Together with min_tokens, scales the cap on new tokens with the audio length in run.
  float tokens_per_second = 0.0f;
};

// Segment texts are copied out as std::string right after decoding, so they outlive later decodes
// on the same context until the result is freed.
struct crispasr_result {
  std::vector<std::string> segments;
};

namespace {

constexpr uint32_t kGgmlMagic = 0x67676d6c;  // "ggml" as written by the whisper converters
// Used only to turn a sample count into seconds for the token cap.
constexpr int32_t kSampleRate = 16000;

void quiet_log(enum ggml_log_level, const char*, void*) {}

// The engine logs every load and decode to stderr; the core keeps it quiet unless asked.
void configure_logging() {
  static std::once_flag once;
  // call_once means the variable is read and the sink installed on the first session open only;
  // later changes to the variable have no effect.
  std::call_once(once, [] {
    const char* v = std::getenv(CRISPASR_VERBOSE_ENV);
    // Unset or exactly "0" silences the engine; any other value keeps its default output.
    if (v == nullptr || std::strcmp(v, "0") == 0) whisper_log_set(quiet_log, nullptr);
  });
}

// Walks the whole weight file before whisper sees it: its loader trusts every count and size it
// reads, so a truncated or corrupt file would otherwise over-allocate, over-read or abort.
class WeightFileCheck {
 public:
  // If the file cannot be opened, size_ stays 0 and ok() returns false.
  explicit WeightFileCheck(const char* path) : in_(path, std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<uint64_t>(in_.tellg());
      in_.seekg(0);
    }
  }

  // Reads in file order: magic, eleven hyperparameters, mel filter bank, vocabulary, then tensor
  // records to the end. Every count is range-checked before it sizes a skip. A record cut short
  // fails its read, so the file must end exactly on a tensor boundary with at least one tensor.
  bool ok() {
    if (!in_ || size_ < 4) return false;
    uint32_t magic = 0;
    if (!read(magic) || magic != kGgmlMagic) return false;
    int32_t hp[11];
    for (int32_t& v : hp) {
      if (!read(v)) return false;
    }
    const int32_t n_vocab = hp[0], n_audio_ctx = hp[1], n_audio_state = hp[2], n_audio_head = hp[3],
                  n_audio_layer = hp[4], n_text_ctx = hp[5], n_text_state = hp[6], n_text_head = hp[7],
                  n_text_layer = hp[8], n_mels = hp[9];
    auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    if (!in(n_vocab, 1, 1 << 20) || !in(n_audio_ctx, 1, 1 << 16) || !in(n_audio_state, 1, 1 << 16) ||
        !in(n_audio_head, 1, 1024) || !in(n_audio_layer, 1, 256) || !in(n_text_ctx, 1, 1 << 16) ||
        !in(n_text_state, 1, 1 << 16) || !in(n_text_head, 1, 1024) || !in(n_text_layer, 1, 256) ||
        !in(n_mels, 1, 1024)) {
      return false;
    }
    // Text and audio widths must be equal and divide evenly among their heads; e.g. 512 with 8
    // heads passes, 512 with 7 fails.
    if (n_text_state != n_audio_state || n_audio_state % n_audio_head != 0 || n_text_state % n_text_head != 0) {
      return false;
    }
    int32_t filt_mel = 0, filt_fft = 0;
    if (!read(filt_mel) || !read(filt_fft) || !in(filt_mel, 0, 1024) || !in(filt_fft, 0, 1 << 16)) {
      return false;
    }
    // With both bounds applied, the filter bank is at most 1024 × 65536 × 4 bytes, so the product
    // cannot wrap.
    if (!skip(uint64_t(filt_mel) * uint64_t(filt_fft) * sizeof(float))) return false;
    int32_t words = 0;
    if (!read(words) || !in(words, 0, 1 << 20)) return false;
    for (int32_t i = 0; i < words; ++i) {
      uint32_t len = 0;
      // Each vocabulary entry is a 32-bit length, capped at 4096, followed by that many bytes.
      if (!read(len) || len > 4096 || !skip(len)) return false;
    }
    int tensors = 0;
    while (pos_ < size_) {
      int32_t n_dims = 0, name_len = 0, ttype = 0;
      if (!read(n_dims) || !read(name_len) || !read(ttype)) return false;
      // ttype must lie inside ggml's type range before ggml_blck_size and ggml_type_size are asked
      // about it.
      if (!in(n_dims, 1, 4) || !in(name_len, 1, 256) || !in(ttype, 0, GGML_TYPE_COUNT - 1)) return false;
      const auto type = static_cast<ggml_type>(ttype);
      const int64_t block = ggml_blck_size(type);
      const size_t type_size = ggml_type_size(type);
      if (block <= 0 || type_size == 0) return false;  // removed quantisation kinds
      uint64_t elements = 1;
      int32_t ne0 = 0;
      for (int32_t d = 0; d < n_dims; ++d) {
        int32_t ne = 0;
        if (!read(ne) || !in(ne, 1, 1 << 24)) return false;
        if (d == 0) ne0 = ne;
        elements *= uint64_t(ne);
        // Before each multiply the product is at most 2^36, and each dimension at most 2^24, so it
        // stays below 2^60 and cannot wrap.
        if (elements > (uint64_t(1) << 36)) return false;
      }
      // Block types pack whole blocks along the first dimension; e.g. with a block of 32, ne0 = 64
      // passes and 48 fails.
      if (ne0 % block != 0) return false;
      std::string name(static_cast<size_t>(name_len), '\0');
      if (!read_bytes(name.data(), name.size())) return false;
      // The encoder's convolutions only run on half-precision kernels; others abort the process.
      if ((name == "encoder.conv1.weight" || name == "encoder.conv2.weight") && type != GGML_TYPE_F16) {
        return false;
      }
      // Because ne0 is a multiple of block, so is elements, so this division is exact.
      if (!skip(elements / uint64_t(block) * type_size)) return false;
      ++tensors;
    }
    return tensors > 0;
  }

 private:
  template <class T>
  bool read(T& v) {
    // Bounds come from the size measured at open, not from the stream. pos_ only grows by amounts
    // already checked, so size_ - pos_ cannot underflow.
    if (size_ - pos_ < sizeof(T)) return false;
    in_.read(reinterpret_cast<char*>(&v), sizeof(T));
    pos_ += sizeof(T);
    return bool(in_);
  }
  bool read_bytes(char* out, uint64_t n) {
    if (size_ - pos_ < n) return false;
    in_.read(out, static_cast<std::streamsize>(n));
    pos_ += n;
    return bool(in_);
  }
  // Advances by seeking rather than reading, so large tensors cost no reads.
  bool skip(uint64_t n) {
    if (size_ - pos_ < n) return false;
    pos_ += n;
    in_.seekg(static_cast<std::streamoff>(pos_));
    return bool(in_);
  }

  std::ifstream in_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

// Shared by both transcribe entry points. It builds greedy decoding parameters from the session,
// decodes the whole buffer, and copies each segment into a new result the caller must free.
// Returns nullptr on bad arguments, decode failure or any exception.
crispasr_result* run(crispasr_session* s, const float* samples, int32_t n, const char* language) {
  if (s == nullptr || s->ctx == nullptr || samples == nullptr || n <= 0) return nullptr;
  try {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = std::max<int32_t>(1, s->n_threads);
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.print_special = false;
    // Each call stands alone: nothing from an earlier transcription is carried in, and no
    // timestamps are produced.
    p.no_context = true;
    p.no_timestamps = true;
    p.suppress_nst = true;
    p.temperature = s->temperature;
    p.temperature_inc = s->fallback_steps > 0 ? 0.2f : 0.0f;
    if (s->min_tokens > 0) {
      const double seconds = double(n) / kSampleRate;
      // The cap is the larger of min_tokens and the rounded-up rate × seconds; e.g. 48000 samples
      // is 3 s, so at 10 tokens per second with min_tokens 20 the cap is max(20, 30) = 30.
      p.max_tokens = std::max<int32_t>(s->min_tokens, int32_t(std::ceil(s->tokens_per_second * seconds)));
    }
    if (language != nullptr && language[0] != '\0') {
      p.language = language;
      p.detect_language = false;
    } else {
      // No language given: the engine detects it.
      p.language = "auto";
    }
    if (whisper_full(s->ctx, p, samples, n) != 0) return nullptr;
    auto* r = new crispasr_result;
    const int count = whisper_full_n_segments(s->ctx);
    // count is clamped at 0 before reserve, which takes an unsigned size.
    r->segments.reserve(std::max(count, 0));
    for (int i = 0; i < count; ++i) {
      const char* text = whisper_full_get_segment_text(s->ctx, i);
      r->segments.emplace_back(text != nullptr ? text : "");
    }
    return r;
  } catch (...) {
    // No exception may cross the C boundary (the engine throws on a vocabulary it does not expect).
    return nullptr;
  }
}

}  // namespace

extern "C" {

// Checks the file with WeightFileCheck before whisper loads it, and loads on CPU only. Returns
// nullptr on a null path, a rejected file or a failed load. The session must be released with
// crispasr_session_close.
crispasr_session* crispasr_session_open(const char* model_path, int32_t n_threads) {
  if (model_path == nullptr) return nullptr;
  configure_logging();
  try {
    if (!WeightFileCheck(model_path).ok()) return nullptr;
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    whisper_context* ctx = whisper_init_from_file_with_params(model_path, cp);
    if (ctx == nullptr) return nullptr;
    auto* s = new crispasr_session;
    s->ctx = ctx;
    s->n_threads = std::min(n_threads > 0 ? n_threads : 1, corvane::available_cpus());
    return s;
  } catch (...) {
    return nullptr;
  }
}

// Results from earlier calls are separate allocations and stay valid after the session is closed.
void crispasr_session_close(crispasr_session* session) {
  if (session == nullptr) return;
  whisper_free(session->ctx);
  delete session;
}

int32_t crispasr_session_set_temperature(crispasr_session* session, float temperature, int32_t fallback_steps) {
  // NaN, infinity and negative temperatures return -1 and leave the session unchanged.
  if (session == nullptr || !std::isfinite(temperature) || temperature < 0.0f) return -1;
  session->temperature = temperature;
  session->fallback_steps = std::max<int32_t>(0, fallback_steps);
  return 0;
}

int32_t crispasr_session_set_max_new_tokens_per_second(crispasr_session* session, int32_t min_tokens,
                                                       float tokens_per_second) {
  if (session == nullptr || !std::isfinite(tokens_per_second) || tokens_per_second < 0.0f) return -1;
  // A negative min_tokens becomes 0, which turns the cap off in run.
  session->min_tokens = std::max<int32_t>(0, min_tokens);
  session->tokens_per_second = tokens_per_second;
  return 0;
}

crispasr_result* crispasr_session_transcribe(crispasr_session* session, const float* samples, int32_t n_samples) {
  return run(session, samples, n_samples, nullptr);
}

crispasr_result* crispasr_session_transcribe_lang(crispasr_session* session, const float* samples, int32_t n_samples,
                                                  const char* language) {
  // An unknown language code returns nullptr before any decoding; null or empty means automatic
  // detection.
  if (language != nullptr && language[0] != '\0' && whisper_lang_id(language) < 0) return nullptr;
  return run(session, samples, n_samples, language);
}

int32_t crispasr_session_result_n_segments(const crispasr_result* result) {
  // A null result counts as zero segments.
  return result == nullptr ? 0 : static_cast<int32_t>(result->segments.size());
}

// The pointer belongs to the result and stays valid until crispasr_session_result_free; an index
// out of range gives nullptr.
const char* crispasr_session_result_segment_text(const crispasr_result* result, int32_t index) {
  if (result == nullptr || index < 0 || static_cast<size_t>(index) >= result->segments.size()) {
    return nullptr;
  }
  return result->segments[static_cast<size_t>(index)].c_str();
}

// Deleting nullptr does nothing, so a null result may be passed.
void crispasr_session_result_free(crispasr_result* result) { delete result; }

}  // extern "C"
