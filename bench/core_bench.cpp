// Engine creation, settings persistence and the RPC calls the page makes on every refresh.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "corvane/storage/config.h"
#include "corvane/testing/support.h"
#include "corvane_core.h"

namespace {

namespace fs = std::filesystem;

using corvane::testing::TempDir;

// Each iteration times a full create and destroy pair on the same temporary root, with the four
// optional arguments left null; DoNotOptimize keeps the handle from being treated as unused.
void BM_CreateDestroy(benchmark::State& state) {
  TempDir tmp;
  const fs::path& root = tmp.path();
  for (auto _ : state) {
    void* h = vc_create(root.c_str(), nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(h);
    vc_destroy(h);
  }
}
BENCHMARK(BM_CreateDestroy);

void BM_SettingsSaveLoad(benchmark::State& state) {
  TempDir tmp;
  const fs::path& root = tmp.path();
  corvane::storage::AppConfig c;
  // Two non-ASCII category names, so each save and load carries multi-byte UTF-8 text.
  c.dialogue_custom_categories = {"客户拜访", "周会"};
  for (auto _ : state) {
    if (!corvane::storage::save_config(root, c)) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(corvane::storage::load_config(root));
  }
}
BENCHMARK(BM_SettingsSaveLoad);

// One engine serves every iteration, so only the dispatch and the freeing of its reply are timed,
// not creation.
void BM_Rpc(benchmark::State& state, const char* request) {
  TempDir tmp;
  const fs::path& root = tmp.path();
  void* h = vc_create(root.c_str(), nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state) vc_free_string(vc_dispatch_rpc_json(h, request));
  vc_destroy(h);
}
BENCHMARK_CAPTURE(BM_Rpc, config_get, R"({"method":"config.get"})")
    ->ComputeStatistics("p99",
                        [](const std::vector<double>& v) {
                          std::vector<double> s = v;
                          std::sort(s.begin(), s.end());
                          // The index is rounded down: with 20 repetitions it is 0.99 * 19 =
                          // 18.81, truncated to 18, so the reported p99 is the second-largest of
                          // the 20 values.
                          return s[static_cast<std::size_t>(0.99 * (s.size() - 1))];
                        })
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Rpc, bootstrap, R"({"method":"bootstrap"})")->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace
