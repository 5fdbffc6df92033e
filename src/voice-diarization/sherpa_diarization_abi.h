// Our own declarations of the sherpa-onnx 2.0.x structures that diarization hands over or reads,
// laid out as the 2.0.3 library reads them. The 2.x line grew the diarization configuration in
// the middle and the result segment from 12 to 16 bytes, so older published headers do not fit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::diarization::sherpa {

// Only pointers to these handles cross the library boundary, so their layout never matters here;
// the create functions below hand them out and the matching destroy functions take them back.
struct OfflineSpeakerDiarization;
struct OfflineSpeakerDiarizationResult;
struct SpeakerEmbeddingExtractor;
struct OnlineStream;

// Passed to the library by pointer with no size field, so field order and widths must match what
// it reads: moving a field shifts every later offset.
struct SegmentationPyannoteModelConfig {
  const char* model;
  float window_shift_ratio;  // 0 or less: 0.1
};

struct SegmentationModelConfig {
  // The nested config takes 16 bytes (an 8-byte pointer, a 4-byte float and 4 bytes of padding),
  // so num_threads lands at offset 16 and provider at 24.
  SegmentationPyannoteModelConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

// An 8-byte pointer, two 4-byte ints and another pointer, giving 24 bytes with no padding.
struct SpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

// Three 4-byte fields with no padding make 12 bytes.
struct FastClusteringConfig {
  int32_t num_clusters;
  float threshold;
  int32_t compute_confidence;
};

// Offsets add up as 32 for segmentation, plus 24 for the embedding to reach 56, plus 12 for
// clustering to reach 68, then two floats to 76, padded to 80 for pointer alignment.
struct OfflineSpeakerDiarizationConfig {
  SegmentationModelConfig segmentation;
  SpeakerEmbeddingExtractorConfig embedding;
  FastClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
};

// The sorted result is read as an array of these, so the 16-byte stride must hold; a shorter
// layout would misread every segment after the first.
struct OfflineSpeakerDiarizationSegment {
  float start;
  float end;
  int32_t speaker;
  float confidence;  // -2 unless the clustering computes it
};

#if defined(__x86_64__) || defined(__aarch64__)
// These checks compile only on 64-bit x86 and ARM, where pointers are 8 bytes and the offsets
// below follow; other targets build without them.
static_assert(sizeof(SegmentationPyannoteModelConfig) == 16);
static_assert(offsetof(SegmentationPyannoteModelConfig, window_shift_ratio) == 8);
static_assert(sizeof(SegmentationModelConfig) == 32);
static_assert(offsetof(SegmentationModelConfig, num_threads) == 16);
static_assert(offsetof(SegmentationModelConfig, debug) == 20);
static_assert(offsetof(SegmentationModelConfig, provider) == 24);
static_assert(sizeof(SpeakerEmbeddingExtractorConfig) == 24);
static_assert(offsetof(SpeakerEmbeddingExtractorConfig, provider) == 16);
static_assert(sizeof(FastClusteringConfig) == 12);
static_assert(sizeof(OfflineSpeakerDiarizationConfig) == 80);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, embedding) == 32);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, clustering) == 56);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, min_duration_on) == 68);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, min_duration_off) == 72);
static_assert(sizeof(OfflineSpeakerDiarizationSegment) == 16);
// speaker comes straight after the two floats at offset 8, and confidence follows it at 12.
static_assert(offsetof(OfflineSpeakerDiarizationSegment, speaker) == 8);
#endif

using CreateDiarizationFn = const OfflineSpeakerDiarization* (*)(const OfflineSpeakerDiarizationConfig*);
using DestroyDiarizationFn = void (*)(const OfflineSpeakerDiarization*);
using ProgressFn = int32_t (*)(int32_t done, int32_t total, void* arg);  // the answer is ignored
using ProcessFn = const OfflineSpeakerDiarizationResult* (*)(const OfflineSpeakerDiarization*, const float*, int32_t,
                                                             ProgressFn, void*);
using DestroyResultFn = void (*)(const OfflineSpeakerDiarizationResult*);
using NumSegmentsFn = int32_t (*)(const OfflineSpeakerDiarizationResult*);
using SortByStartFn = const OfflineSpeakerDiarizationSegment* (*)(const OfflineSpeakerDiarizationResult*);
using DestroySegmentFn = void (*)(const OfflineSpeakerDiarizationSegment*);
using CreateExtractorFn = const SpeakerEmbeddingExtractor* (*)(const SpeakerEmbeddingExtractorConfig*);
using DestroyExtractorFn = void (*)(const SpeakerEmbeddingExtractor*);
using DimFn = int32_t (*)(const SpeakerEmbeddingExtractor*);
using CreateStreamFn = const OnlineStream* (*)(const SpeakerEmbeddingExtractor*);
using DestroyStreamFn = void (*)(const OnlineStream*);
using AcceptWaveformFn = void (*)(const OnlineStream*, int32_t, const float*, int32_t);
using InputFinishedFn = void (*)(const OnlineStream*);
using ComputeEmbeddingFn = const float* (*)(const SpeakerEmbeddingExtractor*, const OnlineStream*);
using DestroyEmbeddingFn = void (*)(const float*);

}  // namespace corvane::diarization::sherpa
