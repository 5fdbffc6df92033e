#include "corvane/diarization/clustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace corvane::diarization {
namespace {

using Vectors = std::vector<std::vector<float>>;

std::vector<uint64_t> labels(const ClusteringResult& r) {
  std::vector<uint64_t> out;
  for (const auto& s : r.segments) out.push_back(s.speaker_index);
  return out;
}

ClusteringResult cluster(const std::vector<RawSegment>& segs, const Vectors& emb, const Vectors* second = nullptr,
                         std::optional<uint64_t> cap = std::nullopt, float threshold = kDefaultClusterThreshold,
                         float weight = kDefaultEnsembleWeight) {
  return cluster_speakers(segs, emb, second, cap, weight, threshold, kDefaultMinSeedDuration);
}

TEST(Clustering, MismatchedOrEmptyInputGivesNothing) {
  std::vector<RawSegment> three{{0, 2}, {2, 4}, {4, 6}};
  auto r = cluster(three, {{1, 0}, {0, 1}});
  EXPECT_TRUE(r.segments.empty());
  EXPECT_TRUE(r.centroids.empty());
  EXPECT_TRUE(cluster({}, {}).segments.empty());
}

TEST(Clustering, OneShortSegmentIsSpeakerZeroWithItsNormalisedEmbedding) {
  auto r = cluster({{1.0f, 1.2f}}, {{3, 4}});
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0], (SpeakerSegment{0, 1.0f, 1.2f}));
  ASSERT_EQ(r.centroids.size(), 1u);
  EXPECT_FLOAT_EQ(r.centroids[0].primary_embedding[0], 0.6f);
  EXPECT_FLOAT_EQ(r.centroids[0].primary_embedding[1], 0.8f);
  EXPECT_FALSE(r.centroids[0].secondary_embedding.has_value());
}

