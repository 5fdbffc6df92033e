// Clustering cost against the segment count up to a one-hour meeting; the bleed gate's real-time
// multiple on one hour of two tracks; a 10-minute diarization on the tiny test models, split into
// the time spent inside the toolkit and our own.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "corvane/common/executor.h"
#include "corvane/diarization/bleed_gate.h"
#include "corvane/diarization/clustering.h"
#include "corvane/diarization/engine.h"
#include "corvane/testing/support.h"

namespace {

using namespace corvane::diarization;
constexpr float kRate = 16000;

// A meeting of `segments` turns by eight speakers, 192-dimensional embeddings (a common model
// size) scattered around each speaker's direction; about two turns in three are seed-long.
struct Meeting {
  std::vector<RawSegment> segments;
  std::vector<std::vector<float>> embeddings;
};

Meeting meeting(std::size_t segments) {
  std::mt19937 gen(7);
  std::normal_distribution<float> g(0, 1);
  std::uniform_real_distribution<float> len(0.4f, 4.0f);
  constexpr std::size_t kDim = 192, kSpeakers = 8;
  std::vector<std::vector<float>> voices(kSpeakers, std::vector<float>(kDim));
  for (auto& v : voices)
    for (float& x : v) x = g(gen);
  Meeting m;
  float t = 0;
  for (std::size_t i = 0; i < segments; ++i) {
    const float l = len(gen);
    m.segments.push_back({t, t + l, 0});
    t += l + 0.2f;
    std::vector<float> e = voices[gen() % kSpeakers];
    for (float& x : e) x += 0.6f * g(gen);
    m.embeddings.push_back(std::move(e));
  }
  return m;
}

// With a pool the size of the engine's, which lends its free threads to the first fill; alone,
// as callers without an executor run it.
void cluster_meeting(benchmark::State& state, corvane::Executor* pool) {
  const Meeting m = meeting(static_cast<std::size_t>(state.range(0)));
  std::size_t speakers = 0;
  for (auto _ : state) {
    auto r = cluster_speakers(m.segments, m.embeddings, nullptr, std::nullopt, kDefaultEnsembleWeight,
                              kDefaultClusterThreshold, kDefaultMinSeedDuration, pool);
    speakers = r.centroids.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["speakers"] = double(speakers);
  state.SetComplexityN(state.range(0));
}
void BM_ClusterSpeakers(benchmark::State& state) {
  corvane::Executor pool(4);
  cluster_meeting(state, &pool);
}
void BM_ClusterSpeakersOneThread(benchmark::State& state) { cluster_meeting(state, nullptr); }
BENCHMARK(BM_ClusterSpeakers)->RangeMultiplier(2)->Range(125, 2000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ClusterSpeakersOneThread)->RangeMultiplier(2)->Range(1024, 2000)->Unit(benchmark::kMillisecond);

// One hour: the remote side talks half the time and leaks into the microphone 15 ms later at a
// third of its level; the user talks, louder, the other half.
void BM_BleedGateOneHour(benchmark::State& state) {
  const std::size_t n = 3600 * 16000;
  std::mt19937 gen(3);
  std::normal_distribution<float> g(0, 0.1f);
  std::vector<float> remote(n, 0.0f), mic(n, 0.0f);
  const std::size_t turn = 4 * 16000, delay = 240;
  for (std::size_t i = 0; i < n; ++i) {
    const bool remote_turn = (i / turn) % 2 == 0;
    if (remote_turn) remote[i] = g(gen);
    mic[i] = remote_turn ? 0.0f : 2.0f * g(gen);
  }
  for (std::size_t i = delay; i < n; ++i) mic[i] += 0.33f * remote[i - delay];
  float ratio = 0;
  for (auto _ : state) {
    auto r = apply_bleed_gate(mic, remote, 16000);
    ratio = r.suppressed_ratio;
    benchmark::DoNotOptimize(r);
  }
  state.counters["suppressed_ratio"] = ratio;
  state.counters["x_real_time"] = benchmark::Counter(3600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BleedGateOneHour)->Unit(benchmark::kMillisecond)->Iterations(2);

// Ten minutes of four alternating voices (tones the test models tell apart) with pauses.
void BM_DiarizeTenMinutes(benchmark::State& state) {
  std::vector<float> pcm;
  const float tones[] = {250, 600, 2500, 4000};
  for (int turn = 0; pcm.size() < std::size_t(600 * kRate); ++turn) {
    const float hz = tones[turn % 4];
    const std::size_t len = std::size_t((2.0f + float(turn % 3)) * kRate);
    for (std::size_t i = 0; i < len; ++i) pcm.push_back(0.3f * std::sin(2 * float(M_PI) * hz * float(i) / kRate));
    pcm.resize(pcm.size() + std::size_t(0.7f * kRate), 0.0f);
  }
  pcm.resize(std::size_t(600 * kRate));
  const std::string models = DIARIZATION_TEST_MODELS;
  DiarizationTimings timings;
  std::size_t speakers = 0, segments = 0;
  for (auto _ : state) {
    auto r = run_diarization(corvane::testing::sherpa_library(), models + "/spk_seg.onnx", models + "/spk_emb.onnx",
                             models + "/spk_emb_2.onnx", pcm, 4, std::nullopt, std::nullopt, &timings);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    speakers = r->speaker_count;
    segments = r->segments.size();
  }
  const double runs = double(state.iterations());
  state.counters["speakers"] = double(speakers);
  state.counters["segments"] = double(segments);
  state.counters["toolkit_s"] = timings.toolkit_s / runs;
  state.counters["ours_s"] = (timings.total_s - timings.toolkit_s) / runs;
  state.counters["ours_pct"] = 100.0 * (timings.total_s - timings.toolkit_s) / timings.total_s;
}
BENCHMARK(BM_DiarizeTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
