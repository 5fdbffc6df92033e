// The insight analysis of a one-hour meeting: prosody of every turn's audio (the pitch search
// dominates), and, without the worker, the report built from a one-hour transcript and a reply.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/insights/report.h"

using namespace corvane::insights;

namespace {

constexpr double kHour = 3600.0;
constexpr std::size_t kRate = 16000;

// Voice-like audio as the worst case: a 110-240 Hz harmonic tone with vibrato under a syllable
// envelope, loud almost throughout, so nearly every window goes through the full lag search.
std::vector<float> voiced(std::size_t count, double base_hz, uint32_t seed) {
  std::vector<float> out(count);
  double phase = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const double t = static_cast<double>(j) / kRate;
    const double hz = base_hz * (1.0 + 0.04 * std::sin(2 * std::numbers::pi * 5.5 * t + seed));
    phase += 2 * std::numbers::pi * hz / kRate;
    const double env = 0.25 + 0.2 * std::sin(2 * std::numbers::pi * 4.0 * t + seed);
    out[j] = static_cast<float>(env * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase)));
  }
  return out;
}

struct Meeting {
  std::vector<InsightTurn> turns;
  std::vector<std::vector<float>> audio;
  std::vector<std::span<const float>> spans;
};

// `turn_s`-second turns alternating between two speakers, `audio` for one hour or none.
Meeting meeting(double turn_s, bool with_audio) {
  Meeting m;
  const std::size_t n = static_cast<std::size_t>(kHour / turn_s);
  const char* lines[] = {"我觉得这个方案原则上可以，不过排期可能吧还要再看看。",
                         "嗯，那个，其实吧我们上周已经讨论过了，没问题。",
                         "Probably we'll see how the numbers look next week, you know.", "太好了哈哈，终于定下来了！"};
  for (std::size_t k = 0; k < n; ++k) {
    const float start = static_cast<float>(static_cast<double>(k) * turn_s);
    const bool me = k % 2 == 0;
    m.turns.push_back({me ? "me" : "remote_1", me ? "我方" : "对方", lines[k % 4], k, start,
                       start + static_cast<float>(turn_s) - 0.6f});
    if (with_audio)
      m.audio.push_back(voiced(static_cast<std::size_t>(turn_s * kRate), me ? 120.0 : 210.0, static_cast<uint32_t>(k)));
  }
  for (const auto& a : m.audio) m.spans.emplace_back(a);
  return m;
}

void BM_ProsodyOneHour(benchmark::State& state) {
  static const Meeting m = meeting(10.0, true);
  for (auto _ : state) {
    for (std::size_t k = 0; k < m.turns.size(); ++k)
      benchmark::DoNotOptimize(measure_turn_prosody(m.turns[k], m.spans[k], std::nullopt));
  }
  // Seconds of audio per second of CPU time: the multiple of real time.
  state.counters["x_realtime"] =
      benchmark::Counter(kHour * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProsodyOneHour)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_AnalysisOneHourWithAudio(benchmark::State& state) {
  static const Meeting m = meeting(10.0, true);
  for (auto _ : state) benchmark::DoNotOptimize(analyze_dialogue_turns(m.turns, m.spans));
  state.counters["x_realtime"] =
      benchmark::Counter(kHour * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalysisOneHourWithAudio)->Unit(benchmark::kMillisecond)->Iterations(2);

// A reply of the model's shape: prose around an object with a summary and 40 signals.
std::string reply_for(const Meeting& m) {
  std::string r = "好的，分析如下：\n{\"executive_summary\":\"双方在排期上仍有分歧，需要书面确认。\",\"signals\":[";
  for (std::size_t i = 0; i < 40; ++i) {
    if (i) r += ',';
    r += fmt::format(R"({{"turn_index":{},"category":"hedging","category_label_zh":"口径模糊","confidence":"high",)"
                     R"("summary":"承诺尚未落定","suggested_action":"请明确时间节点与负责人"}})",
                     i * m.turns.size() / 40);
  }
  return r + "]}\n以上。";
}

void BM_ReportOneHourTranscript(benchmark::State& state) {
  static const Meeting m = meeting(5.0, false);
  static const TurnAnalysis analysis = analyze_dialogue_turns(m.turns, {});
  static const std::string reply = reply_for(m);
  for (auto _ : state)
    benchmark::DoNotOptimize(build_insight_report(m.turns, analysis, InsightPerspective::Business, reply));
  state.counters["turns"] = static_cast<double>(m.turns.size());
}
BENCHMARK(BM_ReportOneHourTranscript)->Unit(benchmark::kMillisecond);

void BM_TextAnalysisOneHourTranscript(benchmark::State& state) {
  static const Meeting m = meeting(5.0, false);
  for (auto _ : state) benchmark::DoNotOptimize(analyze_dialogue_turns(m.turns, {}));
}
BENCHMARK(BM_TextAnalysisOneHourTranscript)->Unit(benchmark::kMillisecond);

void BM_ReplyParse(benchmark::State& state) {
  static const Meeting m = meeting(5.0, false);
  static const std::string reply = reply_for(m);
  const std::string_view cut(reply.data() + reply.find('{'), reply.rfind('}') - reply.find('{') + 1);
  for (auto _ : state) benchmark::DoNotOptimize(parse_llm_insights_payload(cut));
}
BENCHMARK(BM_ReplyParse)->Unit(benchmark::kMicrosecond);

}  // namespace
