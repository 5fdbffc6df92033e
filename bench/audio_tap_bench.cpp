// The tap helper's signal path as a multiple of real time (48 kHz stereo in 10 ms blocks, one
// thread), beside libsoxr's quick resampler fed the same mono mix; and the helper's own CPU use
// while it captures a playing tone on the desktop session's sound server.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <soxr.h>

#include "corvane/audio_tap/mixdown.h"
#include "corvane/testing/support.h"

namespace {

using namespace corvane::audio_tap;

// kBlockSeconds must match kFrames / 48000, because report credits each iteration with exactly one
// block of audio.
constexpr size_t kFrames = 480;  // 10 ms at 48 kHz
constexpr double kBlockSeconds = 0.010;

// Interleaved stereo of 960 floats: a 440 Hz tone at 0.5 on the left and a 1000 Hz tone at 0.3 on
// the right, built once and reused by every iteration.
std::vector<float> stereo_block() {
  std::vector<float> x(kFrames * 2);
  for (size_t i = 0; i < kFrames; ++i) {
    x[2 * i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
    x[2 * i + 1] = 0.3f * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(i) / 48000.0f);
  }
  return x;
}

// kIsRate divides the counter by the benchmark's elapsed time, CPU time here. For example, 100000
// iterations credit 1000 s of audio, and if they took 0.5 s that reads as 2000.
void report(benchmark::State& state) {
  // Audio seconds per CPU second: the multiple of real time.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate);
}

void BM_MixdownAndLinearResample48kStereo(benchmark::State& state) {
  const std::vector<float> block = stereo_block();
  // The buffer's size is in bytes: 960 floats × 4 = 3840.
  const AudioBuffer buffer{block.data(), static_cast<uint32_t>(block.size() * sizeof(float))};
  const CaptureFormat format{48000, kFormatFlagIsFloat | kFormatFlagIsPacked, 2, 32};
  // The resampler is built once, so it runs across iterations as if the blocks formed one
  // continuous stream.
  LinearResampler16k resampler(48000);
  for (auto _ : state) {
    // The mix, its allocation included, is timed in both benchmarks, so the gap between them comes
    // from the resampler.
    const std::vector<float> mono = mix_to_mono(std::span(&buffer, 1), format);
    std::vector<uint8_t> pcm = resampler.process(mono);
    benchmark::DoNotOptimize(pcm.data());
  }
  report(state);
}
BENCHMARK(BM_MixdownAndLinearResample48kStereo);

void BM_MixdownAndSoxrQuick48kStereo(benchmark::State& state) {
  const std::vector<float> block = stereo_block();
  const AudioBuffer buffer{block.data(), static_cast<uint32_t>(block.size() * sizeof(float))};
  const CaptureFormat format{48000, kFormatFlagIsFloat | kFormatFlagIsPacked, 2, 32};
  soxr_error_t err = nullptr;
  // Float32 interleaved in, int16 interleaved out, one channel from 48000 to 16000 Hz, at soxr's
  // quick quality.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_QQ, 0);
  soxr_t soxr = soxr_create(48000, 16000, 1, &err, &io, &quality, nullptr);
  if (err) {
    state.SkipWithError(err);
    return;
  }
  // 480 slots are well above the third of a 480-frame block that a 48 kHz to 16 kHz conversion
  // yields; `done` is not checked.
  std::vector<int16_t> out(kFrames);
  for (auto _ : state) {
    const std::vector<float> mono = mix_to_mono(std::span(&buffer, 1), format);
    size_t done = 0;
    soxr_process(soxr, mono.data(), mono.size(), nullptr, out.data(), out.size(), &done);
    benchmark::DoNotOptimize(out.data());
  }
  soxr_delete(soxr);
  report(state);
}
BENCHMARK(BM_MixdownAndSoxrQuick48kStereo);

// One run of the real helper on the desktop session (CORVANE_TAP_CPU_SECONDS, default 60): a
// tone plays, the helper captures the whole system into a pipe that is read, then SIGTERM; the
// child's user plus system time over the wall time is its share of one core.
void BM_TapHelperCpuWhileCapturing(benchmark::State& state) {
  // The variable is taken as the sign that the sound server of the session is reachable.
  if (!std::getenv("CORVANE_DESKTOP_SESSION")) {
    state.SkipWithError("needs the desktop session (source scripts/desktop-session.sh; desk_start)");
    return;
  }
  // std::atof gives 0 for text that is not a number.
  const double seconds =
      std::getenv("CORVANE_TAP_CPU_SECONDS") ? std::atof(std::getenv("CORVANE_TAP_CPU_SECONDS")) : 60.0;
  const corvane::testing::TempDir dir("corvane-tap-bench");
  const std::string tone = dir / "tone.wav";
  // The tone lasts ten seconds longer than the capture, so it is still playing when the tap is
  // stopped.
  const std::string make = "sox -n -r 44100 -c 2 -b 16 " + corvane::testing::shell_quote(tone) + " synth " +
                           std::to_string(seconds + 10) + " sine 440 vol 0.5";
  if (corvane::testing::run_command(make) != 0) {
    state.SkipWithError("sox failed");
    return;
  }
  for (auto _ : state) {
    // The player child sends its output to /dev/null and exits with 127 if paplay cannot be run.
    const pid_t player = ::fork();
    if (player == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("paplay", "paplay", tone.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The 300 ms head start lets the tone begin playing before the tap starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int out[2];
    if (::pipe(out) != 0) std::abort();
    // In the tap child the pipe's write end stays only on stdout, and its stderr goes to
    // /dev/null.
    const pid_t tap = ::fork();
    if (tap == 0) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 2);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(CORVANE_BENCH_TAP_PROGRAM, "corvane-audio-tap", "--tap-system", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end, so the reader sees end of file once the tap exits.
    uint64_t bytes = 0;
    // Draining the pipe keeps the tap from blocking on a full pipe; `bytes` is read only after
    // join.
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(out[0], buf, sizeof buf)) > 0) bytes += static_cast<uint64_t>(n);
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ::kill(tap, SIGTERM);
    int status = 0;
    rusage usage{};
    ::wait4(tap, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    reader.join();
    ::close(out[0]);
    ::kill(player, SIGTERM);
    ::waitpid(player, nullptr, 0);
    // User plus system time. For example, 1.5 s over 60 s of wall time gives 2.5 % of one core.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    // 32000 bytes count as one second of audio, that is 16000 samples of two bytes each.
    state.counters["audio_seconds"] = static_cast<double>(bytes) / 32000.0;
    // On Linux ru_maxrss is in kilobytes.
    state.counters["max_rss_kb"] = static_cast<double>(usage.ru_maxrss);
    // -1 means the tap did not exit on its own, for example when SIGTERM killed it.
    state.counters["exit_status"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}
// One long capture is enough; UseRealTime reports wall time, since the work being measured is in
// the child.
BENCHMARK(BM_TapHelperCpuWhileCapturing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
