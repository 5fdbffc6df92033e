#include "corvane/diarization/clustering.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "corvane/common/utf8.h"

namespace corvane::diarization {
namespace {

using Vectors = std::vector<std::vector<float>>;
using V4 = float __attribute__((vector_size(16)));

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

// The two halves of weighted_centroid: the duration-weighted sum, added member by member in
// order (so a sum can be carried on with more members), and its normalised copy.
void add_weighted(std::vector<float>& acc, const std::vector<float>& durations, const Vectors& embeddings,
                  const std::vector<std::size_t>& members) {
  for (std::size_t m : members) {
    const auto& e = embeddings[m];
    const std::size_t n = std::min(acc.size(), e.size());
    const float w = durations[m];
    std::size_t i = 0;
    // Each element is its own sum over the members, so lanes across elements keep every order.
    for (; i + 4 <= n; i += 4) {
      V4 sum, x;
      std::memcpy(&sum, acc.data() + i, sizeof sum);
      std::memcpy(&x, e.data() + i, sizeof x);
      sum += (V4{} + w) * x;
      std::memcpy(acc.data() + i, &sum, sizeof sum);
    }
    for (; i < n; ++i) acc[i] += w * e[i];
  }
}

std::vector<float> normalized_sum(std::vector<float> acc) {
  const float n = norm_of(acc);
  if (n > 1e-8f) {
    for (float& x : acc) x /= n;
  }
  return acc;
}

// Per-cluster (or per-segment) vectors of one or both models.
struct Pair {
  std::vector<float> primary;
  std::vector<float> secondary;
};

// What clusters are made of: per segment its duration and normalised embedding(s).
struct Segments {
  const std::vector<float>& duration;
  const Vectors& primary;
  const Vectors& secondary;
  bool ensemble;

  // The weighted sums of the members' embeddings, in member order.
  Pair sum_of(const std::vector<std::size_t>& members) const {
    Pair sum;
    sum.primary.assign(primary.empty() ? 0 : primary.front().size(), 0.0f);
    if (ensemble) sum.secondary.assign(secondary.front().size(), 0.0f);
    extend(sum, members);
    return sum;
  }
  // Carries the sums on with more members, as if they had been summed from the start.
  void extend(Pair& sum, const std::vector<std::size_t>& members) const {
    add_weighted(sum.primary, duration, primary, members);
    if (ensemble) add_weighted(sum.secondary, duration, secondary, members);
  }
  Pair centroid_of(const Pair& sum) const {
    Pair c;
    c.primary = normalized_sum(sum.primary);
    if (ensemble) c.secondary = normalized_sum(sum.secondary);
    return c;
  }
  Pair centroid(const std::vector<std::size_t>& members) const { return centroid_of(sum_of(members)); }
};

// Vectors of one length kept as columns in panels of kPanel: element i of vector x sits at
// `data[(x / kPanel) * d * kPanel + i * kPanel + x % kPanel]`, so one vector's dot products with
// a whole panel read memory in order. Each product keeps its own sequential sum over i, so every
// result equals dot(a, vector x) bit for bit; only independent sums run side by side in lanes.
constexpr std::size_t kPanel = 64;

// Sums of `a` with the columns of one panel, eight vectors of lanes at a time in registers.
template <class V>
inline void panel_dots(const float* a, std::size_t d, const float* panel, float* out) {
  constexpr std::size_t L = sizeof(V) / sizeof(float), K = 8;
  static_assert(kPanel % (L * K) == 0);
  for (std::size_t c = 0; c < kPanel; c += L * K) {
    V s[K] = {};
    for (std::size_t i = 0; i < d; ++i) {
      const V av = V{} + a[i];
      const float* row = panel + i * kPanel + c;
#pragma GCC unroll 8
      for (std::size_t k = 0; k < K; ++k) {
        V b;
        std::memcpy(&b, row + k * L, sizeof b);
        s[k] += av * b;
      }
    }
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) std::memcpy(out + c + k * L, &s[k], sizeof s[k]);
  }
}

#if defined(__x86_64__) && !defined(__AVX__)
using V8 = float __attribute__((vector_size(32)));
// Eight lanes where the processor has them. Plain AVX has no fused multiply-add, so each step
// stays a rounded product followed by a rounded sum, as in the four-lane form.
__attribute__((target("avx"), flatten)) void panel_dots_avx(const float* a, std::size_t d, const float* panel,
                                                            float* out) {
  panel_dots<V8>(a, d, panel, out);
}
bool have_avx() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return have;
}
#endif

