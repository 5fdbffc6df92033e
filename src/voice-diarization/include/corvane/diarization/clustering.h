// Speaker clustering of diarized segments, and the names shown for speaker ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/common/executor.h"
#include "corvane/diarization/types.h"

namespace corvane::diarization {

// A segment as the toolkit cut it: seconds, and its own cluster number.
struct RawSegment {
  float start = 0;
  float end = 0;
  int32_t speaker = 0;
};

// What cluster_speakers returns: labelled segments in input order, centroids by speaker index.
struct ClusteringResult {
  std::vector<SpeakerSegment> segments;
  std::vector<SpeakerCentroid> centroids;
};

inline constexpr float kDefaultEnsembleWeight = 0.55f;
inline constexpr float kDefaultClusterThreshold = 0.52f;
inline constexpr float kDefaultMinSeedDuration = 1.5f;

// Agglomerative clustering: long segments seed clusters, the most similar pair merges while it
// reaches `threshold` (or until `max_speakers` remain), the rest join their nearest cluster.
// Empty when there are no segments or the embedding count differs from the segment count.
// With an executor a long meeting's first similarity fill also runs on its free threads; the
// result is the same bit for bit, and without one the fill runs on the calling thread alone.
ClusteringResult cluster_speakers(const std::vector<RawSegment>& segments,
                                  const std::vector<std::vector<float>>& primary_embeddings,
                                  const std::vector<std::vector<float>>* secondary_embeddings,
                                  std::optional<uint64_t> max_speakers, float ensemble_weight, float threshold,
                                  float min_seed_duration, Executor* executor = nullptr);

// Duration-weighted mean of the members' embeddings (length of the first one), L2-normalised.
std::vector<float> weighted_centroid(const std::vector<float>& durations,
                                     const std::vector<std::vector<float>>& embeddings,
                                     const std::vector<std::size_t>& members);

// The vector divided by its norm; one of norm 1e-8 or less (or NaN) is left unchanged.
std::vector<float> l2_normalize(std::vector<float> v);
// l2_normalize of each.
std::vector<std::vector<float>> l2_normalize_all(const std::vector<std::vector<float>>& embeddings);

// Number of distinct speaker indices.
uint64_t count_speakers(const std::vector<SpeakerSegment>& segments);

// "我方", "对方", "参会人 B", "说话人 C", "未知", or the trimmed id itself.
std::string speaker_display_name(std::string_view speaker_id, bool several_remote);

// The IEEE total order of f32 values (negative NaN first, -0 before +0, positive NaN last).
bool total_less(float a, float b);

}  // namespace corvane::diarization