TEST(Clustering, WithoutLongSegmentsEverySegmentSeeds) {
  // 0.5, 1.0 and 1.2 s: none reaches 1.5 s, so all three seed and stay apart.
  auto r = cluster({{0, 0.5f}, {1, 2}, {3, 4.2f}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  EXPECT_EQ(labels(r), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(r.centroids.size(), 3u);
}

TEST(Clustering, CentroidsWeighByDurationWithAFloorOfFiftyMilliseconds) {
  // A zero-length segment weighs 0.05 against the other's 0.95.
  auto r = cluster({{0, 0}, {1, 1.95f}}, {{1, 0}, {0, 1}}, nullptr, 1);
  ASSERT_EQ(r.centroids.size(), 1u);
  const float n = std::sqrt(0.05f * 0.05f + 0.95f * 0.95f);
  EXPECT_NEAR(r.centroids[0].primary_embedding[0], 0.05f / n, 1e-6);
  EXPECT_NEAR(r.centroids[0].primary_embedding[1], 0.95f / n, 1e-6);
  EXPECT_EQ(labels(r), (std::vector<uint64_t>{0, 0}));
}

TEST(Clustering, SimilarLongSegmentsMergeAndShortOnesJoinTheirNearest) {
  std::vector<RawSegment> segs{{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 8.5f}, {9, 9.4f}};
  Vectors emb{{1, 0.1f}, {0.1f, 1}, {0.95f, 0.05f}, {0.05f, 0.9f}, {0.2f, 1}, {1, 0}};
  auto r = cluster(segs, emb);
  EXPECT_EQ(labels(r), (std::vector<uint64_t>{0, 1, 0, 1, 1, 0}));
  ASSERT_EQ(r.centroids.size(), 2u);
  EXPECT_EQ(r.centroids[1].speaker_index, 1u);
  EXPECT_GT(r.centroids[0].primary_embedding[0], 0.9f);
}

// The merge test compares 32-bit floats: a pair whose similarity equals the threshold merges,
// the next float up keeps it apart.
TEST(Clustering, ThresholdIsInclusiveInThirtyTwoBitFloats) {
  std::vector<RawSegment> segs{{0, 2}, {2, 4}};
  Vectors emb{{1, 0}, {0.52f, 0.8541663f}};
  // Cluster 0's centroid is exactly (1, 0), so the similarity is the first element of cluster 1's.
  const float sim = weighted_centroid({2, 2}, l2_normalize_all(emb), {1})[0];
  EXPECT_EQ(cluster(segs, emb, nullptr, std::nullopt, sim).centroids.size(), 1u);
  EXPECT_EQ(cluster(segs, emb, nullptr, std::nullopt, std::nextafter(sim, 2.0f)).centroids.size(), 2u);
  EXPECT_EQ(cluster(segs, emb, nullptr, std::nullopt, 0.519f).centroids.size(), 1u);
  EXPECT_EQ(cluster(segs, emb, nullptr, std::nullopt, 0.53f).centroids.size(), 2u);
}

TEST(Clustering, EnsembleNeedsAFullSecondListAndClampsItsWeight) {
  std::vector<RawSegment> segs{{0, 2}, {2, 4}};
  Vectors same{{1, 0}, {1, 0}}, apart{{1, 0}, {0, 1}};
  // Similarity is w·1 + (1−w)·0 = w: 0.05 acts as 0.1, which reaches a threshold of 0.08.
  EXPECT_EQ(cluster(segs, same, &apart, std::nullopt, 0.08f, 0.05f).centroids.size(), 1u);
  EXPECT_EQ(cluster(segs, same, &apart, std::nullopt, 0.12f, 0.05f).centroids.size(), 2u);
  // Similarity is 1 − w: 0.95 acts as 0.9.
  EXPECT_EQ(cluster(segs, apart, &same, std::nullopt, 0.08f, 0.95f).centroids.size(), 1u);

  auto both = cluster(segs, same, &apart, std::nullopt, 0.99f);
  ASSERT_EQ(both.centroids.size(), 2u);
  EXPECT_TRUE(both.centroids[0].secondary_embedding.has_value());

  Vectors first_empty{{}, {0, 1}}, short_list{{1, 0}};
  for (const Vectors* second : {&first_empty, &short_list}) {
    auto single = cluster(segs, same, second);
    ASSERT_EQ(single.centroids.size(), 1u);
    EXPECT_FALSE(single.centroids[0].secondary_embedding.has_value());
  }
}

TEST(Clustering, EqualSimilarityGoesToTheLaterCluster) {
  std::vector<RawSegment> segs{{0, 2}, {2, 4}, {4, 6}, {6, 6.5f}};
  auto r = cluster(segs, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}});
  EXPECT_EQ(labels(r), (std::vector<uint64_t>{0, 1, 2, 2}));
}

// Two clusters equally similar to the first (to the last bit) anywhere in its row: the earlier
// one is merged, whether the two lie side by side, a few apart or at the row's very end.
TEST(Clustering, AnEqualBestPartnerMergesTheEarlierOne) {
  struct Case {
    std::size_t first, second;
  };
  const Case cases[] = {{5, 6}, {1, 5}, {3, 11}, {10, 11}, {2, 9}};
  constexpr std::size_t kSegments = 12, kDim = 2 + kSegments;
  const float c = 0.9f, s = std::sqrt(1 - c * c);
  for (const Case& k : cases) {
    std::vector<RawSegment> segs;
    Vectors emb;
    for (std::size_t i = 0; i < kSegments; ++i) {
      segs.push_back({float(2 * i), float(2 * i + 2)});
      std::vector<float> e(kDim, 0.0f);
      if (i == 0) {
        e[0] = 1;
      } else if (i == k.first || i == k.second) {
        e[0] = c;  // the same first component and the rest in a dimension of its own
        e[i == k.first ? 1 : 2] = s;
      } else {
        e[2 + i] = 1;
      }
      emb.push_back(e);
    }
    std::vector<uint64_t> want(kSegments);
    for (std::size_t i = 0, next = 1; i < kSegments; ++i) want[i] = (i == 0 || i == k.first) ? 0 : next++;
    EXPECT_EQ(labels(cluster(segs, emb, nullptr, kSegments - 1)), want) << k.first << " and " << k.second;
  }
}

TEST(Clustering, LabelsFollowFirstAppearance) {
  // The first segment is short and joins the third seed cluster, which therefore is speaker 0.
  std::vector<RawSegment> segs{{0, 0.5f}, {1, 3}, {3, 5}, {5, 7}};
  auto r = cluster(segs, {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  EXPECT_EQ(labels(r), (std::vector<uint64_t>{0, 1, 2, 0}));
  ASSERT_EQ(r.centroids.size(), 3u);
  EXPECT_FLOAT_EQ(r.centroids[0].primary_embedding[2], 1.0f);
  for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(r.centroids[k].speaker_index, k);
}

TEST(Clustering, SpeakerCapOverridesTheThreshold) {
  std::vector<RawSegment> five{{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}};
  Vectors orthogonal{{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}};
  EXPECT_EQ(cluster(five, orthogonal).centroids.size(), 5u);
  EXPECT_EQ(cluster(five, orthogonal, nullptr, 3).centroids.size(), 3u);  // two merges below the threshold
  EXPECT_EQ(cluster(five, orthogonal, nullptr, 9).centroids.size(), 5u);  // no merge with fewer clusters than the cap

  // A cap of 1 needs no similarity at all: embeddings of different lengths still give one speaker.
  auto one = cluster(five, {{1}, {0, 1}, {}, {1, 2, 3}, {4}}, nullptr, 1);
  EXPECT_EQ(labels(one), (std::vector<uint64_t>(5, 0)));
}

TEST(Clustering, CapAboveTheSeedCountSeedsTheLongestSegments) {
  // One long segment; with a cap of 2 the 1.0 s segment seeds too, and the 0.5 s one joins it.
  std::vector<RawSegment> segs{{0, 2}, {2, 2.5f}, {3, 4}, {4, 4.2f}};
  Vectors emb{{1, 0}, {0, 1}, {0.1f, 1}, {1, 0.1f}};
  EXPECT_EQ(labels(cluster(segs, emb, nullptr, 2)), (std::vector<uint64_t>{0, 1, 1, 0}));
  EXPECT_EQ(labels(cluster(segs, emb)), (std::vector<uint64_t>{0, 0, 0, 0}));
}

TEST(Clustering, OutputTimesAreRoundedToMilliseconds) {
  auto r = cluster({{1.23449f, 2.0006f}}, {{1}});
  EXPECT_FLOAT_EQ(r.segments[0].start_s, 1.234f);
  EXPECT_FLOAT_EQ(r.segments[0].end_s, 2.001f);
}

TEST(Clustering, NormalisingLeavesTinyVectorsAlone) {
  auto out = l2_normalize_all({{3, 4}, {1e-9f, 0}, {}});
  EXPECT_FLOAT_EQ(out[0][1], 0.8f);
  EXPECT_EQ(out[1], (std::vector<float>{1e-9f, 0}));
  EXPECT_TRUE(out[2].empty());
}

TEST(Clustering, CountSpeakersCountsDistinctLabels) {
  EXPECT_EQ(count_speakers({}), 0u);
  EXPECT_EQ(count_speakers({{2, 0, 1}, {0, 1, 2}, {2, 2, 3}}), 2u);
}

TEST(Clustering, TotalOrderPlacesSignedZerosAndNaNs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(total_less(-nan, -1.0f));
  EXPECT_TRUE(total_less(-0.0f, 0.0f));
  EXPECT_FALSE(total_less(0.0f, -0.0f));
  EXPECT_TRUE(total_less(std::numeric_limits<float>::infinity(), nan));
}

TEST(SpeakerDisplayName, Table) {
  struct Case {
    const char* id;
    bool several;
    const char* want;
  } cases[] = {
      {"  me\t", false, "我方"},
      {"remote_3", false, "对方"},
      {"remote_x", false, "对方"},
      {"remote_3", true, "参会人 C"},
      {"remote_27", true, "参会人 27"},
      {"remote_26", true, "参会人 Z"},
      {"spk_+2", false, "说话人 B"},
      {"spk_1", true, "说话人 A"},
      {"spk_0", false, "spk_0"},
      {"spk_-1", false, "spk_-1"},
      {"spk_+", false, "spk_+"},
      {"spk_++1", false, "spk_++1"},
      {"remote_", true, "remote_"},
      {"remote_0", true, "remote_0"},
      {"", false, "未知"},
      {" \u3000 ", false, "未知"},
      {"Alice", false, "Alice"},
      {"spk_18446744073709551616", false, "spk_18446744073709551616"},
      {"spk_18446744073709551615", false, "说话人 18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(speaker_display_name(c.id, c.several), c.want) << c.id;
}

}  // namespace
}  // namespace corvane::diarization

namespace corvane::diarization {
namespace {

// The merge rounds written the plain way: all centroids and all pairs every round.
ClusteringResult reference_cluster(const std::vector<RawSegment>& segs, const Vectors& emb, std::optional<uint64_t> cap,
                                   float threshold, const Vectors* second = nullptr, float weight = 0.5f) {
  const std::size_t n = segs.size();
  const Vectors p = l2_normalize_all(emb);
  const Vectors q = second ? l2_normalize_all(*second) : Vectors(n);
  std::vector<float> dur(n);
  for (std::size_t i = 0; i < n; ++i) dur[i] = std::max(segs[i].end - segs[i].start, 0.05f);
  auto dot = [](const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += a[i] * b[i];
    return s;
  };
  // With a second model: the weighted mix of both similarities.
  auto similar = [&](const std::vector<float>& a, const std::vector<float>& a2, const std::vector<float>& b,
                     const std::vector<float>& b2) {
    return second ? weight * dot(a, b) + (1 - weight) * dot(a2, b2) : dot(a, b);
  };
  std::vector<std::size_t> seeds;
  for (std::size_t i = 0; i < n; ++i)
    if (dur[i] >= kDefaultMinSeedDuration) seeds.push_back(i);
  if (seeds.empty())
    for (std::size_t i = 0; i < n; ++i) seeds.push_back(i);
  if (cap && seeds.size() < *cap) {
    seeds.resize(n);
    std::iota(seeds.begin(), seeds.end(), 0);
    std::stable_sort(seeds.begin(), seeds.end(), [&](std::size_t a, std::size_t b) { return dur[a] > dur[b]; });
    seeds.resize(std::min<std::size_t>(*cap, n));
    std::sort(seeds.begin(), seeds.end());
  }
  std::vector<std::vector<std::size_t>> cl;
  for (std::size_t s : seeds) cl.push_back({s});
  while (cl.size() >= 2 && !(cap && cl.size() <= *cap)) {
    Vectors c, c2(cl.size());
    for (const auto& m : cl) c.push_back(weighted_centroid(dur, p, m));
    if (second)
      for (std::size_t k = 0; k < cl.size(); ++k) c2[k] = weighted_centroid(dur, q, cl[k]);
    float best = -2;
    std::size_t bj = 0, bl = 0;
    bool taken = false;
    for (std::size_t j = 0; j < cl.size(); ++j)
      for (std::size_t l = j + 1; l < cl.size(); ++l)
        if (similar(c[j], c2[j], c[l], c2[l]) > best)
          best = similar(c[j], c2[j], c[l], c2[l]), bj = j, bl = l, taken = true;
    if (!taken || (!cap && best < threshold)) break;
    auto moved = cl[bl];
    cl.erase(cl.begin() + std::ptrdiff_t(bl));
    cl[bj].insert(cl[bj].end(), moved.begin(), moved.end());
  }
  Vectors c, c2(cl.size());
  for (const auto& m : cl) c.push_back(weighted_centroid(dur, p, m));
  if (second)
    for (std::size_t k = 0; k < cl.size(); ++k) c2[k] = weighted_centroid(dur, q, cl[k]);
  std::vector<std::size_t> of(n, SIZE_MAX);
  for (std::size_t k = 0; k < cl.size(); ++k)
    for (std::size_t m : cl[k]) of[m] = k;
  for (std::size_t i = 0; i < n; ++i) {
    if (of[i] != SIZE_MAX) continue;
    std::size_t b = 0;
    for (std::size_t k = 1; k < c.size(); ++k)
      if (!total_less(similar(p[i], q[i], c[k], c2[k]), similar(p[i], q[i], c[b], c2[b]))) b = k;
    of[i] = b;
  }
  ClusteringResult r;
  std::vector<std::optional<uint64_t>> label(n);
  uint64_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!label[of[i]]) label[of[i]] = next++;
    r.segments.push_back({*label[of[i]], round_milli(segs[i].start), round_milli(segs[i].end)});
  }
  return r;
}

// Kept similarities must pick exactly the pairs a full recomputation picks, ties included: the
// embeddings repeat a few directions so equal similarities are common.
TEST(Clustering, KeptSimilaritiesMergeExactlyAsAFullRecomputation) {
  std::mt19937 gen(42);
  std::uniform_real_distribution<float> u(0, 1);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 5 + gen() % 120;
    const std::size_t directions = 2 + gen() % 6;
    Vectors base;
    for (std::size_t d = 0; d < directions; ++d) base.push_back({u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f, u(gen)});
    std::vector<RawSegment> segs;
    Vectors emb;
    float t = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float len = (gen() % 4 == 0) ? 0.5f : 1.5f + float(gen() % 3);  // many equal durations
      segs.push_back({t, t + len, 0});
      t += len + 0.25f;
      auto e = base[gen() % directions];
      if (gen() % 3 == 0) e[gen() % 4] += 0.1f * u(gen);
      emb.push_back(e);
    }
    const std::optional<uint64_t> cap = round % 3 == 0 ? std::optional<uint64_t>(2 + gen() % 4) : std::nullopt;
    const float threshold = 0.2f + 0.7f * u(gen);
    auto want = reference_cluster(segs, emb, cap, threshold);
    auto got = cluster_speakers(segs, emb, nullptr, cap, kDefaultEnsembleWeight, threshold, kDefaultMinSeedDuration);
    ASSERT_EQ(got.segments, want.segments) << "round " << round;
  }
}

// A long meeting takes the paths a short one does not: a first fill in pieces (here on one thread),
// many column panels and repeated compaction. Longer embeddings with repeated directions keep
// equal similarities common there too.
TEST(Clustering, LongMeetingsMergeExactlyAsAFullRecomputation) {
  std::mt19937 gen(7);
  std::normal_distribution<float> g(0, 1);
  constexpr std::size_t kSegments = 560, kDim = 12;
  Vectors voices(6, std::vector<float>(kDim));
  for (auto& v : voices)
    for (float& x : v) x = g(gen);
  std::vector<RawSegment> segs;
  Vectors emb;
  float t = 0;
  for (std::size_t i = 0; i < kSegments; ++i) {
    const float len = (gen() % 25 == 0) ? 0.8f : 2.0f + float(gen() % 3);  // over 512 seeds
    segs.push_back({t, t + len, 0});
    t += len + 0.2f;
    auto e = voices[gen() % voices.size()];
    if (gen() % 2 == 0) e[gen() % kDim] += 0.3f * g(gen);
    emb.push_back(e);
  }
  // A second model's embeddings: a few directions of another length, often repeated exactly.
  Vectors second;
  for (std::size_t i = 0; i < kSegments; ++i) {
    std::vector<float> e(7);
    for (float& x : e) x = g(gen);
    second.push_back(i > 0 && gen() % 2 == 0 ? second[gen() % i] : e);
  }
  struct Case {
    float threshold;
    const Vectors* second;
  };
  for (const Case& k : {Case{0.3f, nullptr}, Case{0.8f, nullptr}, Case{0.5f, &second}}) {
    const float threshold = k.threshold;
    auto want = reference_cluster(segs, emb, std::nullopt, threshold, k.second, 0.7f);
    auto got = cluster_speakers(segs, emb, k.second, std::nullopt, 0.7f, threshold, kDefaultMinSeedDuration);
    ASSERT_EQ(got.segments, want.segments) << "threshold " << threshold;
    if (k.second) continue;  // the plain centroids below are of the first model only
    // Each speaker's centroid summed member by member in input order, written the plain way.
    const Vectors unit = l2_normalize_all(emb);
    ASSERT_EQ(got.centroids.size(), count_speakers(got.segments));
    for (const auto& c : got.centroids) {
      std::vector<float> sum(kDim, 0.0f);
      for (std::size_t i = 0; i < kSegments; ++i) {
        if (got.segments[i].speaker_index != c.speaker_index) continue;
        const float weight = std::max(segs[i].end - segs[i].start, 0.05f);
        for (std::size_t k = 0; k < kDim; ++k) sum[k] += weight * unit[i][k];
      }
      float norm = 0;
      for (float x : sum) norm += x * x;
      for (float& x : sum) x /= std::sqrt(norm);
      EXPECT_EQ(c.primary_embedding, sum) << "speaker " << c.speaker_index;
    }
  }
}

}  // namespace
}  // namespace corvane::diarization
