// The hotword rewrite and numeral pass that run on every dictation, on a 200-character utterance;
// and the store's own part of a dictation (its context, then learning) when its file cannot be written.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "corvane/common/utf8.h"
#include "corvane/guards/hotwords.h"
#include "corvane/guards/numerals.h"
#include "corvane/storage/hotword_store.h"
#include "corvane/testing/support.h"

namespace {

using corvane::guards::HotwordContext;
using corvane::guards::HotwordEntry;

// A three-ideograph misrecognition per hotword, distinct for every index.
std::string alias_for(int i) {
  std::string a;
  corvane::utf8::append(a, 0x4E00 + static_cast<char32_t>(i % 97) * 7);
  corvane::utf8::append(a, 0x5E00 + static_cast<char32_t>(i / 97) * 11);
  corvane::utf8::append(a, 0x6E00 + static_cast<char32_t>(i % 13));
  return a;
}

HotwordContext context_with(int count) {
  HotwordContext c;
  c.seed_pairs = {{"Corvane", "扣文"}};
  for (int i = 0; i < count; ++i) {
    HotwordEntry e;
    e.term = "Term" + std::to_string(i);
    e.aliases = {"term " + std::to_string(i)};
    e.strict_aliases = {alias_for(i), "Tirm" + std::to_string(i)};
    if (i % 10 == 0) e.strict_alias_guards[alias_for(i)].not_followed_by = {"版"};
    c.store.active.push_back(std::move(e));
  }
  return c;
}

// About 200 characters of dictated Chinese with numerals, Latin words and a few aliases.
std::string utterance() {
  std::string text = "我们今天讨论一下二零二四年的计划，预算大概三百五十块钱，" + alias_for(3) + "和" + alias_for(150) +
                     "都要接入，扣文的版本是一点二点三，请在三个月内完成。另外 Tirm7 的延迟是三点一四一五毫秒，"
                     "第三十五页有说明，乱七八糟的部分先删掉。五六个人一起看，十五分钟后再开会，"
                     "记得把" +
                     alias_for(999) +
                     "版的文档发给大家，百分之五十的任务已经完成，剩下的一百个问题下周处理。"
                     "最后确认一下二十GB的存储够不够用，以及幺三零号房间是否空闲。";
  return text;
}

void BM_ApplyHotwords(benchmark::State& state) {
  HotwordContext c = context_with(static_cast<int>(state.range(0)));
  std::string text = utterance();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::guards::apply_hotwords(c, text));
  state.counters["chars"] = static_cast<double>(corvane::utf8::char_count(text));
}
BENCHMARK(BM_ApplyHotwords)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SelectHotwordHints(benchmark::State& state) {
  HotwordContext c = context_with(static_cast<int>(state.range(0)));
  std::string text = utterance();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::guards::select_hotword_hints(c, text, 18));
}
BENCHMARK(BM_SelectHotwordHints)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_NormalizeNumerals(benchmark::State& state) {
  std::string text = utterance();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::guards::normalize_numerals(text));
}
BENCHMARK(BM_NormalizeNumerals)->Unit(benchmark::kMicrosecond);

// 1,000 dictations against a store whose file is a link it refuses to write: each takes the
// context and learns two new words, as the dictation pipeline does. The store's time per dictation
// over the second hundred (once the pending learning has reached its cap) and the last hundred
// shows whether it grows with what is pending.
void BM_LearningOnUnwritableStore(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kDictations = 1000, kWindow = 100;
  for (auto _ : state) {
    corvane::testing::TempDir dir("corvane-hotword-bench");
    std::filesystem::create_symlink(dir.path() / "missing.json", dir.path() / "user_hotwords.json");
    corvane::Executor executor(1);
    auto store = corvane::storage::open_hotword_store(dir.path(), &executor);
    double early_ms = 0, last_ms = 0, slowest_ms = 0;
    for (int i = 0; i < kDictations; ++i) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(corvane::storage::hotword_context(*store, true));
      corvane::storage::learn_hotwords_from_text(
          *store, utterance() + " Alpha" + std::to_string(i) + "x Beta" + std::to_string(i) + "y", false, true);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (i >= kWindow && i < 2 * kWindow) early_ms += ms;
      if (i >= kDictations - kWindow) last_ms += ms;
      slowest_ms = std::max(slowest_ms, ms);
    }
    const auto start = Clock::now();
    benchmark::DoNotOptimize(corvane::storage::hotword_snapshot(*store));
    state.counters["snapshot_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.counters["ms_per_dictation_100_199"] = early_ms / kWindow;
    state.counters["ms_per_dictation_900_999"] = last_ms / kWindow;
    state.counters["slowest_ms"] = slowest_ms;
    state.counters["failure_shown"] = corvane::storage::hotword_learning_error(*store) ? 1 : 0;
  }
}
BENCHMARK(BM_LearningOnUnwritableStore)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
