/*
 * Runs offline speaker diarization through a sherpa-onnx C library loaded at run time.
 * run_diarization checks the model files and the signal level, then loads the library, checks its
 * version and binds its functions. It vets both ONNX models' metadata and lets the toolkit segment
 * and label the track. Those segments are joined by merge_adjacent_segments and embedded per
 * segment through embedding_window, by one or two extractor models. cluster_speakers then regroups
 * them into the result. Each toolkit handle is held by a unique_ptr with the library's matching
 * destroy function, and TimedScope adds wall time to parts of DiarizationTimings when timings are
 * given.
 */
#include "corvane/diarization/engine.h"

#include <malloc.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "corvane/asr/dynamic_library.h"
#include "corvane/asr/sherpa_library.h"
#include "corvane/common/system.h"
#include "corvane/common/time.h"
#include "sherpa_diarization_abi.h"

namespace corvane::diarization {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = DiarizationErrorKind;
using Fail = DiarizationError;

// Tracks with fewer samples than this get an empty result before the library is loaded.
constexpr std::size_t kMinSamples = 4000;
// Tracks whose absolute peak stays below this are treated as silence.
constexpr float kMinPeak = 1e-4f;
// Embedding windows shorter than this many samples are padded with trailing zeros to this length.
constexpr std::size_t kMinWindow = 4800;
// Largest silence, in seconds, between two segments of one speaker that still joins them.
constexpr float kMergeGap = 0.6f;

// The library's functions, bound in the order their names are looked up.
struct Functions {
  sherpa::CreateDiarizationFn create_diarization;
  sherpa::DestroyDiarizationFn destroy_diarization;
  sherpa::ProcessFn process;
  sherpa::DestroyResultFn destroy_result;
  sherpa::NumSegmentsFn num_segments;
  sherpa::SortByStartFn sort_by_start;
  sherpa::DestroySegmentFn destroy_segment;
  sherpa::CreateExtractorFn create_extractor;
  sherpa::DestroyExtractorFn destroy_extractor;
  sherpa::DimFn dim;
  sherpa::CreateStreamFn create_stream;
  sherpa::DestroyStreamFn destroy_stream;
  sherpa::AcceptWaveformFn accept_waveform;
  sherpa::InputFinishedFn input_finished;
  sherpa::ComputeEmbeddingFn compute_embedding;
  sherpa::DestroyEmbeddingFn destroy_embedding;
};

// Any name the library lacks fails the whole binding as MissingSymbol, with bind_symbols' message
// as detail.
Result<Functions, Fail> bind_functions(const asr::LibraryHolder& library) {
  Functions f{};
  const asr::SymbolBinding bindings[] = {
      {"SherpaOnnxCreateOfflineSpeakerDiarization", reinterpret_cast<void**>(&f.create_diarization)},
      {"SherpaOnnxDestroyOfflineSpeakerDiarization", reinterpret_cast<void**>(&f.destroy_diarization)},
      {"SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback", reinterpret_cast<void**>(&f.process)},
      {"SherpaOnnxOfflineSpeakerDiarizationDestroyResult", reinterpret_cast<void**>(&f.destroy_result)},
      {"SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments", reinterpret_cast<void**>(&f.num_segments)},
      {"SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime", reinterpret_cast<void**>(&f.sort_by_start)},
      {"SherpaOnnxOfflineSpeakerDiarizationDestroySegment", reinterpret_cast<void**>(&f.destroy_segment)},
      {"SherpaOnnxCreateSpeakerEmbeddingExtractor", reinterpret_cast<void**>(&f.create_extractor)},
      {"SherpaOnnxDestroySpeakerEmbeddingExtractor", reinterpret_cast<void**>(&f.destroy_extractor)},
      {"SherpaOnnxSpeakerEmbeddingExtractorDim", reinterpret_cast<void**>(&f.dim)},
      {"SherpaOnnxSpeakerEmbeddingExtractorCreateStream", reinterpret_cast<void**>(&f.create_stream)},
      {"SherpaOnnxDestroyOnlineStream", reinterpret_cast<void**>(&f.destroy_stream)},
      {"SherpaOnnxOnlineStreamAcceptWaveform", reinterpret_cast<void**>(&f.accept_waveform)},
      {"SherpaOnnxOnlineStreamInputFinished", reinterpret_cast<void**>(&f.input_finished)},
      {"SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", reinterpret_cast<void**>(&f.compute_embedding)},
      {"SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", reinterpret_cast<void**>(&f.destroy_embedding)},
  };
  if (auto st = asr::bind_symbols(library, bindings); !st) {
    return make_diarization_error(Kind::MissingSymbol, st.error().message);
  }
  return f;
}

// The toolkit exits the process on a model without the metadata it reads, and ONNX Runtime
// aborts on one it cannot parse; such a file is refused here as a model the toolkit could not take.
std::optional<asr::OnnxModelInfo> model_with_metadata(const std::string& path,
                                                      std::initializer_list<const char*> keys) {
  // A file the inspector cannot read yields nullopt, so it is refused the same way as one lacking
  // a key.
  auto info = asr::inspect_onnx_model(path);
  if (!info) return std::nullopt;
  for (const char* key : keys) {
    if (!info->metadata.contains(key)) return std::nullopt;
  }
  return info;
}

bool usable_segmentation_model(const std::string& path) {
  return model_with_metadata(path, {"sample_rate", "window_size", "receptive_field_size", "receptive_field_shift",
                                    "num_speakers", "powerset_max_classes", "num_classes"})
      .has_value();
}

bool usable_embedding_model(const std::string& path) {
  const auto info =
      model_with_metadata(path, {"framework", "output_dim", "sample_rate", "normalize_samples", "language"});
  if (!info) return false;
  const std::string& framework = info->metadata.at("framework");
  // Beyond the keys, only these three framework values are accepted.
  return framework == "wespeaker" || framework == "3d-speaker" || framework == "nemo";
}

// Adds the wall time of its scope to one part of the timings, when there are any.
class TimedScope {
 public:
  // The member pointer picks which total to add to; with null timings the scope records nothing.
  // Copying is deleted so each scope adds its time once.
  TimedScope(DiarizationTimings* t, double DiarizationTimings::*part) : sink_(t != nullptr ? &(t->*part) : nullptr) {}
  ~TimedScope() {
    if (sink_ != nullptr) *sink_ += watch_.elapsed_s();
  }
  TimedScope(const TimedScope&) = delete;
  TimedScope& operator=(const TimedScope&) = delete;

