// Speaker diarization of one 16 kHz track through the run-time-loaded sherpa-onnx library,
// re-labelled by our own clustering. The library is opened and closed by every call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/common/result.h"
#include "corvane/diarization/clustering.h"
#include "corvane/diarization/types.h"

namespace corvane::diarization {

inline constexpr uint32_t kDiarizationSampleRate = 16000;

// The per-track result: merged, labelled segments in start order and one centroid per speaker.
struct DiarizationResult {
  std::vector<SpeakerSegment> segments;
  std::vector<SpeakerCentroid> centroids;
  uint64_t speaker_count = 0;
  float duration_s = 0;        // samples / 16000, rounded to 0.001
  float elapsed_s = 0;         // after the input checks to the end, rounded to 0.001
  bool ensemble_used = false;  // second-model embeddings were computed
};

enum class DiarizationErrorKind { LibraryLoad, MissingSymbol, MissingModelFile, DiarizerInit, ProcessReturnedNull };

// A failed run; `message` is the fixed text with its detail (loader text, symbol or path) filled in.
struct DiarizationError {
  DiarizationErrorKind kind = DiarizationErrorKind::DiarizerInit;
  std::string detail;
  std::string message;
  Error to_error() const { return Error{message}; }
};

// Builds the error with its text ("failed to load sherpa-onnx C API library: {}", "missing symbol
// `{}` in sherpa-onnx C API", "missing diarization model file: {}", "failed to initialize ONNX
// speaker diarizer", "diarization process returned null").
DiarizationError make_diarization_error(DiarizationErrorKind kind, std::string detail = {});
// The error's text.
std::string format_diarization_error(const DiarizationError& error);

// Where the wall time of one run went; for measurements only.
struct DiarizationTimings {
  double toolkit_s = 0;  // inside the library's calls
  double total_s = 0;    // the whole timed part of the run
};

// Splits the track into speakers. A missing model file, an unopenable library, a missing function,
// a model the toolkit could not take or a failed run is an error; fewer than 4,000 samples or a
// peak below 1e-4 give an empty result without opening anything. The second model, when it is a
// regular file, adds second-model embeddings; if it cannot be used the run goes on without them.
// The clustering borrows the executor's free threads when one is given.
Result<DiarizationResult, DiarizationError> run_diarization(
    const std::string& library_path, const std::string& segmentation_model_path,
    const std::string& embedding_model_path, const std::optional<std::string>& second_embedding_model_path,
    std::span<const float> samples, int32_t thread_count, std::optional<float> threshold_override,
    std::optional<uint64_t> max_speakers, DiarizationTimings* timings = nullptr, Executor* executor = nullptr);

// Sorted by start (total order); a segment joins the last kept one when it has the same speaker
// number and starts 0 to 0.6 s after that one's end.
std::vector<RawSegment> merge_adjacent_segments(std::vector<RawSegment> raw_segments);

// The samples the extractor gets for one segment: [trunc(start·16000), trunc(end·16000)) within
// the track, padded with zeros to at least 4,800 samples (0.3 s).
std::vector<float> embedding_window(const RawSegment& segment, std::span<const float> samples);

}  // namespace corvane::diarization
