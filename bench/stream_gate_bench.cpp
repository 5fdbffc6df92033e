// Cost of the streaming output gate on one dictation (three recogniser candidates and a
// rewrite) and of the translation validator on a long dictated source.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvane/common/utf8.h"
#include "corvane/guards/candidates.h"
#include "corvane/guards/stream_gate.h"
#include "corvane/guards/translation_guards.h"

using namespace corvane::guards;

namespace {

// About 200 characters each: the recognisers agree on the technical tokens and differ in prose.
const std::vector<AsrCandidate> kCandidates = {
    {"asr_1",
     "今天下午三点我们在会议室讨论一下 GPT-4o mini 的接入方案，预算大概是一万两千五百元，性能要提升百分之三十左右。"
     "请把文档发到 dev.team@example.com，或者看 https://docs.example.com/v2/api 的说明。另外 user_id 字段和 iOS 17.2 "
     "的兼容问题由 @alice 跟进，延迟控制在 200ms 以内，内存不超过 2.5GB，下周一之前给出结论。"},
    {"asr_2",
     "今天下午三点我们在会议室讨论一下 GPT-4o mini 的接入方案，预算大概是一万二千五百元，性能要提高百分之三十左右。"
     "请把文档发给 dev.team@example.com，或者看 https://docs.example.com/v2/api 的说明。另外 user_id 字段和 iOS 17.2 "
     "的兼容问题由 @alice 来跟进，延迟控制在 200ms 以内，内存不超过 2.5GB，下周一以前给出结论。"},
    {"asr_3",
     "今天下午三点我们在会议室讨论下 GPT-4o mini 的接入方案，预算大概一万两千五百元，性能要提升百分之三十左右。"
     "请把文档发到 dev.team@example.com，或者看 https://docs.example.com/v2/api 的说明。另外 user_id 字段和 iOS 17.2 "
     "的兼容问题由 @alice 跟进，延迟要控制在 200ms 以内，内存不超过 2.5GB，下周一之前给结论。"},
};

const std::string kRewrite =
    "今天下午三点，我们在会议室讨论 GPT-4o mini 的接入方案，预算约一万两千五百元，性能需提升百分之三十左右。"
    "请把文档发到 dev.team@example.com，或查看 https://docs.example.com/v2/api 的说明。另外，user_id 字段与 iOS 17.2 "
    "的兼容问题由 @alice 跟进，延迟控制在 200ms 以内，内存不超过 2.5GB，下周一前给出结论。";

GuardContext stream_context() {
  GuardContext ctx;
  ctx.mode = "stream_polished";
  ctx.source_tag = "mac_offline";
  ctx.preferred_engine = "asr_3";
  ctx.stream_engine = "asr_3";
  return ctx;
}

void BM_StreamOutputGate_ThreeCandidates(benchmark::State& state) {
  GuardContext ctx = stream_context();
  std::vector<CandidateSet> sets{kCandidates};
  bool passed = stream_output_gate(ctx, kRewrite, sets).ok();
  for (auto _ : state) benchmark::DoNotOptimize(stream_output_gate(ctx, kRewrite, sets));
  state.counters["passes"] = passed ? 1 : 0;
}

void BM_PickStreamingFallback_ThreeCandidates(benchmark::State& state) {
  GuardContext ctx = stream_context();
  for (auto _ : state) benchmark::DoNotOptimize(pick_streaming_fallback(ctx, kCandidates));
}

// A dictated source of about 500 characters with names, numbers, versions and an address.
std::string long_source() {
  std::string s;
  const std::string part =
      "首先请把 FooBar 升级到 1.2.3，然后在 2024-05-01 发布，预算 3.5% 以内，联系 dev@example.com 或看 "
      "https://example.com/docs 的说明。";
  while (corvane::utf8::char_count(s) < 500) s += part;
  return s;
}

void BM_ValidateTranslation_500Chars(benchmark::State& state) {
  GuardContext ctx;
  const std::string source = long_source();
  // As many translated parts as the source holds, so that every protected value survives.
  const std::size_t parts = [&] {
    std::size_t n = 0;
    for (std::size_t p = source.find("FooBar"); p != std::string::npos; p = source.find("FooBar", p + 1)) ++n;
    return n;
  }();
  std::string translation;
  for (std::size_t i = 0; i < parts; ++i) {
    translation +=
        "First upgrade FooBar to 1.2.3, then release on 2024-05-01 within a 3.5% budget, contact dev@example.com "
        "or read the notes at https://example.com/docs. ";
  }
  TranslationVerdict first = validate_translation(ctx, source, translation, "translate_en");
  for (auto _ : state) benchmark::DoNotOptimize(validate_translation(ctx, source, translation, "translate_en"));
  state.counters["accepted"] = first.accepted ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_StreamOutputGate_ThreeCandidates);
BENCHMARK(BM_PickStreamingFallback_ThreeCandidates);
BENCHMARK(BM_ValidateTranslation_500Chars);