class Panels {
 public:
  Panels(std::size_t d, std::size_t count) : d_(d), data_(d * padded(count), 0.0f) {}
  void store(std::size_t x, const std::vector<float>& v) {
    float* column = data_.data() + (x / kPanel) * d_ * kPanel + x % kPanel;
    for (std::size_t i = 0; i < d_; ++i) column[i * kPanel] = v[i];
  }
  // Dot products of `a` with vectors [from, to) into out[from, to); out holds padded(to) values
  // and its other entries of the panels touched are overwritten.
  void dots(const float* a, std::size_t from, std::size_t to, float* out) const {
    for (std::size_t p = from / kPanel; p * kPanel < to; ++p) {
      const float* panel = data_.data() + p * d_ * kPanel;
#if defined(__x86_64__) && !defined(__AVX__)
      if (have_avx()) {
        panel_dots_avx(a, d_, panel, out + p * kPanel);
        continue;
      }
#endif
      panel_dots<V4>(a, d_, panel, out + p * kPanel);
    }
  }
  static std::size_t padded(std::size_t count) { return (count + kPanel - 1) / kPanel * kPanel; }

 private:
  std::size_t d_;
  std::vector<float> data_;
};

// The index in [from, to) a sequential scan keeping the first value greater than `best` and
// than every value before it ends at, with `best` set to that value; SIZE_MAX when none is
// greater. Lanes keep their own first maximum; across lanes the lowest index of equal maxima
// wins, which is where the sequential scan stops, NaN and ties included.
std::size_t first_max(const float* v, std::size_t from, std::size_t to, float& best) {
  using I4 = int32_t __attribute__((vector_size(16)));
  std::size_t found = SIZE_MAX;
  std::size_t x = from;
  if (to - from >= 8 && to <= std::size_t(INT32_MAX)) {
    V4 lane_best = V4{} + best;
    I4 lane_index = I4{} - 1;
    const int32_t f = int32_t(from);
    I4 index = {f, f + 1, f + 2, f + 3};
    for (; x + 4 <= to; x += 4) {
      V4 value;
      std::memcpy(&value, v + x, sizeof value);
      const I4 greater = value > lane_best;
      lane_best = greater ? value : lane_best;
      lane_index = greater ? index : lane_index;
      index += 4;
    }
    for (int k = 0; k < 4; ++k) {
      if (lane_index[k] < 0) continue;
      const std::size_t at = std::size_t(lane_index[k]);
      if (found == SIZE_MAX || lane_best[k] > best || (lane_best[k] == best && at < found)) {
        best = lane_best[k];
        found = at;
      }
    }
  }
  for (; x < to; ++x) {
    if (v[x] > best) {
      best = v[x];
      found = x;
    }
  }
  return found;
}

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

// Seeds start one cluster each; the most similar pair (the first maximum in pair order) merges
// until it falls below the threshold, or, with a cap, until the cap is met. A merge changes one
// centroid only, so the other centroids, the pair similarities and every row's best partner are
// kept between rounds and only what the merge touched is computed again: each kept figure is
// the one a full recomputation would give, bit for bit.
class SeedMerger {
 public:
  SeedMerger(const std::vector<std::size_t>& seeds, const Segments& segs, const Similarity& sim, Executor* executor)
      : segs_(segs), sim_(sim), executor_(executor), count_(seeds.size()), members_(count_), sums_(count_),
        centroids_(count_), alive_(count_, 1), remaining_(count_) {
    for (std::size_t s = 0; s < count_; ++s) {
      members_[s] = {seeds[s]};
      sums_[s] = segs_.sum_of(members_[s]);
      centroids_[s] = segs_.centroid_of(sums_[s]);
    }
  }

