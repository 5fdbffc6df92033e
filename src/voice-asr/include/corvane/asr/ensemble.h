// Three-slot recogniser ensemble over the run-time-loaded recogniser library (libcrispasr).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/asr/crispasr_abi.h"
#include "corvane/asr/dynamic_library.h"
#include "corvane/asr/vad.h"
#include "corvane/common/mutex.h"
#include "corvane/common/result.h"
#include "corvane/modelsync/packs.h"

namespace corvane::asr {

inline constexpr std::size_t kMaxUtteranceSamples = 448'000;  // 28 s at 16 kHz
inline constexpr std::size_t kWarmUpSamples = 4'000;
inline constexpr int kRecogniserThreads = 4;  // what the engine passes per session
inline constexpr std::string_view kPrimarySlot = "asr_3";
inline constexpr std::string_view kVadModelFile = "vad.onnx";

// Fixed slots, in order: name, weight file (full / lite), language.
struct SlotSpec {
  std::string_view name;
  std::string_view full_file;
  std::string_view lite_file;
  const char* language;  // nullptr: the recogniser detects it
};
inline constexpr std::array<SlotSpec, 3> kSlots{{
    {"asr_1", "asr_1.bin", "asr_1.bin", nullptr},
    {"asr_2", "asr_2.bin", "asr_2_lite.bin", "zh"},
    {"asr_3", "asr_3.bin", "asr_3_lite.bin", nullptr},
}};

// Recogniser functions, bound once and shared by the slots; optional ones may be null.
struct RecogniserApi {
  LibraryHolder library;
  crispasr_session_open_fn open = nullptr;
  crispasr_session_close_fn close = nullptr;
  crispasr_session_transcribe_fn transcribe = nullptr;
  crispasr_session_result_n_segments_fn n_segments = nullptr;
  crispasr_session_result_segment_text_fn segment_text = nullptr;
  crispasr_session_result_free_fn result_free = nullptr;
  crispasr_session_set_temperature_fn set_temperature = nullptr;
  crispasr_session_set_max_new_tokens_per_second_fn set_max_new_tokens_per_second = nullptr;
  crispasr_session_transcribe_lang_fn transcribe_lang = nullptr;
};

// One slot: its name, the shared function table, its language and its open session.
struct AsrSlot {
  std::string name;
  std::shared_ptr<const RecogniserApi> api;
  const char* language = nullptr;
  crispasr_session* session = nullptr;
};

// One slot's result for one utterance.
struct SlotTranscript {
  std::string slot;
  std::string text;  // cleaned; empty on failure or without speech
  std::string hash;  // SHA-256 of the utterance's samples, lower-case hex
  uint64_t samples = 0;
  std::optional<std::string> error;  // "crispasr transcribe returned null", "degenerate_repetition"
  double elapsed_s = 0.0;
};

// The result of one utterance, slots in slot order.
struct EnsembleTranscript {
  std::vector<SlotTranscript> slots;
  double total_elapsed_s = 0.0;
  bool no_speech = false;
};

// The loaded ensemble: three open sessions and a detector of its own. Released sessions close
// in slot order, then the detector goes; libraries close with their last holder.
class AsrEnsemble {
 public:
  AsrEnsemble() = default;
  AsrEnsemble(const AsrEnsemble&) = delete;
  AsrEnsemble& operator=(const AsrEnsemble&) = delete;
  ~AsrEnsemble();

  const std::vector<AsrSlot>& slots() const { return slots_; }
  const std::string& primary_slot() const { return primary_slot_; }
  bool lite() const { return lite_; }

 private:
  friend Result<std::unique_ptr<AsrEnsemble>> load_asr_ensemble(const std::string&, const std::string&,
                                                                const std::string&, bool, int);
  friend Result<EnsembleTranscript> transcribe_utterance(AsrEnsemble&, const float*, std::size_t);
  friend void warm_up_ensemble(AsrEnsemble&);

  std::vector<AsrSlot> slots_;
  std::string primary_slot_;
  // Held by one utterance's whole recognition: the sessions take one utterance at a time (the
  // slots' own threads use them while the caller holds it, which the analysis cannot state).
  Mutex transcription_mutex_;
  Mutex detector_mutex_ ACQUIRED_AFTER(transcription_mutex_);
  SileroVad detector_ GUARDED_BY(detector_mutex_);
  bool lite_ = false;
};

// Loads detector, library and the three sessions, then warms them up. Errors:
// "failed to load libcrispasr: {}", "missing symbol `{}` in libcrispasr", "missing weight file: {}",
// "failed to open ASR session for slot `{}`", "VAD error: {}".
Result<std::unique_ptr<AsrEnsemble>> load_asr_ensemble(const std::string& recogniser_library_path,
                                                       const std::string& toolkit_library_path,
                                                       const std::string& models_dir, bool lite,
                                                       int threads_per_session);

// Runs every slot once on a quarter second of silence; the results are discarded.
void warm_up_ensemble(AsrEnsemble& ensemble);

inline constexpr std::string_view kAudioRangeError =
    "audio must be non-empty 16kHz mono PCM (max 28s per natural utterance)";

// Gate, fingerprint and one thread per slot. Only the audio-range error fails the call.
Result<EnsembleTranscript> transcribe_utterance(AsrEnsemble& ensemble, const float* samples, std::size_t count);

// One slot's recognition: joined segments, noise tags removed, repetition rejected.
Result<std::string> transcribe_slot(const AsrSlot& slot, const float* samples, std::size_t count);

// Removes the recogniser's noise tags ("[Music]", "<sil>", "[ 掌声 ]", ...) and trims.
std::string clean_slot_text(std::string_view text);

// A long run of one short unit repeated (a recogniser stuck in a loop).
bool is_degenerate_repetition(std::string_view text);
inline constexpr std::string_view kDegenerateRepetition = "degenerate_repetition";

// SHA-256 over the samples as little-endian IEEE-754 singles, 64 lower-case hex digits.
std::string audio_fingerprint(const float* samples, std::size_t count);

// The file to use for a model name in a folder (with its ".gguf" and "silero_vad.onnx" stand-ins).
using modelsync::resolve_model_file;

enum class OfflineTier { kFull, kLite, kUnrecognized };
enum class LlmTierCode { kLite, kPro, kUltra, kMax, kUnrecognized };

OfflineTier parse_offline_tier(std::string_view value);
LlmTierCode parse_llm_tier(std::string_view value);

// Sets the recogniser's quiet-log variable to "0" when unset. Runs once, while the library is
// being loaded (before main when the core is linked at load time); later calls do nothing.
void prepare_recogniser_environment();

}  // namespace corvane::asr
