// The client against the real worker program and the tiny test model.
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "corvane/llm/client.h"
#include "corvane/testing/support.h"

namespace corvane::llm {
namespace {

namespace fs = std::filesystem;

// The sanitizer build has no llama.cpp: it borrows the worker and model of the normal build.
using corvane::testing::env_or;

TEST(WorkerClientReal, EveryRequestTypeAgainstTheTinyModel) {
  std::string worker = env_or("CORVANE_WORKER_BIN", CORVANE_WORKER_PROGRAM);
  std::string model = env_or("CORVANE_TINY_MODEL", CORVANE_TINY_MODEL);
  if (!fs::exists(worker) || !fs::exists(model)) GTEST_SKIP() << "worker not built in this configuration";

  auto spawned = spawn_worker(worker, model, 4096, 1, 0);
  ASSERT_TRUE(spawned.ok()) << spawned.error().message;
  std::unique_ptr<WorkerClient> client = std::move(spawned).value();
  EXPECT_TRUE(worker_health(*client));

  auto corrected = worker_correct(*client, "stream_polished", {{"asr_3", "今天开会"}}, "", {{"Corvane", {"扣文"}}},
                                  {"Corvane"}, 8, 0.0f);
  EXPECT_TRUE(corrected.ok()) << corrected.error().message;
  EXPECT_TRUE(worker_translate_selection(*client, "你好", "en", 8).ok());
  auto unsupported = worker_translate_selection(*client, "你好", "de", 8);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().message, "LLM worker returned error: unsupported_target_language");
  EXPECT_TRUE(worker_summarize(*client, "[00:00] 我方: 今天开会", {}, "{}", false, 8).ok());
  EXPECT_TRUE(worker_analyze_insights(*client, "business", "[0] 我方: 好", "{}", 8).ok());

  pid_t pid = client->pid;
  client.reset();  // shuts the worker down and reaps it
  EXPECT_EQ(::kill(pid, 0), -1);

  auto missing = spawn_worker(worker, "/nonexistent/model.gguf", 512, 2, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("LLM worker returned error: invalid model path: "))
      << missing.error().message;
}

}  // namespace
}  // namespace corvane::llm
