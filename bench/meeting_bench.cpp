// One meeting of N minutes on two tracks (microphone speech, remote "voices" as tones the test
// diarization models separate), with the scripted recogniser and worker answering at once, so
// what is measured is the pipeline itself. The meeting runs in a child process of its own so that
// its peak memory can be read apart from the benchmark's and from the timing of its stages, which
// runs in a second child.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "corvane/common/time.h"
#include "corvane/core/meeting.h"
#include "corvane/diarization/bleed_gate.h"
#include "corvane/diarization/engine.h"
#include "corvane/testing/support.h"
#include "corvane_core.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
constexpr std::size_t kRate = 16'000;

struct Tracks {
  std::vector<float> mic, system;
};

// 20 s cycles: speech on the microphone for 8 s, then a remote tone for 8 s (dark and bright in turn).
Tracks make_tracks(const std::vector<float>& speech, std::size_t minutes) {
  const std::size_t cycle = 20 * kRate, n = minutes * 60 * kRate;
  Tracks t{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  for (std::size_t at = 0, k = 0; at < n; at += cycle, ++k) {
    for (std::size_t i = 0; i < 8 * kRate && at + i < n; ++i) t.mic[at + i] = speech[i % speech.size()];
    const float hz = k % 2 ? 2500.0f : 300.0f;
    for (std::size_t i = 0; i < 8 * kRate && at + 10 * kRate + i < n; ++i)
      t.system[at + 10 * kRate + i] = 0.3f * std::sin(2.0f * float(M_PI) * hz * float(i) / kRate);
  }
  return t;
}

struct Figures {
  double gate_s = 0, vad_s = 0, diarization_s = 0, diarization_toolkit_s = 0, meeting_s = 0;
  double turns = 0;
};

enum class Part { Stages, Meeting };

Figures run_child(const std::vector<float>& speech, std::size_t minutes, Part part) {
  testing::TempDir dir("corvane-meeting-bench");
  const fs::path models = dir.path() / "models";
  fs::create_directories(models / "diarization");
  for (const char* f : {"asr_1.bin", "asr_2.bin", "asr_3.bin"})
    testing::write_file(models / f, "segment=好的我们继续\n");
  fs::copy_file(testing::silero_model(), models / "vad.onnx");
  for (const char* m : {"spk_seg.onnx", "spk_emb.onnx"})
    fs::copy_file(fs::path(DIARIZATION_TEST_MODELS) / m, models / "diarization" / m);
  testing::write_file(models / "llm_pro.bin", "w");
  testing::write_file(
      dir.path() / "reply.json",
      R"({"ok":true,"ready":true,"text":"{\"title\":\"周会\",\"description\":\"d\",\"category\":\"c\",\"executive_summary\":\"s\",\"signals\":[]}"})");
  testing::EnvScope script("CORVANE_TEST_WORKER_SCRIPT", "reply_file");
  testing::EnvScope reply("CORVANE_TEST_WORKER_REPLY_FILE", (dir.path() / "reply.json").string());
  auto e = core::create_engine((dir.path() / "root").string(), models.string(), CORVANE_SCRIPTED_CRISPASR,
                               CORVANE_SCRIPTED_WORKER, testing::sherpa_library());
  const Tracks t = make_tracks(speech, minutes);
  Figures f;
  if (part == Part::Meeting) {
    Stopwatch clock;
    auto a = core::run_meeting(*e, t.mic, t.system, "online_meeting", "");
    f.meeting_s = clock.elapsed_s();
    f.turns = a ? static_cast<double>(a->archive.turns.size()) : -1.0;
    return f;
  }
  Stopwatch clock;
  auto gated = diarization::apply_bleed_gate(t.mic, t.system, kRate);
  f.gate_s = clock.elapsed_s();
  (void)core::ensure_runtime_loaded(*e);
  clock = Stopwatch();
  (void)core::segment_by_vad(*e, gated.samples);
  f.vad_s = clock.elapsed_s();
  diarization::DiarizationTimings timings;
  clock = Stopwatch();
  (void)diarization::run_diarization(testing::sherpa_library(), (models / "diarization/spk_seg.onnx").string(),
                                     (models / "diarization/spk_emb.onnx").string(), std::nullopt, t.system, 4,
                                     std::nullopt, std::nullopt, &timings);
  f.diarization_s = clock.elapsed_s();
  f.diarization_toolkit_s = timings.toolkit_s;
  return f;
}

// Runs one part in a child; its figures and its peak resident memory in MB, or nothing.
std::optional<std::pair<Figures, double>> in_child(const std::vector<float>& speech, std::size_t minutes, Part part) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Figures f = run_child(speech, minutes, part);
    (void)!::write(fds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures f;
  const bool got = ::read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!got) return std::nullopt;
  return std::pair{f, static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6};
}

