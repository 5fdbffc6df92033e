// The dictation pipeline with a recogniser and a worker that answer at once, so what is left is
// the pipeline itself: loading checks, detector gate, filtering, hints, guards, records. The
// counters split the time by stage (milliseconds per dictation); "own_ms" is everything but the
// recogniser (detector included). The record write waits for an fsync (BM_RecordFsync shows one
// alone); learned hotwords are written behind the answer. The "ram" case keeps the data root in
// a RAM folder, where an fsync costs nothing: its own_ms is the dictation's cost without fsync.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "corvane/common/gcc_string_alarm.h"
#include "corvane/core/pipelines.h"
#include "corvane/testing/support.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

using corvane::testing::write_file;

// About 5 s of made speech: the detector must find an utterance, or the pipeline stops there.
std::vector<float> speech_5s() {
  corvane::testing::TempDir d;
  auto s = corvane::testing::make_speech(
      d, "wo men ming tian xia wu san dian zai er hao hui yi shi tao lun qian yi fang an", "zh");
  std::size_t pad = s.size() < 80'000 ? (80'000 - s.size()) / 2 : 0;
  return corvane::testing::pad(s, pad, pad);
}

void BM_DictationPipeline(benchmark::State& state, bool in_ram) {
  if (in_ram && !fs::is_directory("/dev/shm")) {
    state.SkipWithError("no RAM folder at /dev/shm");
    return;
  }
  std::optional<corvane::testing::EnvScope> ram;
  if (in_ram) ram.emplace("TMPDIR", "/dev/shm");
  corvane::testing::TempDir tmp;
  const fs::path dir = tmp.path(), models = dir / "models";
  corvane::testing::write_models_folder(
      models, "segment=我们明天下午三点在二号会议室讨论 Kubernetes 集群迁移方案，记得带上 v2.3 的测试报告\n");
  write_file(models / "llm_pro.bin", "w");
  write_file(
      dir / "reply.json",
      R"({"ok":true,"ready":true,"text":"我们明天下午三点在二号会议室讨论 Kubernetes 集群迁移方案，记得带上 v2.3 的测试报告。"})");
  corvane::testing::EnvScope script("CORVANE_TEST_WORKER_SCRIPT", "reply_file");
  corvane::testing::EnvScope reply("CORVANE_TEST_WORKER_REPLY_FILE", (dir / "reply.json").string());
  auto e = core::create_engine((dir / "root").string(), models.string(), CORVANE_SCRIPTED_CRISPASR,
                               CORVANE_SCRIPTED_WORKER, corvane::testing::sherpa_library());
  std::vector<float> pcm = speech_5s();
  if (pcm.empty()) {
    state.SkipWithError("espeak-ng made no speech");
    return;
  }
  // The first dictation loads the recogniser and starts the worker: a cost paid once, not per dictation.
  if (auto first = core::process_dictation(*e, pcm, "stream_polished", "", false); !first.ok) {
    state.SkipWithError(first.error.c_str());
    return;
  }
  uint64_t asr_ms = 0, llm_ms = 0, runs = 0;
  core::DictationCost sum;
  uint64_t core::DictationCost::*const stages[] = {
      &core::DictationCost::loading_checks_ns, &core::DictationCost::filter_ns,       &core::DictationCost::hints_ns,
      &core::DictationCost::worker_ns,         &core::DictationCost::guards_ns,       &core::DictationCost::hotwords_ns,
      &core::DictationCost::numerals_ns,       &core::DictationCost::record_write_ns, &core::DictationCost::learning_ns,
      &core::DictationCost::export_ns};
  const char* names[] = {"loading_checks_ms", "filter_ms",   "hints_ms",        "worker_ms",   "guards_ms",
                         "hotwords_ms",       "numerals_ms", "record_write_ms", "learning_ms", "export_ms"};
  for (auto _ : state) {
    auto r = core::process_dictation(*e, pcm, "stream_polished", "", false);
    if (!r.ok) state.SkipWithError(r.error.c_str());
    if (r.skipped_silence) state.SkipWithError(("no text: " + r.guard_reason).c_str());
    asr_ms += r.asr_elapsed_ms;
    llm_ms += r.llm_elapsed_ms;
    for (auto stage : stages) sum.*stage += r.cost.*stage;
    ++runs;
  }
  auto per_run_ms = [&](uint64_t ns) { return static_cast<double>(ns) / 1e6 / static_cast<double>(runs); };
  state.counters["asr_ms"] = static_cast<double>(asr_ms) / static_cast<double>(runs);
  state.counters["llm_ms"] = static_cast<double>(llm_ms) / static_cast<double>(runs);
  uint64_t own = 0;
  for (std::size_t i = 0; i < std::size(stages); ++i) {
    state.counters[names[i]] = per_run_ms(sum.*stages[i]);
    own += sum.*stages[i];
  }
  state.counters["own_ms"] = per_run_ms(own);
  e.reset();
}
BENCHMARK_CAPTURE(BM_DictationPipeline, disk, false)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_DictationPipeline, ram, true)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The fsync a record write carries: a new file of a record's size written and synced.
CORVANE_GCC12_STRING_ALARM_OFF
void BM_RecordFsync(benchmark::State& state) {
  corvane::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string bytes(400, 'r');
  uint64_t n = 0;
  for (auto _ : state) {
    fs::path p = dir / ("r" + std::to_string(n++));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      state.SkipWithError("write failed");
    ::close(fd);
  }
}
CORVANE_GCC12_STRING_ALARM_ON
BENCHMARK(BM_RecordFsync)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