  std::vector<std::vector<std::size_t>> run(std::optional<std::size_t> cap, float threshold) {
    auto done = [&] { return remaining_ < 2 || (cap && remaining_ <= *cap); };
    if (done()) return std::move(members_);
    start();
    while (!done()) {
      if (count_ > 64 && remaining_ * 2 < count_) compact();
      float best = -2.0f;
      std::size_t j = kNone;
      for (std::size_t i = 0; i < count_; ++i) {
        if (alive_[i] && row_partner_[i] != kNone && row_best_[i] > best) {
          best = row_best_[i];
          j = i;
        }
      }
      if (j == kNone || (!cap && best < threshold)) break;
      merge(j, row_partner_[j]);
    }
    std::vector<std::vector<std::size_t>> out;
    for (std::size_t s = 0; s < count_; ++s) {
      if (alive_[s]) out.push_back(std::move(members_[s]));
    }
    return out;
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  // The first fill runs on at most this many threads, in this many pieces of interleaved rows
  // (equal work each), so a helper that starts late or not at all costs little.
  static constexpr unsigned kFillThreads = 4;
  static constexpr std::size_t kFillPieces = 16;

  // Only the upper triangle (first index lower) is kept.
  float& at(std::size_t a, std::size_t b) { return similarity_[a * count_ + b]; }

  // Every centroid has the length of the first embedding; kept as columns, so one centroid's
  // similarities with all others come in one pass.
  void store_column(std::size_t x) {
    columns_.store(x, centroids_[x].primary);
    if (sim_.ensemble) columns2_.store(x, centroids_[x].secondary);
  }

  // Row j's similarities with the clusters from `from` on, computed into the given buffers.
  void fill_row_with(std::size_t j, std::size_t from, std::vector<float>& values, std::vector<float>& values2) {
    columns_.dots(centroids_[j].primary.data(), from, count_, values.data());
    if (sim_.ensemble) {
      columns2_.dots(centroids_[j].secondary.data(), from, count_, values2.data());
      for (std::size_t x = from; x < count_; ++x) values[x] = sim_.w * values[x] + (1 - sim_.w) * values2[x];
    }
    for (std::size_t x = from; x < count_; ++x) {
      if (x != j && alive_[x]) at(std::min(j, x), std::max(j, x)) = values[x];
    }
  }

  void fill_row(std::size_t j, std::size_t from) { fill_row_with(j, from, buffers_[0], buffers_[1]); }

  // Merged-away partners hold -inf (see merge), which never beats the starting -2, so the scan
  // needs no look at `alive_`; a similarity itself is never below -2.
  void rescan(std::size_t i) {
    row_best_[i] = -2.0f;
    row_partner_[i] = first_max(&at(i, 0), i + 1, count_, row_best_[i]);
  }

  // The whole matrix and every row's best partner.
  void start() {
    // Every entry read is written first: no need to clear it.
    similarity_ = std::make_unique_for_overwrite<float[]>(count_ * count_);
    d_ = centroids_[0].primary.size();
    d2_ = centroids_[0].secondary.size();
    columns_ = Panels(d_, count_);
    columns2_ = Panels(d2_, count_);
    for (std::size_t x = 0; x < count_; ++x) store_column(x);
    // The first fill writes each row's own part of the matrix only, so for a long meeting its
    // rows are dealt out in pieces to this thread and the executor's free ones, every row's
    // figures being what one thread would compute.
    const std::size_t padded = Panels::padded(count_);
    buffers_.assign(2, std::vector<float>(padded));
    const unsigned cores = std::thread::hardware_concurrency();
    if (executor_ != nullptr && count_ >= 512 && cores > 1) {
      executor_->run_pieces(kFillPieces, std::min(cores, kFillThreads) - 1, [&](std::size_t piece) {
        std::vector<float> values(padded), values2(padded);
        for (std::size_t j = piece; j < count_; j += kFillPieces) fill_row_with(j, j + 1, values, values2);
      });
    } else {
      for (std::size_t j = 0; j < count_; ++j) fill_row(j, j + 1);
    }
    // Per row, the first partner after it with the highest similarity (strictly greater wins).
    row_best_.assign(count_, -2.0f);
    row_partner_.assign(count_, kNone);
    for (std::size_t i = 0; i < count_; ++i) rescan(i);
  }

  // Cluster l joins cluster j (j's row holds the best pair); only what that touched is redone.
  void merge(std::size_t j, std::size_t l) {
    segs_.extend(sums_[j], members_[l]);
    members_[j].insert(members_[j].end(), members_[l].begin(), members_[l].end());
    members_[l].clear();
    alive_[l] = 0;
    for (std::size_t i = 0; i < l; ++i) at(i, l) = -std::numeric_limits<float>::infinity();
    --remaining_;
    centroids_[j] = segs_.centroid_of(sums_[j]);
    store_column(j);
    fill_row(j, 0);
    for (std::size_t i = 0; i < l; ++i) {
      if (!alive_[i]) continue;
      if (i == j || row_partner_[i] == l) {
        rescan(i);
      } else if (row_partner_[i] == j) {
        // Every entry before j is below the old best and none after it above: a figure that did
        // not fall keeps j the first maximum.
        const float v = at(i, j);
        if (v >= row_best_[i]) {
          row_best_[i] = v;
        } else {
          rescan(i);
        }
      } else if (i < j) {
        const float v = at(i, j);
        if (v > row_best_[i] || (row_partner_[i] != kNone && v == row_best_[i] && j < row_partner_[i])) {
          row_best_[i] = v;
          row_partner_[i] = j;
        }
      }
    }
  }

  // Merged-away slots are dropped once they are half of all, keeping the order of the rest.
  void compact() {
    std::vector<std::size_t> keep, slot_of(count_, kNone);
    for (std::size_t s = 0; s < count_; ++s) {
      if (alive_[s]) {
        slot_of[s] = keep.size();
        keep.push_back(s);
      }
    }
    const std::size_t n = keep.size();
    auto kept = std::make_unique_for_overwrite<float[]>(n * n);
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = a + 1; b < n; ++b) kept[a * n + b] = similarity_[keep[a] * count_ + keep[b]];
    }
    std::vector<std::vector<std::size_t>> kept_members(n);
    std::vector<Pair> kept_sums(n), kept_centroids(n);
    std::vector<float> kept_best(n);
    std::vector<std::size_t> kept_partner(n);
    for (std::size_t a = 0; a < n; ++a) {
      kept_members[a] = std::move(members_[keep[a]]);
      kept_sums[a] = std::move(sums_[keep[a]]);
      kept_centroids[a] = std::move(centroids_[keep[a]]);
      kept_best[a] = row_best_[keep[a]];
      kept_partner[a] = row_partner_[keep[a]] == kNone ? kNone : slot_of[row_partner_[keep[a]]];
    }
    count_ = n;
    similarity_ = std::move(kept);
    members_ = std::move(kept_members);
    sums_ = std::move(kept_sums);
    centroids_ = std::move(kept_centroids);
    row_best_ = std::move(kept_best);
    row_partner_ = std::move(kept_partner);
    alive_.assign(n, 1);
    columns_ = Panels(d_, n);
    columns2_ = Panels(d2_, n);
    for (std::size_t x = 0; x < n; ++x) store_column(x);
  }

  const Segments& segs_;
  const Similarity& sim_;
  Executor* const executor_;
  std::size_t count_;  // slots, merged-away ones included until a compaction
  std::vector<std::vector<std::size_t>> members_;
  std::vector<Pair> sums_, centroids_;
  std::vector<char> alive_;
  std::size_t remaining_;  // live clusters
  std::unique_ptr<float[]> similarity_;
  std::size_t d_ = 0, d2_ = 0;
  Panels columns_{0, 0}, columns2_{0, 0};
  std::vector<std::vector<float>> buffers_;
  std::vector<float> row_best_;
  std::vector<std::size_t> row_partner_;
};