 private:
  double* sink_;
  Stopwatch watch_;
};

// One embedding per segment from one model, or DiarizerInit when its extractor cannot be made.
Result<std::vector<std::vector<float>>, Fail> compute_segment_embeddings(
    const Functions& f, const std::string& model_path, int32_t thread_count, const std::vector<RawSegment>& segments,
    std::span<const float> samples, DiarizationTimings* timings) {
  sherpa::SpeakerEmbeddingExtractorConfig config;
  // Zeroing first leaves every field not set below zero or null.
  std::memset(&config, 0, sizeof(config));
  config.model = model_path.c_str();
  config.num_threads = thread_count;
  config.debug = 0;
  config.provider = "cpu";
  const sherpa::SpeakerEmbeddingExtractor* raw = nullptr;
  {
    TimedScope clock(timings, &DiarizationTimings::toolkit_s);
    raw = f.create_extractor(&config);
  }
  // A failed extractor ends the whole call with DiarizerInit and no embeddings.
  if (raw == nullptr) return make_diarization_error(Kind::DiarizerInit);
  std::unique_ptr<const sherpa::SpeakerEmbeddingExtractor, sherpa::DestroyExtractorFn> extractor(raw,
                                                                                                 f.destroy_extractor);
  const int32_t dim = f.dim(extractor.get());

  std::vector<std::vector<float>> out;
  out.reserve(segments.size());
  for (const RawSegment& s : segments) {
    // Built before the clock starts, so copying the window is not counted as toolkit time.
    const std::vector<float> window = embedding_window(s, samples);
    TimedScope clock(timings, &DiarizationTimings::toolkit_s);
    // The stream is destroyed at the end of each iteration, after its embedding has been copied.
    std::unique_ptr<const sherpa::OnlineStream, sherpa::DestroyStreamFn> stream(f.create_stream(extractor.get()),
                                                                                f.destroy_stream);
    f.accept_waveform(stream.get(), static_cast<int32_t>(kDiarizationSampleRate), window.data(),
                      static_cast<int32_t>(window.size()));
    f.input_finished(stream.get());
    const float* v = f.compute_embedding(extractor.get(), stream.get());
    std::vector<float> embedding;
    // A null embedding becomes a zero vector of dim, so there is still one entry per segment and
    // indexes match segments; a dim below 1 gives empty vectors.
    if (dim >= 1) {
      if (v != nullptr) {
        embedding.assign(v, v + dim);
      } else {
        embedding.assign(static_cast<std::size_t>(dim), 0.0f);
      }
    }
    if (v != nullptr) f.destroy_embedding(v);
    out.push_back(std::move(embedding));
  }
  return out;
}

// The toolkit reports progress once per embedding. The first report comes after it has dropped its
// per-window segmentation scores (for an hour, tens of MB in small blocks) and before its
// clustering allocates a distance matrix that grows with the square of the embeddings (as much again).
// The allocator keeps the freed blocks resident beneath the labels the toolkit still holds, so they
// are handed back here; otherwise both would count in a meeting's peak.
int32_t release_segmentation_scores(int32_t done, int32_t, void*) {
#ifdef __GLIBC__
  // Only the first report trims, so the heap is returned once per run.
  if (done == 1) ::malloc_trim(0);
#else
  (void)done;
#endif
  return 0;
}

DiarizationResult empty_result(std::size_t n, float elapsed_s) {
  DiarizationResult r;
  r.duration_s = round_milli(static_cast<float>(n) / static_cast<float>(kDiarizationSampleRate));
  r.elapsed_s = elapsed_s;
  return r;
}

float seconds_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Whole seconds and the remainder are converted apart, so long runs keep sub-second precision in
  // the float.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return round_milli(static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f);
}

}  // namespace

