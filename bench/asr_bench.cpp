// Detector real-time factor on a minute of audio, and what the ensemble adds around a
// recogniser that answers at once (gate, fingerprint, threads, clean-up) on a 10 s utterance.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/asr/ensemble.h"
#include "corvane/asr/vad.h"
#include "corvane/testing/support.h"

namespace {

using namespace corvane::asr;
namespace fs = std::filesystem;

constexpr size_t kRate = 16000;

using corvane::testing::TempDir;

// Speech and pauses repeated up to `seconds`.
std::vector<float> conversation(const TempDir& dir, double seconds) {
  // Each round appends the spoken sentence and then one second (kRate samples) of silence; the
  // loop stops once the total is reached or passed.
  const auto words = corvane::testing::make_speech(dir, "this is a short sentence spoken for the benchmark");
  std::vector<float> out;
  const size_t total = size_t(seconds * kRate);
  while (out.size() < total) {
    out.insert(out.end(), words.begin(), words.end());
    out.resize(out.size() + kRate, 0.0f);
  }
  // Trims the last round so the result is exactly seconds × kRate samples, e.g. 960000 for 60 s,
  // even if that cuts a word or a pause short.
  out.resize(total);
  return out;
}

void BM_VadRealTimeFactor(benchmark::State& state) {
  TempDir dir;
  const auto audio = conversation(dir, 60.0);
  auto vad = load_silero_vad(corvane::testing::sherpa_library(), corvane::testing::silero_model());
  if (!vad) {
    state.SkipWithError(vad.error().message.c_str());
    return;
  }
  size_t segments = 0;
  double busy_s = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Accepting the whole minute and then flushing counts the segments still open at the end;
    // `segments` keeps only the last iteration's count.
    auto found = vad_accept(*vad, audio.data(), audio.size());
    auto rest = vad_flush(*vad);
    segments = found.size() + rest.size();
    benchmark::DoNotOptimize(segments);
    // Summed over all iterations, so the ratio below divides by iterations × audio seconds: 0.6 s
    // of work per pass over 60 s of audio gives rtf 0.01.
    busy_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double audio_s = double(audio.size()) / kRate;
  state.counters["segments"] = double(segments);
  // Seconds of processing per second of audio.
  state.counters["rtf"] = busy_s / (double(state.iterations()) * audio_s);
}
BENCHMARK(BM_VadRealTimeFactor)->Unit(benchmark::kMillisecond);

void BM_EnsembleOverhead(benchmark::State& state) {
  // Arg(1) feeds speech, Arg(0) feeds the same length of silence.
  const bool spoken = state.range(0) != 0;
  TempDir dir;
  const fs::path models = dir.path() / "models";
  corvane::testing::write_models_folder(models,
                                        "segment= [Music] 今天的会议先讨论预算 <sil>\nsegment=然后安排下周的发布\n");
  auto ensemble = load_asr_ensemble(CORVANE_SCRIPTED_CRISPASR, corvane::testing::sherpa_library(), models.string(),
                                    false, kRecogniserThreads);
  if (!ensemble) {
    state.SkipWithError(ensemble.error().message.c_str());
    return;
  }
  // The silent case is 160000 zeros.
  std::vector<float> audio = spoken ? conversation(dir, 10.0) : std::vector<float>(10 * kRate, 0.0f);
  // Speech that starts after a second of silence, as a dictation does.
  if (spoken) audio.insert(audio.begin(), kRate, 0.0f), audio.resize(10 * kRate);
  for (auto _ : state) {
    // Each iteration transcribes the same buffer, and the time covers all the ensemble does around
    // the recogniser for one utterance.
    auto r = transcribe_utterance(**ensemble, audio.data(), audio.size());
    benchmark::DoNotOptimize(r);
  }
  // The label tells the two Arg runs apart in the output.
  state.SetLabel(spoken ? "10 s speech" : "10 s silence");
}
BENCHMARK(BM_EnsembleOverhead)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Fingerprint10s(benchmark::State& state) {
  std::vector<float> audio(10 * kRate);
  // A sawtooth with a period of 97 samples and values from 0 to 96/97, so every run fingerprints
  // the same input.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = float(i % 97) / 97.0f;
  for (auto _ : state) benchmark::DoNotOptimize(audio_fingerprint(audio.data(), audio.size()));
}
BENCHMARK(BM_Fingerprint10s)->Unit(benchmark::kMicrosecond);

void BM_DegenerateRepetitionCheck(benchmark::State& state) {
  std::string text;
  // One phrase of 19 characters repeated 20 times, 380 characters in all.
  for (int i = 0; i < 20; ++i) text += "今天的会议先讨论预算然后安排下周的发布";
  for (auto _ : state) benchmark::DoNotOptimize(is_degenerate_repetition(text));
}
BENCHMARK(BM_DegenerateRepetitionCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