std::vector<std::vector<std::size_t>> merge_seed_clusters(const std::vector<std::size_t>& seeds, const Segments& segs,
                                                          const Similarity& sim, std::optional<std::size_t> cap,
                                                          float threshold, Executor* executor) {
  return SeedMerger(seeds, segs, sim, executor).run(cap, threshold);
}

}  // namespace

bool total_less(float a, float b) { return std::is_lt(std::strong_order(a, b)); }

std::vector<float> l2_normalize(std::vector<float> v) { return normalized_sum(std::move(v)); }

std::vector<std::vector<float>> l2_normalize_all(const Vectors& embeddings) {
  Vectors out;
  out.reserve(embeddings.size());
  for (const auto& v : embeddings) out.push_back(normalized_sum(v));
  return out;
}

std::vector<float> weighted_centroid(const std::vector<float>& durations, const Vectors& embeddings,
                                     const std::vector<std::size_t>& members) {
  std::vector<float> acc(embeddings.empty() ? 0 : embeddings.front().size(), 0.0f);
  add_weighted(acc, durations, embeddings, members);
  return normalized_sum(std::move(acc));
}

ClusteringResult cluster_speakers(const std::vector<RawSegment>& segments, const Vectors& primary_embeddings,
                                  const Vectors* secondary_embeddings, std::optional<uint64_t> max_speakers,
                                  float ensemble_weight, float threshold, float min_seed_duration, Executor* executor) {
  const std::size_t n = segments.size();
  if (n == 0 || primary_embeddings.size() != n) return {};

  Similarity sim;
  sim.ensemble =
      secondary_embeddings != nullptr && secondary_embeddings->size() == n && !secondary_embeddings->front().empty();
  if (sim.ensemble) sim.w = std::clamp(ensemble_weight, 0.1f, 0.9f);

  const Vectors primary = l2_normalize_all(primary_embeddings);
  const Vectors secondary = sim.ensemble ? l2_normalize_all(*secondary_embeddings) : Vectors{};

  std::vector<float> duration(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float d = segments[i].end - segments[i].start;
    duration[i] = d > 0.05f ? d : 0.05f;  // a NaN length weighs the minimum too
  }

  const Segments segs{duration, primary, secondary, sim.ensemble};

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

    std::vector<std::vector<std::size_t>> clusters = merge_seed_clusters(
        seeds, segs, sim, capped ? std::optional<std::size_t>(*max_speakers) : std::nullopt, threshold, executor);

    std::vector<Pair> centroids;
    for (const auto& c : clusters) centroids.push_back(segs.centroid(c));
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
  std::vector<std::vector<std::size_t>> members_of_label;  // segments in input order
  for (std::size_t i = 0; i < n; ++i) {
    auto& l = label_of_cluster[cluster_of[i]];
    if (!l) {
      l = members_of_label.size();
      members_of_label.emplace_back();
    }
    members_of_label[*l].push_back(i);
    out.segments.push_back({*l, round_milli(segments[i].start), round_milli(segments[i].end)});
  }
  for (uint64_t k = 0; k < members_of_label.size(); ++k) {
    Pair c = segs.centroid(members_of_label[k]);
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