void BM_MeetingTwoTracks(benchmark::State& state) {
  const auto minutes = static_cast<std::size_t>(state.range(0));
  testing::TempDir dir("corvane-meeting-bench");
  const std::vector<float> speech = testing::make_speech(dir, "good morning everyone, let us review the release plan");
  if (speech.empty()) return state.SkipWithError("espeak-ng failed");
  const double audio_s = static_cast<double>(minutes * 60);
  for (auto _ : state) {
    auto meeting = in_child(speech, minutes, Part::Meeting);
    auto stages = in_child(speech, minutes, Part::Stages);
    if (!meeting || !stages) return state.SkipWithError("the meeting child failed");
    Figures f = stages->first;
    f.meeting_s = meeting->first.meeting_s;
    f.turns = meeting->first.turns;
    state.SetIterationTime(f.meeting_s);
    // The two tracks as the caller holds them, in MB, against the child's peak.
    const double tracks_mb = 2.0 * audio_s * kRate * sizeof(float) / 1e6;
    state.counters["tracks_MB"] = tracks_mb;
    state.counters["peak_MB"] = meeting->second;  // the meeting's child, tracks included
    state.counters["peak_over_tracks"] = meeting->second / tracks_mb;
    state.counters["meeting_s"] = f.meeting_s;
    state.counters["x_realtime_whole"] = audio_s / f.meeting_s;
    state.counters["bleed_gate_s"] = f.gate_s;
    state.counters["vad_one_track_s"] = f.vad_s;
    state.counters["diarization_s"] = f.diarization_s;
    state.counters["diarization_toolkit_s"] = f.diarization_toolkit_s;
    // Our own code, roughly: the whole call less the toolkit's time inside diarization and the
    // detector's pass over the microphone track (the recogniser's own speech gate stays in).
    const double own = f.meeting_s - f.diarization_toolkit_s - f.vad_s;
    state.counters["own_s"] = own;
    state.counters["x_realtime_own"] = audio_s / own;
    state.counters["turns"] = f.turns;
  }
}
BENCHMARK(BM_MeetingTwoTracks)->Arg(10)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The page's reads while a meeting holds the engine for its analysis, whose every call to the
// model takes `state.range(0)` ms (a slow model): how long each read answers while the meeting
// runs. The reads never wait for the meeting (the concurrency tests show it with the model held);
// this is what they cost beside it.
void BM_PageReadsBesideAMeeting(benchmark::State& state) {
  testing::TempDir dir("corvane-meeting-bench");
  const std::vector<float> speech = testing::make_speech(dir, "good morning everyone, let us review the release plan");
  if (speech.empty()) return state.SkipWithError("espeak-ng failed");
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  for (const char* f : {"asr_1.bin", "asr_2.bin", "asr_3.bin"})
    testing::write_file(models / f, "segment=好的我们继续\n");
  fs::copy_file(testing::silero_model(), models / "vad.onnx");
  testing::write_file(models / "llm_pro.bin", "w");
  testing::write_file(dir.path() / "reply.json", R"({"ok":true,"ready":true,"text":"好的我们继续。"})");
  testing::EnvScope script("CORVANE_TEST_WORKER_SCRIPT", "reply_file");
  testing::EnvScope reply("CORVANE_TEST_WORKER_REPLY_FILE", (dir.path() / "reply.json").string());
  testing::EnvScope slow("CORVANE_TEST_WORKER_DELAY_MS", std::to_string(state.range(0)));
  const fs::path root = dir.path() / "root";
  void* h = vc_create(root.c_str(), models.c_str(), CORVANE_SCRIPTED_CRISPASR, CORVANE_SCRIPTED_WORKER,
                      testing::sherpa_library().c_str());
  if (!h) return state.SkipWithError("no engine");
  vc_free_string(vc_dispatch_rpc_json(h, R"({"method":"models.warmup"})"));
  std::vector<float> track;
  for (int i = 0; i < 3; ++i) track.insert(track.end(), speech.begin(), speech.end());
  const char* const reads[] = {
      R"({"method":"config.get"})",
      R"({"method":"dialogues.list"})",
      R"({"method":"analytics.summary"})",
      R"({"method":"hotwords.list"})",
      R"({"method":"bootstrap"})",
      R"({"method":"models.status"})",
      R"({"method":"archive.search","params":{"query":"x"}})",
  };
  std::vector<double> ms;
  for (auto _ : state) {
    std::atomic<bool> in_meeting{true};
    std::thread meeting([&] {
      vc_free_string(vc_process_meeting_pcm(h, track.data(), track.size(), nullptr, 0, "offline_single", "周会"));
      in_meeting = false;
    });
    for (std::size_t i = 0; in_meeting; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      vc_free_string(vc_dispatch_rpc_json(h, reads[i % std::size(reads)]));
      const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
      if (in_meeting) ms.push_back(took);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    meeting.join();
  }
  vc_destroy(h);
  if (ms.empty()) return state.SkipWithError("no read ran beside the meeting");
  state.counters["reads"] = static_cast<double>(ms.size());
  state.counters["median_ms"] = testing::percentile(ms, 0.5);
  state.counters["p99_ms"] = testing::percentile(ms, 0.99);
  state.counters["max_ms"] = testing::percentile(ms, 1.0);
}
BENCHMARK(BM_PageReadsBesideAMeeting)->Arg(400)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
