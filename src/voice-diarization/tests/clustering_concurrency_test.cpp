// A long meeting's clustering with its first fill shared out on an executor; a program of its own
// so that the ThreadSanitizer build compiles just this.
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "corvane/common/executor.h"
#include "corvane/diarization/clustering.h"

namespace corvane::diarization {
namespace {

using Vectors = std::vector<std::vector<float>>;

// Over 512 seeds, so the fill is shared out; a few voices and exactly repeated second-model
// embeddings keep equal similarities common, where a figure off by one bit changes a merge.
struct LongMeeting {
  std::vector<RawSegment> segments;
  Vectors primary, secondary;
};

LongMeeting long_meeting() {
  std::mt19937 gen(11);
  std::normal_distribution<float> g(0, 1);
  constexpr std::size_t kSegments = 640, kDim = 16;
  Vectors voices(7, std::vector<float>(kDim));
  for (auto& v : voices)
    for (float& x : v) x = g(gen);
  LongMeeting m;
  float t = 0;
  for (std::size_t i = 0; i < kSegments; ++i) {
    const float len = (gen() % 20 == 0) ? 0.8f : 2.0f + float(gen() % 3);
    m.segments.push_back({t, t + len, 0});
    t += len + 0.2f;
    auto e = voices[gen() % voices.size()];
    if (gen() % 2 == 0) e[gen() % kDim] += 0.3f * g(gen);
    m.primary.push_back(e);
    std::vector<float> s(9);
    for (float& x : s) x = g(gen);
    m.secondary.push_back(i > 0 && gen() % 2 == 0 ? m.secondary[gen() % i] : s);
  }
  return m;
}

void expect_same(const ClusteringResult& got, const ClusteringResult& want) {
  ASSERT_EQ(got.segments, want.segments);
  ASSERT_EQ(got.centroids.size(), want.centroids.size());
  for (std::size_t k = 0; k < want.centroids.size(); ++k) {
    EXPECT_EQ(got.centroids[k].speaker_index, want.centroids[k].speaker_index);
    EXPECT_EQ(got.centroids[k].primary_embedding, want.centroids[k].primary_embedding) << "speaker " << k;
    EXPECT_EQ(got.centroids[k].secondary_embedding, want.centroids[k].secondary_embedding) << "speaker " << k;
  }
}

// The fill on a pool gives what it gives on the calling thread alone, bit for bit, and never
// waits for a helper no thread is free to run: the pool's only thread held by other work, or
// the clustering itself running as the pool's job.
TEST(ClusteringOnExecutor, SharedFillMergesExactlyAsOneThreadWhateverThePoolIsDoing) {
  const LongMeeting m = long_meeting();
  struct Setting {
    float threshold;
    const Vectors* second;
  };
  for (const Setting& s : {Setting{0.3f, nullptr}, Setting{0.8f, nullptr}, Setting{0.5f, &m.secondary}}) {
    SCOPED_TRACE(::testing::Message() << "threshold " << s.threshold << (s.second ? ", two models" : ""));
    auto cluster = [&](Executor* pool) {
      return cluster_speakers(m.segments, m.primary, s.second, std::nullopt, 0.7f, s.threshold, kDefaultMinSeedDuration,
                              pool);
    };
    const ClusteringResult alone = cluster(nullptr);
    ASSERT_GT(alone.centroids.size(), 1u);
    {
      SCOPED_TRACE("free pool");
      Executor pool(4);
      expect_same(cluster(&pool), alone);
    }
    {
      SCOPED_TRACE("its only thread busy");
      Executor pool(1);
      std::promise<void> release;
      ASSERT_TRUE(pool.post([held = release.get_future().share()] { held.wait(); }));
      expect_same(cluster(&pool), alone);
      release.set_value();
    }
    {
      SCOPED_TRACE("the clustering is its only thread's job");
      Executor pool(1);
      std::promise<ClusteringResult> result;
      ASSERT_TRUE(pool.post([&] { result.set_value(cluster(&pool)); }));
      expect_same(result.get_future().get(), alone);
    }
  }
}

}  // namespace
}  // namespace corvane::diarization
