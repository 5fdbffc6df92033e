// Pack download throughput over loopback HTTPS against the curl command line on the
// same server, the memory a transfer needs as the file grows, and how long a cancel takes to end
// a job that waits (a stalled transfer, mirrors that never answer, the hash of a large part).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "corvane/common/gcc_string_alarm.h"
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

  CORVANE_GCC12_STRING_ALARM_OFF
  std::string serve(uint64_t size) {
    std::string name = "f" + std::to_string(size) + ".bin";
    server.serve("/org/repo/resolve/main/pack-b/" + name, {.size = size});
    return name;
  }
  CORVANE_GCC12_STRING_ALARM_ON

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

// From the cancel to the job's end, with the job held where a quitting engine finds it: 0 a
// transfer whose server stopped sending, 1 two mirror probes that are never answered, 2 the
// whole-file hash of a 2 GiB part the server says is complete. The job's own time-outs are a
// minute, so what is measured is the cancel alone.
void BM_CancelLatency(benchmark::State& state) {
  const int where = static_cast<int>(state.range(0));
  const uint64_t size = where == 2 ? uint64_t{2} << 30 : 8'000'000;
  std::vector<double> ms;
  for (auto _ : state) {
    corvane::testing::TempDir tmp;
    testing::TestCa ca = Bench::make_ca(tmp.path());
    testing::TestServer server(ca);
    DownloaderOptions options;
    options.ca_file = ca.ca_file;
    options.repo = "org/repo";
    options.read_timeout = std::chrono::seconds(60);
    options.probe_timeout = std::chrono::seconds(60);
    const fs::path models = tmp.path() / "models";
    std::string sha256;
    if (where == 0) server.serve("/org/repo/resolve/main/pack-b/a.bin", {.size = size, .stall_after = 100'000});
    if (where == 1) {
      server.set_head(200, std::chrono::hours(1));
      options.mirrors = std::vector<std::string>{server.base(), server.base() + "/"};
    }
    if (where == 2) {
      server.serve("/org/repo/resolve/main/pack-b/a.bin", {.size = size, .status_when_ranged = 416});
      fs::create_directories(models);
      std::ofstream(models / "a.bin.part").close();
      if (::truncate((models / "a.bin.part").c_str(), static_cast<off_t>(size)) != 0) std::abort();
      sha256 = std::string(64, 'a');
    }
    ModelPack pack{PackId::Emotion, "pack-b", "bench", {PackFile{"a.bin", sha256, std::nullopt, size}}, size};
    SharedDownloadStatus status;
    status.reset(new_download_status(pack.id, 1, size));
    std::atomic<bool> cancel{false};
    std::optional<std::string> mirror;
    if (where != 1) mirror = server.base();
    std::thread job([&] { (void)download_pack(models, pack, mirror, status, cancel, options); });
    // Held: the transfer has its first bytes, both probes are asked, or the hash has begun.
    const auto held = [&] {
      if (where == 1) return server.requests().size() >= 2;
      if (where == 0) return status.snapshot().downloaded_bytes >= 100'000;
      return status.snapshot().state == kStateDownloading && server.requests().size() >= 1;
    };
    while (!held()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (where == 2) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the hash
    const auto t0 = Clock::now();
    cancel = true;
    job.join();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.SetIterationTime(ms.back() / 1000);  // the set-up and the wait for the hold are not the cancel's
    // A hash that ended first finds the digest wrong and fetches the file again, cutting the part:
    // that cancel ended a transfer, not the hash.
    std::error_code ec;
    if (where == 2 && fs::file_size(models / "a.bin.part", ec) != size) {
      state.SkipWithError("the hash ended before the cancel");
      break;
    }
  }
  state.counters["p50_ms"] = corvane::testing::percentile(ms, 0.5);
  state.counters["max_ms"] = corvane::testing::percentile(ms, 1.0);
}
BENCHMARK(BM_CancelLatency)
    ->ArgName("transfer0_probes1_hash2")
    ->DenseRange(0, 2)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