// The message is chosen by kind, and the detail is kept in every case, even where the message
// leaves it out.
DiarizationError make_diarization_error(DiarizationErrorKind kind, std::string detail) {
  DiarizationError e;
  e.kind = kind;
  switch (kind) {
    case Kind::LibraryLoad: e.message = fmt::format("failed to load sherpa-onnx C API library: {}", detail); break;
    case Kind::MissingSymbol: e.message = fmt::format("missing symbol `{}` in sherpa-onnx C API", detail); break;
    case Kind::MissingModelFile: e.message = fmt::format("missing diarization model file: {}", detail); break;
    case Kind::DiarizerInit: e.message = "failed to initialize ONNX speaker diarizer"; break;
    case Kind::ProcessReturnedNull: e.message = "diarization process returned null"; break;
  }
  e.detail = std::move(detail);
  return e;
}

std::string format_diarization_error(const DiarizationError& error) { return error.message; }

std::vector<RawSegment> merge_adjacent_segments(std::vector<RawSegment> raw) {
  // A total order gives NaN starts a fixed place, and the stable sort keeps equal starts in input
  // order.
  std::stable_sort(raw.begin(), raw.end(),
                   [](const RawSegment& a, const RawSegment& b) { return total_less(a.start, b.start); });
  std::vector<RawSegment> out;
  for (const RawSegment& s : raw) {
    if (!out.empty()) {
      RawSegment& last = out.back();
      const float gap = s.start - last.end;
      // Overlapping segments (negative gap) stay apart. For example, [1.0, 2.0] and [2.4, 3.0] of
      // one speaker (gap 0.4) become [1.0, 3.0], and a following [3.7, 4.0] (gap 0.7) starts a new
      // segment.
      if (last.speaker == s.speaker && gap >= 0.0f && gap <= kMergeGap) {
        if (s.end > last.end) last.end = s.end;  // a NaN end is ignored
        continue;
      }
    }
    out.push_back(s);
  }
  return out;
}

