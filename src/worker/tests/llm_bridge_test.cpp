/*
 * Checks the llama.cpp bridge against a tiny model. The tests cover which CPU backend library is
 * picked, how the generation budget is derived, and the default context size and thread count.
 * They also check that null or empty arguments are refused with code -1 and that a prompt filling
 * the whole context fails with code -4. One suite-wide state, loaded once with one thread, serves
 * most tests; tests that need another context size load their own. Prompt lengths are measured by
 * tokenizing the same chat layout the bridge builds, so a context can be sized to the exact token.
 */
#include "corvane/worker/llm_bridge.h"

#include <cstring>
#include <string>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>
#include <llama.h>

#include "corvane/common/system.h"

#include "worker_process.h"

namespace corvane::worker {
namespace {

constexpr char kSystem[] = "你是校对助手。";
constexpr char kUser[] = "今天下雨";

// Tokens of the chat prompt the bridge builds for these texts.
int32_t prompt_tokens(const LlamaState* state, const std::string& system, const std::string& user) {
  const std::string prompt = "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n" + user +
                             "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  // With no output buffer and a size of zero, llama_tokenize returns minus the number of tokens it
  // needs, so negating it gives the prompt length. The final true parses the chat markers as
  // special tokens, so each counts once, as in the bridge.
  return -llama_tokenize(state->vocabulary, prompt.data(), static_cast<int32_t>(prompt.size()), nullptr, 0, false,
                         true);
}

// A failed load is recorded as a non-fatal expectation and yields null, so callers follow with
// ASSERT_NE. A context of 0 and a thread count of 0 or less ask for the defaults.
LlamaStatePtr load(uint32_t n_ctx, int32_t n_threads = 2) {
  auto r = load_llm_model(testing::tiny_model(), n_ctx, n_threads, 0);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(*r) : nullptr;
}

class LlmBridge : public ::testing::Test {
 protected:
  // release hands ownership to the raw static pointer, which TearDownTestSuite gives back through
  // llm_bridge_free.
  static void SetUpTestSuite() {
    silence_llama_logs();
    // One thread, as other tiny-model tests; the defaults are checked on their own load.
    state_ = load(0, 1).release();
  }
  static void TearDownTestSuite() { llm_bridge_free(state_); }
  static LlamaState* state_;
};
LlamaState* LlmBridge::state_ = nullptr;

// The worker's outputs were made with the haswell build of ggml's CPU code; the newer variants
// this processor may also run (AVX-512, VNNI) compute differently and must not be picked.
TEST(CpuBackend, TheHaswellVariantWhenTheProcessorRunsIt) {
  auto loaded = load_cpu_backend();
  ASSERT_TRUE(loaded) << loaded.error().message;
  // A second call must return the same path, so the backend library is chosen and loaded only once
  // per process.
  EXPECT_EQ(*loaded, load_cpu_backend().value()) << "loaded once";
  EXPECT_TRUE(loaded->starts_with(std::string(CORVANE_LLAMA_LIBRARY_DIR) + "/libggml-cpu-")) << *loaded;
  // The haswell variant is expected exactly when all four features are present; on any other
  // processor a different libggml-cpu file must be chosen.
  const bool haswell = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                       __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx");
  EXPECT_EQ(loaded->ends_with("/libggml-cpu-haswell.so"), haswell) << *loaded;
}

TEST(GenerationBudget, LimitAndRoom) {
  struct Case {
    const char* name;
    uint32_t n_ctx;
    int32_t tokens, max_tokens;
    int64_t want;
  };
  // The cases imply that a limit of zero or less means 512, and that the room is n_ctx minus
  // prompt tokens minus four, never below one. For example, 4096 − 1000 − 4 = 3092 caps a limit of
  // 5000. With 94 tokens in a context of 100, 100 − 94 − 4 = 2. With 95 or 99 tokens the room
  // would be 1 or less, so the floor of 1 applies.
  const Case cases[] = {
      {"default limit", 4096, 1000, 0, 512},
      {"negative limit", 4096, 1000, -5, 512},
      {"room caps a large limit", 4096, 1000, 5000, 3092},
      {"one position left", 100, 99, 50, 1},
      {"five positions left", 100, 95, 50, 1},
      {"six positions left", 100, 94, 50, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(generation_budget(c.n_ctx, c.tokens, c.max_tokens), c.want) << c.name;
}

TEST_F(LlmBridge, DefaultsForContextAndThreads) {
  // Both 0 and -1 for threads must fall back to min(4, available CPUs). The context may be larger
  // than the 4096 asked for, so only a lower bound is checked.
  auto defaults = load(0, 0);
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->n_ctx, 4096u);
  EXPECT_GE(llama_n_ctx(defaults->context), 4096u);
  // Four threads, never more than the processors this process may use.
  const int want = std::min(4, corvane::available_cpus());
  EXPECT_EQ(llama_n_threads(defaults->context), want);
  auto minus_one = load(128, -1);
  ASSERT_NE(minus_one, nullptr);
  EXPECT_EQ(llama_n_threads(minus_one->context), want);
}

// The bridge must reject a null state, null texts, a zero-initialized state and a null or empty
// model path without crashing. Code -1 is written whenever a code pointer is given, a null code
// pointer is tolerated, and both free functions accept null. generate_text turns the numeric code
// into its error message.
TEST_F(LlmBridge, MissingArgumentsAndNulls) {
  int32_t code = 7;
  EXPECT_EQ(llm_bridge_generate(nullptr, "s", "u", 4, &code, 0), nullptr);
  EXPECT_EQ(code, -1);
  code = 7;
  EXPECT_EQ(llm_bridge_generate(state_, nullptr, "u", 4, &code, 0), nullptr);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(llm_bridge_generate(state_, "s", nullptr, 4, nullptr, 0), nullptr);
  LlamaState empty{};
  EXPECT_EQ(llm_bridge_generate(&empty, "s", "u", 4, &code, 0), nullptr);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(llm_bridge_create(nullptr, 0, 0, 0), nullptr);
  EXPECT_EQ(llm_bridge_create("", 0, 0, 0), nullptr);
  llm_bridge_free(nullptr);
  llm_bridge_free_text(nullptr);

  auto r = generate_text(nullptr, "s", "u", 4, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "LLM completion failed (code -1)");
}

TEST_F(LlmBridge, PromptOfExactlyTheContextIsRefused) {
  // More than ten tokens makes sure the chat layout was actually tokenized, so the sizes below are
  // meaningful.
  const int32_t n = prompt_tokens(state_, kSystem, kUser);
  ASSERT_GT(n, 10);
  auto exact = load(static_cast<uint32_t>(n));
  ASSERT_NE(exact, nullptr);
  int32_t code = 0;
  // A context holding exactly the prompt leaves no position to generate into, so the bridge
  // refuses with -4 before producing anything.
  EXPECT_EQ(llm_bridge_generate(exact.get(), kSystem, kUser, 8, &code, 0), nullptr);
  EXPECT_EQ(code, -4);

  auto one_more = load(static_cast<uint32_t>(n + 1));
  ASSERT_NE(one_more, nullptr);
  auto tight = generate_text(one_more.get(), kSystem, kUser, 8, 0);
  ASSERT_TRUE(tight.ok()) << tight.error().message;
  auto single = generate_text(state_, kSystem, kUser, 1, 0);
  ASSERT_TRUE(single.ok());
  // By the budget rule a single free position allows one token, so the tight context must match a
  // one-token run on the large suite state. This holds only because temperature 0 makes the output
  // independent of context size.
  EXPECT_EQ(*tight, *single) << "one free position leaves a budget of one token";
}

TEST_F(LlmBridge, NulBecomesSpaceAndLowTemperatureIsGreedy) {
  // The explicit length of 13 keeps the embedded NUL: 6 bytes, the NUL, then 6 more. The bridge
  // must turn that NUL into a space, so the output equals that of the spaced text.
  auto with_nul = generate_text(state_, kSystem, std::string("今天\0下雨", 13), 8, 0);
  auto with_space = generate_text(state_, kSystem, "今天 下雨", 8, 0);
  ASSERT_TRUE(with_nul.ok());
  ASSERT_TRUE(with_space.ok());
  EXPECT_EQ(*with_nul, *with_space);

  auto greedy = generate_text(state_, kSystem, kUser, 8, 0.0f);
  // A temperature of 0.001 must pick the same tokens as 0, so very small temperatures take the
  // greedy path. At 0.8 the output is random, so only success is checked.
  auto threshold = generate_text(state_, kSystem, kUser, 8, 0.001f);
  ASSERT_TRUE(greedy.ok());
  ASSERT_TRUE(threshold.ok());
  EXPECT_EQ(*greedy, *threshold);
  auto sampled = generate_text(state_, kSystem, kUser, 8, 0.8f);
  EXPECT_TRUE(sampled.ok()) << "sampling with a random seed must work too";
}

TEST_F(LlmBridge, RawTextIsNulTerminatedAndReleasable) {
  int32_t code = 9;
  char* text = llm_bridge_generate(state_, kSystem, kUser, 4, &code, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(code, 0);
  // The bound allows at most 256 bytes of text for each of the 4 requested tokens.
  EXPECT_LT(std::strlen(text), 4u * 256u);
  llm_bridge_free_text(text);
}

}  // namespace
}  // namespace corvane::worker
