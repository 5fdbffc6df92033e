// The hotword rewrite and numeral pass that run on every dictation, on a 200-character utterance.
#include <benchmark/benchmark.h>

#include "corvane/common/utf8.h"
#include "corvane/guards/hotwords.h"
#include "corvane/guards/numerals.h"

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
  std::string text =
      "我们今天讨论一下二零二四年的计划，预算大概三百五十块钱，" + alias_for(3) + "和" + alias_for(150) +
      "都要接入，扣文的版本是一点二点三，请在三个月内完成。另外 Tirm7 的延迟是三点一四一五毫秒，"
      "第三十五页有说明，乱七八糟的部分先删掉。五六个人一起看，十五分钟后再开会，"
      "记得把" + alias_for(999) + "版的文档发给大家，百分之五十的任务已经完成，剩下的一百个问题下周处理。"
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

}  // namespace
