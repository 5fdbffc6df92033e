// Set-up shared by the core's tests: answers read back, a loopback download mirror, the real worker.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/json.h"
#include "corvane/core/engine.h"
#include "corvane/core/rpc.h"
#include "corvane/modelsync/test_server.h"
#include "corvane/testing/support.h"

namespace corvane::core {

// The RPC answer parsed, or null when it is not JSON.
inline json::Value rpc_answer(Engine& engine, std::string_view request) {
  auto v = json::parse(dispatch_rpc(engine, request));
  EXPECT_TRUE(v.ok()) << request;
  return v.ok() ? *v : json::Value();
}

// Downloads go to `server` alone, never the product's mirrors, and always find room on disk.
inline void download_from(Engine& engine, const modelsync::testing::TestCa& ca,
                          const modelsync::testing::TestServer& server) {
  MutexLock lock(engine.download_mutex);
  engine.download_options.ca_file = ca.ca_file;
  engine.download_options.repo = "org/repo";
  engine.download_options.mirrors = std::vector<std::string>{server.base()};
  engine.download_options.free_space = [](const std::filesystem::path&) -> storage::IoResult<uint64_t> {
    return uint64_t{1} << 40;
  };
}

// Tests run many at a time, on machines with few processors: the engine's compute libraries get one
// thread each, since their threads spin waiting for each other and more only slow a busy machine.
inline void one_compute_thread(Engine& engine) {
  engine.recogniser_threads = engine.worker_threads = engine.diarization_threads = 1;
}
inline void one_compute_thread(void* handle) { one_compute_thread(*static_cast<Engine*>(handle)); }

// The real worker program, with the tiny random model copied in as `models`/llm_pro.bin; empty
// when either is not built in this configuration.
inline std::string real_worker_with_tiny_model(const std::filesystem::path& models) {
  const std::string worker_bin = corvane::testing::env_or("CORVANE_WORKER_BIN", CORVANE_WORKER_PROGRAM);
  const std::string model_path = corvane::testing::env_or("CORVANE_TINY_MODEL", CORVANE_TINY_MODEL);
  if (!std::filesystem::exists(worker_bin) || !std::filesystem::exists(model_path)) return {};
  std::filesystem::remove(models / "llm_pro.bin");
  std::filesystem::copy_file(model_path, models / "llm_pro.bin");
  return worker_bin;
}

}  // namespace corvane::core