std::vector<float> embedding_window(const RawSegment& segment, std::span<const float> samples) {
  const std::size_t n = samples.size();
  // Times become sample indexes by truncation, so a start of 0.99999 samples maps to sample 0.
  const float first_f = std::trunc(segment.start * static_cast<float>(kDiarizationSampleRate));
  const float last_f = std::trunc(segment.end * static_cast<float>(kDiarizationSampleRate));
  // Saturating conversions: below zero (or NaN) is 0, past the track is its end.
  auto to_index = [n](float v) -> std::size_t {
    if (!(v > 0)) return 0;
    if (v >= static_cast<float>(n)) return n;
    return static_cast<std::size_t>(v);
  };
  const std::size_t first = to_index(first_f), last = to_index(last_f);
  std::vector<float> window;
  // An empty or inverted range leaves the window empty, and it is then all padding.
  if (last > first)
    window.assign(samples.begin() + static_cast<std::ptrdiff_t>(first),
                  samples.begin() + static_cast<std::ptrdiff_t>(last));
  if (window.size() < kMinWindow) window.resize(kMinWindow, 0.0f);
  return window;
}

Result<DiarizationResult, DiarizationError> run_diarization(
    const std::string& library_path, const std::string& segmentation_model_path,
    const std::string& embedding_model_path, const std::optional<std::string>& second_embedding_model_path,
    std::span<const float> samples, int32_t thread_count, std::optional<float> threshold_override,
    std::optional<uint64_t> max_speakers, DiarizationTimings* timings, Executor* executor) {
  // Model files are checked before the signal, so a missing file is reported even for silent
  // input.
  if (!asr::is_regular_file(segmentation_model_path)) {
    return make_diarization_error(Kind::MissingModelFile, segmentation_model_path);
  }
  if (!asr::is_regular_file(embedding_model_path)) {
    return make_diarization_error(Kind::MissingModelFile, embedding_model_path);
  }
  const std::size_t n = samples.size();
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));  // NaN never wins the comparison
  // Short or silent input returns zero elapsed time, without loading the library.
  if (n < kMinSamples || peak < kMinPeak) return empty_result(n, 0);

  const auto started = Clock::now();
  // Runs until the function returns, so every path below, failures included, adds to total_s.
  TimedScope total_clock(timings, &DiarizationTimings::total_s);

  // The toolkit's thread pools spin: more threads than processors only slows them down.
  const int32_t threads = std::clamp(thread_count, 1, available_cpus());

  auto library = asr::open_dynamic_library(library_path);
  if (!library) return make_diarization_error(Kind::LibraryLoad, library.error().message);
  // A version mismatch is reported as a load failure.
  if (auto st = asr::check_sherpa_version(*library); !st) {
    return make_diarization_error(Kind::LibraryLoad, st.error().message);
  }
  auto bound = bind_functions(*library);
  if (!bound) return bound.error();
  const Functions& f = *bound;

  // Checked before any toolkit object is made, because the toolkit would exit or abort on such a
  // model.
  if (!usable_segmentation_model(segmentation_model_path) || !usable_embedding_model(embedding_model_path)) {
    return make_diarization_error(Kind::DiarizerInit);
  }
  // The toolkit takes the count as a 32-bit integer; a longer track cannot be handed over whole.
  if (n > static_cast<std::size_t>(INT32_MAX)) return make_diarization_error(Kind::ProcessReturnedNull);

  std::vector<RawSegment> raw;
  {
    sherpa::OfflineSpeakerDiarizationConfig config;
    std::memset(&config, 0, sizeof(config));
    config.segmentation.pyannote.model = segmentation_model_path.c_str();
    config.segmentation.num_threads = threads;
    config.segmentation.debug = 0;
    config.segmentation.provider = "cpu";
    config.embedding.model = embedding_model_path.c_str();
    config.embedding.num_threads = threads;
    config.embedding.debug = 0;
    config.embedding.provider = "cpu";
    config.clustering.num_clusters = -1;
    config.clustering.threshold = 0.45f;
    config.min_duration_on = 0.25f;
    config.min_duration_off = 0.35f;

    // Covers creating the diarizer, processing and copying the segments; it stops when this block
    // ends, after the handles are destroyed.
    TimedScope clock(timings, &DiarizationTimings::toolkit_s);
    std::unique_ptr<const sherpa::OfflineSpeakerDiarization, sherpa::DestroyDiarizationFn> diarizer(
        f.create_diarization(&config), f.destroy_diarization);
    if (!diarizer) return make_diarization_error(Kind::DiarizerInit);
    std::unique_ptr<const sherpa::OfflineSpeakerDiarizationResult, sherpa::DestroyResultFn> result(
        f.process(diarizer.get(), samples.data(), static_cast<int32_t>(n), release_segmentation_scores, nullptr),
        f.destroy_result);
    if (!result) return make_diarization_error(Kind::ProcessReturnedNull);
    const int32_t count = f.num_segments(result.get());
    // No segments, or a null sorted array, leaves raw empty, which gives an empty result with the
    // elapsed time.
    if (count >= 1) {
      std::unique_ptr<const sherpa::OfflineSpeakerDiarizationSegment, sherpa::DestroySegmentFn> sorted(
          f.sort_by_start(result.get()), f.destroy_segment);
      if (sorted) {
        raw.reserve(static_cast<std::size_t>(count));
        // Speaker labels are copied only so that merge_adjacent_segments can join runs of one
        // speaker; the final labels come from cluster_speakers.
        for (int32_t i = 0; i < count; ++i)
          raw.push_back({sorted.get()[i].start, sorted.get()[i].end, sorted.get()[i].speaker});
      }
    }
  }
  if (raw.empty()) return empty_result(n, seconds_since(started));

  std::vector<RawSegment> merged = merge_adjacent_segments(std::move(raw));
  // A failure of the first model ends the run, while the second model below is optional.
  auto primary = compute_segment_embeddings(f, embedding_model_path, threads, merged, samples, timings);
  if (!primary) return primary.error();

  std::optional<std::vector<std::vector<float>>> secondary;
  // The second model is used only when its file exists and its metadata passes; otherwise
  // clustering gets no secondary embeddings.
  if (second_embedding_model_path && asr::is_regular_file(*second_embedding_model_path) &&
      usable_embedding_model(*second_embedding_model_path)) {
    auto second = compute_segment_embeddings(f, *second_embedding_model_path, threads, merged, samples, timings);
    if (second) secondary = std::move(*second);  // an unusable second model only means one model
  }

  ClusteringResult clustered =
      cluster_speakers(merged, *primary, secondary ? &*secondary : nullptr, max_speakers, kDefaultEnsembleWeight,
                       threshold_override.value_or(kDefaultClusterThreshold), kDefaultMinSeedDuration, executor);
  DiarizationResult out;
  // Counted before the segments are moved out of clustered below.
  out.speaker_count = count_speakers(clustered.segments);
  out.segments = std::move(clustered.segments);
  out.centroids = std::move(clustered.centroids);
  out.ensemble_used = secondary.has_value();
  // Duration comes from the sample count alone, the same way as in empty_result.
  out.duration_s = round_milli(static_cast<float>(n) / static_cast<float>(kDiarizationSampleRate));
  out.elapsed_s = seconds_since(started);
  return out;
}

}  // namespace corvane::diarization
