#include "corvane/diarization/clustering.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "corvane/common/utf8.h"

namespace corvane::diarization {
namespace {

using Vectors = std::vector<std::vector<float>>;

float norm_of(const std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Per-cluster (or per-segment) vectors of one or both models.
struct Pair {
  std::vector<float> primary;
  std::vector<float> secondary;
};

struct Similarity {
  bool ensemble = false;
  float w = 1;
  float operator()(const Pair& a, const Pair& b) const {
    const float p = dot(a.primary, b.primary);
    if (!ensemble) return p;
    return w * p + (1 - w) * dot(a.secondary, b.secondary);
  }
};

// An optional "+", then ASCII digits that fit 64 bits; zero is no speaker number.
std::optional<uint64_t> speaker_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return n;
}

std::string letter_label(uint64_t n) {
  if (n <= 26) return std::string(1, char('A' + (n - 1)));
  return std::to_string(n);
}

}  // namespace

bool total_less(float a, float b) {
  auto key = [](float f) {
    auto i = std::bit_cast<int32_t>(f);
    return i ^ int32_t(uint32_t(i >> 31) >> 1);
  };
  return key(a) < key(b);
}

std::vector<std::vector<float>> l2_normalize_all(const Vectors& embeddings) {
  Vectors out;
  out.reserve(embeddings.size());
  for (const auto& v : embeddings) {
    std::vector<float> copy = v;
    const float n = norm_of(v);
    if (n > 1e-8f) {
      for (float& x : copy) x /= n;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<float> weighted_centroid(const std::vector<float>& durations, const Vectors& embeddings,
                                     const std::vector<std::size_t>& members) {
  const std::size_t d = embeddings.empty() ? 0 : embeddings.front().size();
  std::vector<float> acc(d, 0.0f);
  for (std::size_t m : members) {
    const auto& e = embeddings[m];
    const std::size_t n = std::min(d, e.size());
    for (std::size_t i = 0; i < n; ++i) acc[i] += durations[m] * e[i];
  }
  const float n = norm_of(acc);
  if (n > 1e-8f) {
    for (float& x : acc) x /= n;
  }
  return acc;
}

ClusteringResult cluster_speakers(const std::vector<RawSegment>& segments, const Vectors& primary_embeddings,
                                  const Vectors* secondary_embeddings, std::optional<uint64_t> max_speakers,
                                  float ensemble_weight, float threshold, float min_seed_duration) {
  const std::size_t n = segments.size();
  if (n == 0 || primary_embeddings.size() != n) return {};

  Similarity sim;
  sim.ensemble = secondary_embeddings != nullptr && secondary_embeddings->size() == n &&
                 !secondary_embeddings->front().empty();
  if (sim.ensemble) sim.w = std::clamp(ensemble_weight, 0.1f, 0.9f);

  const Vectors primary = l2_normalize_all(primary_embeddings);
  const Vectors secondary = sim.ensemble ? l2_normalize_all(*secondary_embeddings) : Vectors{};

  std::vector<float> duration(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float d = segments[i].end - segments[i].start;
    duration[i] = d > 0.05f ? d : 0.05f;  // a NaN length weighs the minimum too
  }

  auto centroid = [&](const std::vector<std::size_t>& members) {
    Pair c;
    c.primary = weighted_centroid(duration, primary, members);
    if (sim.ensemble) c.secondary = weighted_centroid(duration, secondary, members);
    return c;
  };

  std::vector<std::size_t> cluster_of(n, 0);
  const bool single = n == 1 || (max_speakers && *max_speakers <= 1);
  if (!single) {
    std::vector<std::size_t> seeds;
    for (std::size_t i = 0; i < n; ++i) {
      if (duration[i] >= min_seed_duration) seeds.push_back(i);
    }
    if (seeds.empty()) {
      seeds.resize(n);
      std::iota(seeds.begin(), seeds.end(), 0);
    }
    const bool capped = max_speakers.has_value();
    const std::size_t k = capped ? static_cast<std::size_t>(std::min<uint64_t>(*max_speakers, n)) : 0;
    if (capped && seeds.size() < *max_speakers) {
      std::vector<std::size_t> order(n);
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return total_less(duration[b], duration[a]); });
      order.resize(k);
      std::sort(order.begin(), order.end());
      seeds = std::move(order);
    }

    std::vector<std::vector<std::size_t>> clusters;
    for (std::size_t s : seeds) clusters.push_back({s});

    while (clusters.size() >= 2 && !(capped && clusters.size() <= *max_speakers)) {
      std::vector<Pair> centroids;
      for (const auto& c : clusters) centroids.push_back(centroid(c));
      float best = -2.0f;
      std::optional<std::pair<std::size_t, std::size_t>> pick;
      for (std::size_t j = 0; j < clusters.size(); ++j) {
        for (std::size_t l = j + 1; l < clusters.size(); ++l) {
          const float s = sim(centroids[j], centroids[l]);
          if (s > best) {  // the first maximum wins; NaN never does
            best = s;
            pick.emplace(j, l);
          }
        }
      }
      if (!pick || (!capped && best < threshold)) break;
      auto [j, l] = *pick;
      std::vector<std::size_t> moved = std::move(clusters[l]);
      clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(l));
      clusters[j].insert(clusters[j].end(), moved.begin(), moved.end());
    }

    std::vector<Pair> centroids;
    for (const auto& c : clusters) centroids.push_back(centroid(c));
    std::vector<bool> is_seed(n, false);
    for (std::size_t c = 0; c < clusters.size(); ++c) {
      for (std::size_t m : clusters[c]) {
        cluster_of[m] = c;
        is_seed[m] = true;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (is_seed[i]) continue;
      Pair own{primary[i], sim.ensemble ? secondary[i] : std::vector<float>{}};
      std::size_t best = 0;
      float best_sim = sim(own, centroids[0]);
      for (std::size_t c = 1; c < centroids.size(); ++c) {
        const float s = sim(own, centroids[c]);
        if (!total_less(s, best_sim)) {  // ties go to the later cluster
          best = c;
          best_sim = s;
        }
      }
      cluster_of[i] = best;
    }
  }

  ClusteringResult out;
  std::vector<std::optional<uint64_t>> label_of_cluster(n);
  std::vector<uint64_t> label(n);
  uint64_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto& l = label_of_cluster[cluster_of[i]];
    if (!l) l = next++;
    label[i] = *l;
    out.segments.push_back({*l, round_milli(segments[i].start), round_milli(segments[i].end)});
  }
  for (uint64_t k = 0; k < next; ++k) {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < n; ++i) {
      if (label[i] == k) members.push_back(i);
    }
    Pair c = centroid(members);
    SpeakerCentroid sc;
    sc.speaker_index = k;
    sc.primary_embedding = std::move(c.primary);
    if (sim.ensemble) sc.secondary_embedding = std::move(c.secondary);
    out.centroids.push_back(std::move(sc));
  }
  return out;
}

uint64_t count_speakers(const std::vector<SpeakerSegment>& segments) {
  std::set<uint64_t> labels;
  for (const auto& s : segments) labels.insert(s.speaker_index);
  return labels.size();
}

std::string speaker_display_name(std::string_view speaker_id, bool several_remote) {
  const std::string_view t = utf8::trim(speaker_id);
  if (t == "me") return "我方";
  if (t.starts_with("remote_")) {
    if (!several_remote) return "对方";
    if (auto n = speaker_number(t.substr(7))) return fmt::format("参会人 {}", letter_label(*n));
  }
  if (t.starts_with("spk_")) {
    if (auto n = speaker_number(t.substr(4))) return fmt::format("说话人 {}", letter_label(*n));
  }
  if (t.empty()) return "未知";
  return std::string(t);
}

}  // namespace corvane::diarization
