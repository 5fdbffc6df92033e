/*
 * Loads three recogniser sessions from the run-time-opened recogniser library, plus a Silero
 * detector, then serves utterances. Each call fingerprints the samples, asks the detector whether
 * any window holds speech, and only then runs every slot on its own thread. Each slot's text is
 * joined from the engine's segments, stripped of noise tags, and rejected when one short unit
 * repeats far too long. The transcription lock covers warm-up and every utterance, and the
 * detector's lock is taken inside it.
 */
#include "corvane/asr/ensemble.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "corvane/common/random.h"
#include "corvane/common/system.h"
#include "corvane/common/time.h"
#include "corvane/common/utf8.h"

namespace corvane::asr {
namespace {

// RE2's \s is ASCII only; the tags may be padded with any Unicode white space.
const RE2& noise_tag_pattern() {
  // Compiled once on first use; the initialisation of a local static is thread-safe, which matters
  // because slot threads clean their texts at the same time.
  static const RE2 pattern(
      "(?i)(?:<sil>|/sil|\\[[\\t-\\r\\x{85}\\p{Z}]*(?:silence|music|noise|cough|blank_audio|applause|"
      "laughter|敲击声|咳嗽|笑声|掌声|音乐|噪音|静音|呼吸声)[\\t-\\r\\x{85}\\p{Z}]*\\])");
  return pattern;
}

// The comma expression calls prepare_recogniser_environment during this file's static
// initialisation; the flag itself is never read.
[[maybe_unused]] const bool kEnvironmentPrepared = (prepare_recogniser_environment(), true);

}  // namespace

void prepare_recogniser_environment() {
  // setenv is not safe while another thread reads the environment: this runs once, from the
  // library's static initialisation, before the core starts any thread of its own.
  static std::once_flag once;
  // overwrite=0 keeps a value that is already set, so an exported variable still controls the
  // engine's log.
  std::call_once(once, [] { ::setenv(CRISPASR_VERBOSE_ENV, "0", /*overwrite=*/0); });
}

namespace {

// Only ASCII letters are lowered, so UTF-8 bytes stay intact. For example, " Mac_Offline " becomes
// "mac_offline", which maps to kFull.
std::string normalise_tier(std::string_view value) {
  std::string s(utf8::trim(value));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

OfflineTier parse_offline_tier(std::string_view value) {
  const std::string s = normalise_tier(value);
  if (s == "s2" || s == "pro" || s == "mac_offline") return OfflineTier::kFull;
  if (s == "lite" || s == "s3_lite" || s == "mac_offline_lite") return OfflineTier::kLite;
  return OfflineTier::kUnrecognized;
}

LlmTierCode parse_llm_tier(std::string_view value) {
  const std::string s = normalise_tier(value);
  if (s == "2b" || s == "lite") return LlmTierCode::kLite;
  if (s == "4b" || s == "pro") return LlmTierCode::kPro;
  if (s == "9b" || s == "ultra") return LlmTierCode::kUltra;
  if (s == "14b" || s == "max") return LlmTierCode::kMax;
  return LlmTierCode::kUnrecognized;
}

std::string audio_fingerprint(const float* samples, std::size_t count) {
  unsigned char digest[32];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  // On little-endian hosts the floats' memory is already in hashed byte order; big-endian hosts
  // reorder each sample so the same audio gives the same hash on both.
  if constexpr (std::endian::native == std::endian::little) {
    // count == 0 skips the update, so empty input hashes as zero bytes.
    ok = ok && (count == 0 || EVP_DigestUpdate(ctx.get(), samples, count * sizeof(float)) == 1);
  } else {
    for (std::size_t i = 0; ok && i < count; ++i) {
      const uint32_t bits = std::bit_cast<uint32_t>(samples[i]);
      const unsigned char le[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                   static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
      ok = EVP_DigestUpdate(ctx.get(), le, 4) == 1;
    }
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length == 32;
  // Any failing digest step yields an empty string instead of a partial hash.
  if (!ok) return std::string();
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < length; ++i) hex += hex_lower(digest[i], 2);
  return hex;
}

std::string clean_slot_text(std::string_view text) {
  std::string s(utf8::trim(text));
  // Trimming again is needed because removing a tag can expose white space: "[Music] hello"
  // becomes " hello", then "hello".
  RE2::GlobalReplace(&s, noise_tag_pattern(), "");
  return std::string(utf8::trim(s));
}

bool is_degenerate_repetition(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  std::u32string chars;
  // Works on code points, so a one-character CJK unit is one step rather than three bytes.
  for (std::size_t pos = 0; pos < trimmed.size();) chars.push_back(utf8::next(trimmed, pos));
  const std::size_t n = chars.size();
  // Shorter texts can never reach either threshold below, since a run's span t never exceeds n.
  if (n < 20) return false;
  auto all_of = [&](std::size_t at, std::size_t len, auto&& pred) {
    for (std::size_t k = at; k < at + len; ++k) {
      if (!pred(chars[k])) return false;
    }
    return true;
  };
  auto numeric = [](char32_t c) {
    return (c >= U'0' && c <= U'9') || c == U' ' || c == U',' || c == U'.' || c == U'，' || c == U'。';
  };
  // Unit lengths run from 1 to 24 code points. Once six copies of a unit no longer fit, longer
  // units cannot fit either, hence the early false.
  for (std::size_t f = 1; f <= 24; ++f) {
    if (6 * f > n) return false;
    for (std::size_t i = 0; i + 6 * f <= n;) {
      if (all_of(i, f, utf8::is_white_space)) {
        ++i;
        continue;
      }
      // j counts back-to-back copies of chars[i, i+f). Runs under 6 copies move on by one, and
      // numeric runs of digits, spaces, commas and stops are jumped over when they have fewer than
      // 24 copies.
      std::size_t j = 1;
      while (i + (j + 1) * f <= n && chars.compare(i + j * f, f, chars, i, f) == 0) ++j;
      const std::size_t t = j * f;
      if (j < 6) {
        ++i;
        continue;
      }
      if (all_of(i, f, numeric) && j < 24) {
        i += t;
        continue;
      }
      // "哈" 40 times gives f = 1, j = 40, t = 40 > 35, so true. "ab" 10 times gives f = 2, j = 10,
      // t = 20, meeting neither limit, and f = 4 finds only 5 copies, so the result is false.
      if (t > 35 || (j >= 20 && t >= 20)) return true;
      i += t;
    }
  }
  return false;
}

Result<std::string> transcribe_slot(const AsrSlot& slot, const float* samples, std::size_t count) {
  const RecogniserApi& api = *slot.api;
  crispasr_result* result = nullptr;
  // Counts past INT32_MAX are never passed on; result stays null and the call reports the same
  // error as a failed decode.
  if (count <= static_cast<std::size_t>(INT32_MAX)) {
    const auto n = static_cast<int32_t>(count);
    // The slot's language is used only when the optional transcribe_lang symbol was bound;
    // otherwise asr_2's "zh" is dropped and the engine detects the language.
    result = (slot.language != nullptr && api.transcribe_lang != nullptr)
                 ? api.transcribe_lang(slot.session, samples, n, slot.language)
                 : api.transcribe(slot.session, samples, n);
  }
  if (result == nullptr) return make_error("crispasr transcribe returned null");
  std::string joined;
  const int32_t segments = api.n_segments(result);
  // Segments are joined with no separator.
  for (int32_t i = 0; i < segments; ++i) {
    const char* piece = api.segment_text(result, i);
    if (piece == nullptr) continue;
    const std::string_view view(piece);
    if (!utf8::is_valid(view)) continue;  // dropped on purpose: one bad segment must not taint the rest
    joined.append(view);
  }
  // Freed only after every segment's text has been copied into joined, because those pointers
  // belong to the result.
  api.result_free(result);
  std::string text = clean_slot_text(joined);
  if (is_degenerate_repetition(text)) return make_error(std::string(kDegenerateRepetition));
  return text;
}

// A load that failed part-way leaves fewer slots; their sessions are still closed here when the
// unique_ptr is destroyed.
AsrEnsemble::~AsrEnsemble() {
  for (AsrSlot& slot : slots_) {
    if (slot.session != nullptr) slot.api->close(slot.session);
    slot.session = nullptr;
  }
  detector_.release();
}

// Calls transcribe_slot directly, because transcribe_utterance would find no speech in silence and
// skip the slots; 4,000 samples are a quarter second at 16 kHz.
void warm_up_ensemble(AsrEnsemble& ensemble) {
  MutexLock lock(ensemble.transcription_mutex_);
  const std::vector<float> silence(kWarmUpSamples, 0.0f);
  for (const AsrSlot& slot : ensemble.slots_) {
    (void)transcribe_slot(slot, silence.data(), silence.size());  // warm-up results are discarded
  }
}

Result<std::unique_ptr<AsrEnsemble>> load_asr_ensemble(const std::string& recogniser_library_path,
                                                       const std::string& toolkit_library_path,
                                                       const std::string& models_dir, bool lite,
                                                       int threads_per_session) {
  const std::string vad_model = resolve_model_file(models_dir, kVadModelFile);
  if (!is_regular_file(vad_model)) return make_error(fmt::format("missing weight file: {}", vad_model));

  // Created before anything is opened, so that on any later error its destruction releases the
  // detector and closes every session opened so far.
  auto ensemble = std::make_unique<AsrEnsemble>();
  auto vad = load_silero_vad(toolkit_library_path, vad_model, VadSettings{});
  if (!vad) return make_error(fmt::format("VAD error: {}", vad.error().message));
  {
    MutexLock lock(ensemble->detector_mutex_);  // no one else has the ensemble yet
    ensemble->detector_ = std::move(*vad);
  }

  auto library = open_dynamic_library(recogniser_library_path);
  if (!library) return make_error(fmt::format("failed to load libcrispasr: {}", library.error().message));

  // A no-op when static initialisation already ran it; either way the variable is set before any
  // session opens.
  prepare_recogniser_environment();

  auto api = std::make_shared<RecogniserApi>();
  api->library = *library;
  struct Binding {
    const char* name;
    void** slot;
    bool required;
  };
  // Optional symbols stay null when absent and are checked before each use; a missing required
  // symbol fails the load.
  const Binding bindings[] = {
      {"crispasr_session_open", reinterpret_cast<void**>(&api->open), true},
      {"crispasr_session_close", reinterpret_cast<void**>(&api->close), true},
      {"crispasr_session_set_temperature", reinterpret_cast<void**>(&api->set_temperature), false},
      {"crispasr_session_set_max_new_tokens_per_second", reinterpret_cast<void**>(&api->set_max_new_tokens_per_second),
       false},
      {"crispasr_session_transcribe", reinterpret_cast<void**>(&api->transcribe), true},
      {"crispasr_session_transcribe_lang", reinterpret_cast<void**>(&api->transcribe_lang), false},
      {"crispasr_session_result_n_segments", reinterpret_cast<void**>(&api->n_segments), true},
      {"crispasr_session_result_segment_text", reinterpret_cast<void**>(&api->segment_text), true},
      {"crispasr_session_result_free", reinterpret_cast<void**>(&api->result_free), true},
  };
  for (const auto& b : bindings) {
    auto address = lookup_symbol(api->library, b.name);
    if (address) {
      *b.slot = *address;
    } else if (b.required) {
      return make_error(fmt::format("missing symbol `{}` in libcrispasr", b.name));
    }
  }

  // The slots transcribe side by side, and the engine's threads wait for each other by spinning:
  // more threads in all than processors made every slot slower and burnt the difference.
  const int session_threads =
      std::clamp(available_cpus() / static_cast<int>(kSlots.size()), 1, std::max(threads_per_session, 1));
  for (const SlotSpec& spec : kSlots) {
    const std::string weights = resolve_model_file(models_dir, lite ? spec.lite_file : spec.full_file);
    if (!is_regular_file(weights)) return make_error(fmt::format("missing weight file: {}", weights));
    crispasr_session* session = api->open(weights.c_str(), session_threads);
    if (session == nullptr) {
      return make_error(fmt::format("failed to open ASR session for slot `{}`", spec.name));
    }
    AsrSlot& slot = ensemble->slots_.emplace_back();
    slot.name = std::string(spec.name);
    slot.api = api;
    slot.language = spec.language;
    slot.session = session;
    // Temperature 0 with no higher-temperature retries.
    if (api->set_temperature != nullptr) api->set_temperature(session, 0.0f, 0);
    // A 2 s utterance may produce max(48, 24) = 48 tokens; a 28 s one may produce max(48, 336) =
    // 336.
    if (api->set_max_new_tokens_per_second != nullptr) api->set_max_new_tokens_per_second(session, 48, 12.0f);
  }

  warm_up_ensemble(*ensemble);
  ensemble->primary_slot_ = std::string(kPrimarySlot);
  ensemble->lite_ = lite;
  return ensemble;
}

Result<EnsembleTranscript> transcribe_utterance(AsrEnsemble& ensemble, const float* samples, std::size_t count) {
  // Only a null pointer, empty input, or more than 448,000 samples (28 s at 16 kHz) fails the
  // call; slot errors come back inside the transcript.
  if (count == 0 || count > kMaxUtteranceSamples || samples == nullptr) {
    return make_error(std::string(kAudioRangeError));
  }
  // Held to the end, so the sessions see one utterance at a time; detector_mutex_ is taken inside
  // it, matching the declared order.
  MutexLock transcription(ensemble.transcription_mutex_);
  const Stopwatch clock;
  const std::string hash = audio_fingerprint(samples, count);

  bool speech = false;
  // Audio shorter than one window never reaches the detector and is reported as no speech. Only
  // whole windows are fed: for 1,300 samples, windows start at 0 and 512, and the last 276 samples
  // go unseen.
  if (count >= SileroVad::kWindow) {
    MutexLock detector(ensemble.detector_mutex_);
    SileroVad& vad = ensemble.detector_;
    vad.reset();
    for (std::size_t at = 0; at + SileroVad::kWindow <= count; at += SileroVad::kWindow) {
      vad.accept_chunk(samples + at, SileroVad::kWindow);
      if (vad.detected()) {
        speech = true;
        break;
      }
    }
    if (!speech) {
      // Flushing closes a segment still open at the end, so speech that had not ended within the
      // audio still counts.
      vad.flush();
      speech = !vad.empty();
    }
    // Leaves the detector empty for the next utterance.
    vad.clear();
    vad.reset();
  }

  EnsembleTranscript out;
  // Sized before any thread starts, because each thread writes only its own element and the vector
  // must not reallocate under them.
  out.slots.resize(ensemble.slots_.size());
  for (std::size_t k = 0; k < ensemble.slots_.size(); ++k) {
    out.slots[k].slot = ensemble.slots_[k].name;
    out.slots[k].hash = hash;
    out.slots[k].samples = count;
  }
  // No slot runs; each slot's elapsed time is the gate's time.
  if (!speech) {
    const double spent = clock.elapsed_s();
    for (auto& slot : out.slots) slot.elapsed_s = spent;
    out.total_elapsed_s = spent;
    out.no_speech = true;
    return out;
  }

  auto run_slot = [&](std::size_t k) {
    const Stopwatch slot_clock;
    auto text = transcribe_slot(ensemble.slots_[k], samples, count);
    if (text) {
      out.slots[k].text = std::move(*text);
    } else {
      out.slots[k].error = text.error().message;
    }
    out.slots[k].elapsed_s = slot_clock.elapsed_s();
  };
  std::vector<std::thread> threads;
  threads.reserve(ensemble.slots_.size());
  std::vector<std::size_t> inline_slots;
  for (std::size_t k = 0; k < ensemble.slots_.size(); ++k) {
    try {
      threads.emplace_back(run_slot, k);
    } catch (const std::system_error&) {
      inline_slots.push_back(k);  // no thread to be had: this slot runs on the caller's thread
    }
  }
  // These run while the started threads work, before any join.
  for (std::size_t k : inline_slots) run_slot(k);
  for (auto& t : threads) t.join();
  out.total_elapsed_s = clock.elapsed_s();
  out.no_speech = false;
  return out;
}

}  // namespace corvane::asr
