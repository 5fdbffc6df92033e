// Throughput of the hallucination filter and the token finders on one dictation-sized
// utterance and on a 20 KB text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvane/common/utf8.h"
#include "corvane/guards/hallucination.h"
#include "corvane/guards/token_finders.h"

using namespace corvane::guards;

namespace {

// About 200 characters of mixed Chinese and Latin, the shape of a technical dictation.
const std::string kUtterance =
    "今天下午三点我们在会议室讨论一下 GPT-4o mini 的接入方案，预算大概是 12,500 元，"
    "性能要提升 30%-40% 左右。请把文档发到 dev.team@example.com，或者看 https://docs.example.com/v2/api?id=42。"
    "另外 user_id 字段和 iOS 17.2 的兼容问题由 @alice 跟进，延迟控制在 200ms 以内，内存不超过 2.5GB。谢谢观看";

// Appends the utterance plus a newline until the text reaches 20 * 1024 bytes, so the result is
// slightly over 20 KiB and ends in a newline.
std::string big_text() {
  std::string t;
  while (t.size() < 20 * 1024) t += kUtterance + "\n";
  return t;
}

void run_filter(benchmark::State& state, const std::string& text) {
  // Two full-length candidates and one cut at the byte midpoint, so the filter is given both
  // identical and differing candidates.
  std::vector<AsrCandidate> cands = {{"asr_1", text}, {"asr_2", text.substr(0, text.size() / 2)}, {"asr_3", text}};
  for (auto _ : state) benchmark::DoNotOptimize(filter_hallucinations(cands));
  // Counts twice the text length per iteration, for the two full-length candidates; the
  // half-length one is left out, so a 20 KiB text reports about 40 KiB per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() * 2));
}

void run_finders(benchmark::State& state, const std::string& text) {
  // All four finders run on each iteration, yet the bytes processed count the text once, so the
  // reported throughput is per pass of the text through the whole set.
  for (auto _ : state) {
    benchmark::DoNotOptimize(extract_urls(text));
    benchmark::DoNotOptimize(literal_tokens(text));
    benchmark::DoNotOptimize(extract_latin_tokens(text, {"GPT-4o", "iOS 17.2", "Open AI"}));
    benchmark::DoNotOptimize(count_token_occurrences(text, "user_id"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_FilterHallucinations_Utterance(benchmark::State& s) { run_filter(s, kUtterance); }
// big_text() is evaluated as an argument before run_filter starts its loop, so building the 20 KiB
// text never falls inside the timed region.
void BM_FilterHallucinations_20KB(benchmark::State& s) { run_filter(s, big_text()); }
void BM_TokenFinders_Utterance(benchmark::State& s) { run_finders(s, kUtterance); }
void BM_TokenFinders_20KB(benchmark::State& s) { run_finders(s, big_text()); }

void BM_ExtractUrls_Utterance(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(extract_urls(kUtterance));
}
void BM_LiteralTokens_Utterance(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(literal_tokens(kUtterance));
}
void BM_ExtractLatinTokens_Utterance(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(extract_latin_tokens(kUtterance, {"GPT-4o", "iOS 17.2", "Open AI"}));
}
void BM_CountTokenOccurrences_Utterance(benchmark::State& s) {
  for (auto _ : s) {
    benchmark::DoNotOptimize(count_token_occurrences(kUtterance, "Open AI"));   // compact key
    benchmark::DoNotOptimize(count_token_occurrences(kUtterance, "iOS 17.2"));  // phrase, compiled per call
  }
}

}  // namespace

// Registered after the anonymous namespace closes; the names still resolve because its members are
// visible throughout this file.
BENCHMARK(BM_FilterHallucinations_Utterance);
BENCHMARK(BM_FilterHallucinations_20KB);
BENCHMARK(BM_TokenFinders_Utterance);
BENCHMARK(BM_TokenFinders_20KB);
BENCHMARK(BM_ExtractUrls_Utterance);
BENCHMARK(BM_LiteralTokens_Utterance);
BENCHMARK(BM_ExtractLatinTokens_Utterance);
BENCHMARK(BM_CountTokenOccurrences_Utterance);
