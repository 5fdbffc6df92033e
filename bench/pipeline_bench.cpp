// The dictation pipeline with a recogniser and a worker that answer at once, so what is left is
// the pipeline itself: loading checks, detector gate, filtering, hints, guards, records.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/core/pipelines.h"
#include "corvane/testing/support.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

using corvane::testing::write_file;

std::vector<float> tone_speech(std::size_t n) {
  // Speech-like bursts: the detector's gate must run over real signal.
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.3f * static_cast<float>(std::sin(i * 0.05) * std::sin(i * 0.0007)) *
           static_cast<float>((i / 4000) % 2);
  return v;
}

void BM_DictationPipeline(benchmark::State& state) {
  corvane::testing::TempDir tmp;
  const fs::path dir = tmp.path(), models = dir / "models";
  corvane::testing::write_models_folder(
      models, "segment=我们明天下午三点在二号会议室讨论 Kubernetes 集群迁移方案，记得带上 v2.3 的测试报告\n");
  write_file(models / "llm_pro.bin", "w");
  write_file(dir / "reply.json",
        R"({"ok":true,"ready":true,"text":"我们明天下午三点在二号会议室讨论 Kubernetes 集群迁移方案，记得带上 v2.3 的测试报告。"})");
  ::setenv("CORVANE_TEST_WORKER_SCRIPT", "reply_file", 1);
  ::setenv("CORVANE_TEST_WORKER_REPLY_FILE", (dir / "reply.json").c_str(), 1);
  auto e = core::create_engine((dir / "root").string(), models.string(), CORVANE_SCRIPTED_CRISPASR, CORVANE_SCRIPTED_WORKER,
                               corvane::testing::sherpa_library());
  std::vector<float> pcm = tone_speech(80'000);  // 5 s
  uint64_t asr_ms = 0, llm_ms = 0, runs = 0;
  for (auto _ : state) {
    auto r = core::process_dictation(*e, pcm, "stream_polished", "", false);
    if (!r.ok) state.SkipWithError(r.error.c_str());
    asr_ms += r.asr_elapsed_ms;
    llm_ms += r.llm_elapsed_ms;
    ++runs;
  }
  state.counters["asr_ms"] = static_cast<double>(asr_ms) / static_cast<double>(runs);
  state.counters["llm_ms"] = static_cast<double>(llm_ms) / static_cast<double>(runs);
  e.reset();
}
BENCHMARK(BM_DictationPipeline)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WorkerHealthRoundTrip(benchmark::State& state) {
  if (!fs::exists(CORVANE_WORKER_PROGRAM) || !fs::exists(CORVANE_TINY_MODEL)) {
    state.SkipWithError("worker not built");
    return;
  }
  auto c = llm::spawn_worker(CORVANE_WORKER_PROGRAM, CORVANE_TINY_MODEL, 512, 2, 0);
  if (!c) {
    state.SkipWithError(c.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(llm::worker_health(**c));
}
BENCHMARK(BM_WorkerHealthRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
