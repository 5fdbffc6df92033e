// Tokens per second of the worker (request frame in, reply frame out) against the same greedy
// generation as a bare llama.cpp loop in this process, on the same tiny model and prompt.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <llama.h>

#include "corvane/common/json.h"
#include "corvane/common/utf8.h"
#include "corvane/llm/protocol.h"
#include "corvane/worker/llm_bridge.h"
#include "corvane/worker/prompts.h"
#include "worker_process.h"

namespace {

using corvane::worker::testing::WorkerProcess;

// Caps generation in both the bare loop and the worker request, so both stop at the same count
// unless an end-of-generation token comes first.
constexpr int32_t kMaxTokens = 96;
constexpr int32_t kThreads = 4;

// The one correction request used by the worker benchmark and by chat_prompt, so the bare loop
// decodes the same prompt text the worker builds.
corvane::llm::Correct bench_request() {
  corvane::llm::Correct c;
  c.mode = "faithful";
  c.versions = {{"asr_1", "今天下午三点在三号会议室讨论新版本的发布计划"}};
  c.max_tokens = kMaxTokens;
  return c;
}

// The decode loop an application would write by hand; returns the tokens it produced.
int bare_generate(llama_context* ctx, const llama_vocab* vocab, const std::string& prompt, std::string& text) {
  // Clearing the memory makes every iteration start from an empty cache; without it the prompt
  // would follow the previous iteration's tokens.
  llama_memory_clear(llama_get_memory(ctx), true);
  // Room for one token per prompt byte plus 16 spare slots; the count llama_tokenize returns then
  // shrinks the vector.
  std::vector<llama_token> tokens(prompt.size() + 16);
  // No special tokens are added, but special-token text is parsed, so the chat markers in the
  // prompt become single special tokens.
  const int n = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), false, true);
  tokens.resize(static_cast<std::size_t>(n));
  // The prompt is decoded in chunks of at most 1024 tokens, e.g. 1500 tokens go in as 1024 then
  // 476; any failed chunk returns -1.
  for (int i = 0; i < n; i += 1024)
    if (llama_decode(ctx, llama_batch_get_one(tokens.data() + i, std::min(1024, n - i))) != 0) return -1;
  llama_sampler* sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
  llama_sampler_chain_add(sampler, llama_sampler_init_greedy());
  text.clear();
  int produced = 0;
  char piece[256];
  while (produced < kMaxTokens) {
    // Index -1 samples from the logits of the last decoded token; the greedy sampler always picks
    // the most likely one, so output repeats run to run.
    llama_token tok = llama_sampler_sample(sampler, ctx, -1);
    // The end-of-generation token is neither counted nor appended.
    if (llama_vocab_is_eog(vocab, tok)) break;
    const int len = llama_token_to_piece(vocab, tok, piece, sizeof piece, 0, false);
    if (len > 0) text.append(piece, static_cast<std::size_t>(len));
    // Counted before it is fed back, so the 96th token is never decoded; a decode failure ends the
    // loop keeping what was produced.
    if (++produced == kMaxTokens) break;
    if (llama_decode(ctx, llama_batch_get_one(&tok, 1)) != 0) break;
  }
  llama_sampler_free(sampler);
  return produced;
}

// Wraps the worker's system and user prompts in im_start/im_end markers and opens the assistant
// turn after an empty think block.
std::string chat_prompt() {
  auto p = corvane::worker::build_correct_prompt(bench_request());
  return "<|im_start|>system\n" + p->system.text() + "<|im_end|>\n<|im_start|>user\n" + p->user.text() +
         "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
}

// Tokens the greedy generation produces, shared by both benchmarks so their rates compare.
int g_tokens = 0;
// Last bare iteration's text; BM_WorkerGenerate compares against it only when g_tokens is above
// zero.
std::string g_bare_text;

void BM_BareDecodeLoop(benchmark::State& state) {
  corvane::worker::silence_llama_logs();
  if (auto backend = corvane::worker::load_cpu_backend(); !backend) {
    state.SkipWithError(backend.error().message.c_str());
    return;
  }
  llama_backend_init();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(corvane::worker::testing::tiny_model().c_str(), mp);
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 4096;
  cp.n_batch = 2048;
  cp.n_ubatch = 512;
  cp.n_threads = cp.n_threads_batch = kThreads;
  llama_context* ctx = llama_init_from_model(model, cp);
  const std::string prompt = chat_prompt();
  // Each iteration is a full prompt decode plus generation; g_tokens keeps the last iteration's
  // count.
  for (auto _ : state) g_tokens = bare_generate(ctx, llama_model_get_vocab(model), prompt, g_bare_text);
  // kIsRate divides by elapsed wall time here: 96 tokens over 10 iterations in 2 s reads as 480
  // tokens per second.
  state.counters["tokens_per_s"] = benchmark::Counter(
      static_cast<double>(g_tokens) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  llama_free(ctx);
  llama_model_free(model);
}
BENCHMARK(BM_BareDecodeLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkerGenerate(benchmark::State& state) {
  WorkerProcess worker(corvane::worker::testing::worker_program());
  auto loaded = worker.request(corvane::llm::write_worker_request(
      corvane::llm::LoadModel{corvane::worker::testing::tiny_model(), 4096, kThreads, 0}));
  // Loading counts as done only when the reply text contains the literal "ready":true.
  if (!loaded || loaded->find("\"ready\":true") == std::string::npos) {
    state.SkipWithError("the worker did not load the model");
    return;
  }
  // Serialised once, outside the timed loop.
  const std::string body = corvane::llm::write_worker_request(bench_request());
  std::string text;
  for (auto _ : state) {
    // One full generation round trip; an empty result means the worker process ended.
    auto reply = worker.request(body);
    if (!reply) {
      state.SkipWithError("the worker ended");
      return;
    }
    text = std::move(*reply);
  }
  auto parsed = corvane::json::parse(text);
  // The bare text is compared only after UTF-8 repair and trimming.
  std::string trimmed_bare(corvane::utf8::trim(corvane::utf8::repair(g_bare_text)));
  // The worker's rate uses the bare loop's token count, so matching text is what makes the two
  // rates comparable.
  if (g_tokens > 0 && (!parsed.ok() || parsed->value("text", std::string()) != trimmed_bare))
    state.SkipWithError("the worker and the bare loop generated different text");
  state.counters["tokens_per_s"] = benchmark::Counter(
      static_cast<double>(g_tokens) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  worker.request(R"({"op":"shutdown"})");
}
BENCHMARK(BM_WorkerGenerate)->Unit(benchmark::kMillisecond)->UseRealTime();

// No model is loaded, so each iteration times only a request and reply through the worker's
// frames.
void BM_WorkerHealthRoundTrip(benchmark::State& state) {
  WorkerProcess worker(corvane::worker::testing::worker_program());
  const std::string body = R"({"op":"health"})";
  for (auto _ : state) benchmark::DoNotOptimize(worker.request(body));
  worker.request(R"({"op":"shutdown"})");
}
BENCHMARK(BM_WorkerHealthRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
