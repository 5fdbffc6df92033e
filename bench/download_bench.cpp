// Pack download throughput over loopback HTTPS against the curl command line on the
// same server, and the memory a transfer needs as the file grows.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "corvane/modelsync/downloader.h"
#include "corvane/modelsync/test_server.h"
#include "corvane/testing/support.h"

namespace {

using namespace corvane::modelsync;
using Clock = std::chrono::steady_clock;

struct Bench {
  corvane::testing::TempDir tmp;
  testing::TestCa ca;
  testing::TestServer server;
  DownloaderOptions options;

  Bench() : ca(make_ca(tmp.path())), server(ca) {
    options.ca_file = ca.ca_file;
    options.repo = "org/repo";
  }
  static testing::TestCa make_ca(const fs::path& dir) {
    fs::create_directories(dir / "ca");
    return testing::TestCa::make(dir / "ca");
  }

  std::string serve(uint64_t size) {
    std::string name = "f" + std::to_string(size) + ".bin";
    server.serve("/org/repo/resolve/main/pack-b/" + name, {.size = size});
    return name;
  }

  // One job for a one-file pack; returns its seconds.
  double ours(const std::string& name, uint64_t size) {
    fs::path models = tmp.path() / "models";
    fs::remove_all(models);
    ModelPack pack{PackId::Emotion, "pack-b", "bench", {PackFile{name, "", std::nullopt, size}}, size};
    SharedDownloadStatus status;
    std::atomic<bool> cancel{false};
    auto t0 = Clock::now();
    auto r = download_pack(models, pack, server.base(), status, cancel, options);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) std::abort();
    return s;
  }

  double curl_cli(const std::string& name) {
    fs::path out = tmp.path() / "curl.out";
    fs::remove(out);
    std::string cmd = "curl -sS --fail --cacert '" + ca.ca_file.string() + "' -o '" + out.string() + "' '" +
                      server.base() + "/org/repo/resolve/main/pack-b/" + name + "'";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::abort();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Both clients fetch the same 200 MB file in every iteration; `ratio` is our
// throughput over the command line's (1.0 = as fast).
void BM_Download200MBVsCurl(benchmark::State& state) {
  const uint64_t size = 200ull << 20;
  std::string name = bench().serve(size);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs += bench().curl_cli(name);
    ours += bench().ours(name, size);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = size / (ours / n) / (1 << 20);
  state.counters["curl_MBps"] = size / (theirs / n) / (1 << 20);
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_Download200MBVsCurl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory added by a download, by file size: flat when bodies stream.
void BM_DownloadPeakMemory(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  std::string name = bench().serve(size);
  bench().ours(bench().serve(1 << 20), 1 << 20);  // warm the process: TLS, buffers, threads
  long before = peak_rss_kib();
  for (auto _ : state) bench().ours(name, size);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_rss_kib() - before);
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}
BENCHMARK(BM_DownloadPeakMemory)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
