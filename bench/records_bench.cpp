// History search and usage statistics over stored dictation records and dialogue archives:
// parsed files are kept, and the folders' watches say what changed between calls; every file's
// identity is checked at most every 10 s, that sweep spread over the answers. Records with a
// second name (a `cp -al` backup of the data folder gives every one) cost no more.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "corvane/core/engine.h"
#include "corvane/core/rpc.h"
#include "corvane/storage/archive.h"
#include "corvane/storage/session_records.h"
#include "corvane/testing/support.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// A data root with `records` dictation records and records / 20 dialogue archives of 40 turns,
// spread over a year; written plainly, once per size, and removed at exit. Linked: every file
// also has a second name in a backup beside the data root, as `cp -al` makes.
struct Corpus {
  corvane::testing::TempDir tmp;
  fs::path root;
  std::unique_ptr<core::Engine> engine;
  int watches = 0;  // the inotify watches the engine took for its first calls
};

// The stores' sweeps go by the steady clock, moved on 10 s at each reading while this is set;
// it never goes back, or the sweeps would stop until it caught up.
std::atomic<bool> sweep_every_call{false};
std::chrono::nanoseconds sweep_clock() {
  static std::atomic<int64_t> skipped{0};
  if (sweep_every_call) skipped += std::chrono::nanoseconds(std::chrono::seconds(10)).count();
  return std::chrono::steady_clock::now().time_since_epoch() + std::chrono::nanoseconds(skipped.load());
}

Corpus& corpus(int64_t records, bool linked) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<Corpus>> made;
  auto& slot = made[{records, linked}];
  if (slot) return *slot;
  slot = std::make_unique<Corpus>();
  slot->root = slot->tmp.path() / "data";
  fs::create_directories(slot->root / "output-archive");
  const int64_t start = 1'735'689'600;  // 2025-01-01
  const char* modes[] = {"stream_polished", "stream_faithful", "translate_en"};
  for (int64_t i = 0; i < records; ++i) {
    storage::ArchiveRecord r;
    r.session_id = fmt::format("sess-{}-{:06x}", start + i * 3137, i);
    r.created_at_utc = UtcTime{start + i * 3137, 0};
    r.mode = modes[i % 3];
    r.text = fmt::format("第{}条口述：明天下午三点和 Alice 讨论 Project Orion 的预算与排期，记录 #{}", i, i % 97);
    r.char_count = 40;
    r.is_private = i % 50 == 0;
    std::ofstream(slot->root / "output-archive" / (storage::sanitize_id(r.session_id) + ".json"))
        << storage::session_record_file_text(r);
  }
  for (int64_t d = 0; d < records / 20; ++d) {
    storage::DialogueArchive a;
    a.archive_id = fmt::format("dlg-{}-{:06x}", start + d * 60000, d);
    a.created_at_utc = UtcTime{start + d * 60000, 0};
    a.title = "周会";
    a.source_kind = "microphone";
    a.duration_s = 1800;
    for (uint64_t t = 0; t < 40; ++t)
      a.turns.push_back({t, t * 10.f, t * 10.f + 9, t % 2 ? "me" : "spk_1", "speaker",
                         "我们需要在周五前确认交付范围和验收标准。", ""});
    fs::path folder = slot->root / "dialogue-archives" / storage::sanitize_id(a.archive_id);
    fs::create_directories(folder);
    std::ofstream(folder / "archive.json") << storage::dialogue_archive_file_text(a);
  }
  if (linked) {
    const std::string copy =
        fmt::format("cp -al '{}' '{}'", slot->root.string(), (slot->tmp.path() / "backup").string());
    if (corvane::testing::run_command(copy) != 0) std::abort();
  }
  // Files changed within the last second are read again on every call (their times may not
  // have moved yet); records as a user has them are older than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const int watches_before = corvane::testing::inotify_watch_count();
  slot->engine = core::create_engine(slot->root.string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  storage::testing_set_record_sweep_clock(slot->engine->archive_store, sweep_clock);
  // The first calls after the engine starts read and parse every file (seconds at 100,000
  // records); the figures are of the calls after, which only check what changed.
  core::dispatch_rpc(*slot->engine, R"({"method":"archive.search","params":{"query":"orion"}})");
  core::dispatch_rpc(*slot->engine, R"({"method":"analytics.summary"})");
  slot->watches = corvane::testing::inotify_watch_count() - watches_before;
  return *slot;
}

// Arguments: the number of records, and whether each has a second name.
void BM_Rpc(benchmark::State& state, const char* request) {
  Corpus& c = corpus(state.range(0), state.range(1) != 0);
  const int watches_before = corvane::testing::inotify_watch_count();
  for (auto _ : state) benchmark::DoNotOptimize(core::dispatch_rpc(*c.engine, request));
  const int watches_taken = corvane::testing::inotify_watch_count() - watches_before;
  state.SetComplexityN(state.range(0));
  state.counters["records"] = static_cast<double>(state.range(0));
  state.counters["dialogues"] = static_cast<double>(state.range(0) / 20);
  state.counters["linked"] = static_cast<double>(state.range(1));
  // Watches are shared with every program of the user: the store's must not grow with the records.
  state.counters["inotify_watches"] = c.watches + watches_taken;
}

// The answers of one sweep's interval, as one in any 10 s is: each does its share of checking
// every file's identity. Timed per answer; the worst answer is counted apart.
void BM_RpcSweeping(benchmark::State& state, const char* request) {
  Corpus& c = corpus(state.range(0), state.range(1) != 0);
  double worst = 0;
  for (auto _ : state) {
    sweep_every_call = true;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(core::dispatch_rpc(*c.engine, request));
    worst =
        std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    sweep_every_call = false;
  }
  state.counters["records"] = static_cast<double>(state.range(0));
  state.counters["linked"] = static_cast<double>(state.range(1));
  state.counters["worst_ms"] = worst;
}

#define RECORD_SIZES ArgsProduct({{100, 1000, 10000, 20000, 100000}, {0}})->Unit(benchmark::kMillisecond)->Complexity()

BENCHMARK_CAPTURE(BM_Rpc, archive_search_word, R"({"method":"archive.search","params":{"query":"orion"}})")
    ->RECORD_SIZES;
BENCHMARK_CAPTURE(BM_Rpc, archive_search_rare, R"({"method":"archive.search","params":{"query":"#96"}})")->RECORD_SIZES;
BENCHMARK_CAPTURE(BM_Rpc, analytics_summary_all, R"({"method":"analytics.summary"})")->RECORD_SIZES;
BENCHMARK_CAPTURE(BM_Rpc, analytics_summary_30_days, R"({"method":"analytics.summary","params":{"range_days":30}})")
    ->RECORD_SIZES;
// Every record hard-linked: within 2x of the same records without links.
BENCHMARK_CAPTURE(BM_Rpc, archive_search_word_linked, R"({"method":"archive.search","params":{"query":"orion"}})")
    ->ArgsProduct({{20000, 100000}, {1}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_RpcSweeping, analytics_summary_all, R"({"method":"analytics.summary"})")
    ->ArgsProduct({{10000, 100000}, {0}})
    ->Unit(benchmark::kMillisecond);
// The sweeping answer within 5x a plain one, links or not.
BENCHMARK_CAPTURE(BM_RpcSweeping, archive_search_word, R"({"method":"archive.search","params":{"query":"orion"}})")
    ->ArgsProduct({{20000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
