// A three-hour meeting's two tracks through the capture path, in simulated time: the microphone's
// blocks through MicCaptureSession as its audio thread hands them over, the tap helper's byte
// chunks through the lock, PcmAssembler and CaptureTrack as the tap session's reader takes them,
// and a writer thread that once a simulated second copies what each capture may read into a WAV
// file (TrackFile), syncs it and releases it. Gives the resident memory above the start while
// recording, the longest append of each capture, the stop's hand-over of what was not written,
// and the time to hand the core both tracks read back from the files.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "corvane/app/headless/scripted_audio.h"
#include "corvane/app/meeting/meeting_recordings.h"
#include "corvane/app/meeting/mic_capture_session.h"
#include "corvane/app/meeting/system_audio_tap_session.h"
#include "corvane/app/meeting/track_clock.h"
#include "corvane/common/mutex.h"
#include "corvane/testing/support.h"

namespace {
using namespace corvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kRate = app::MeetingClock::kRate;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The tap session's reader path: one lock over the assembler and the track.
struct TapTrack {
  Mutex lock;
  app::PcmAssembler assembler GUARDED_BY(lock);
  app::CaptureTrack track GUARDED_BY(lock);
  std::vector<float> fresh;  // the reader's own

  void take_sound(std::span<const std::uint8_t> chunk) EXCLUDES(lock) {
    fresh.clear();
    MutexLock guard(lock);
    assembler.append(chunk, fresh);
    track.append(fresh);
  }
};

// Both captures' files, written as the meeting's writer does: copy out under the capture's lock,
// write and sync with it free, then release what the file holds.
struct Writer {
  app::MicCaptureSession& mic;
  TapTrack& tap;
  std::unique_ptr<app::TrackFile> files[2];
  std::vector<float> fresh;
  double peak_mib = 0;

  bool write_round() {
    for (int t = 0; t < 2; ++t) {
      app::TrackFile& file = *files[t];
      fresh.clear();
      if (t == 0) {
        mic.copy_recorded(file.samples(), fresh);
      } else {
        MutexLock guard(tap.lock);
        tap.track.copy(file.samples(), fresh);
      }
      if (!file.append(fresh) || !file.sync()) return false;
      if (t == 0) {
        mic.release_recorded(file.samples());
      } else {
        MutexLock guard(tap.lock);
        tap.track.release(file.samples());
      }
    }
    return true;
  }
};

// Args: the meeting's length in minutes; 1 with the writer, 0 without one (a meeting whose folder
// could not be made keeps its tracks in memory). The tap helper's stream is held for 0.9 s every
// five minutes and handed over at once, as a helper held up on a busy machine does. An append's
// time is the wall clock's, so a loaded machine's preemption shows in the longest; its processor
// time is the work itself.
void BM_LongMeetingCapture(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0)) * 60;
  const bool writes = state.range(1) == 1;
  // tmpfs where there is one: the subject is memory and the captures' locks, not the disk's flushes.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path folder = base / ("corvane-capture-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  // 20 ms of each source, repeated: a tone on the microphone, another through the helper.
  constexpr std::size_t kStep = 320;
  std::vector<float> tone(kRate);
  std::vector<std::uint8_t> bytes(kRate * 2);
  for (std::size_t i = 0; i < kRate; ++i) {
    tone[i] = 0.25f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    const auto s = static_cast<std::int16_t>(8000 * std::sin(0.07 * static_cast<double>(i)));
    bytes[2 * i] = static_cast<std::uint8_t>(s & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xff);
  }

  for (auto _ : state) {
    std::atomic<std::int64_t> now_ns{0};
    auto clock = std::make_shared<app::MeetingClock>(
        [&now_ns] { return Clock::time_point{} + std::chrono::nanoseconds(now_ns.load()); });
    app::headless::ScriptedAudioInput input;
    input.set_format(app::platform::InputFormat{static_cast<double>(kRate), 1});
    app::MicCaptureSession mic(input);
    TapTrack tap;
    {
      MutexLock guard(tap.lock);
      tap.track.restart(clock);
    }
    Writer writer{mic, tap, {}, {}, 0};
    for (int t = 0; writes && t < 2; ++t) {
      auto file = app::TrackFile::create(folder, t == 0 ? "bench_microphone.wav" : "bench_system-audio.wav");
      if (!file) {
        state.SkipWithError(file.error().message.c_str());
        return;
      }
      writer.files[t] = std::move(*file);
    }
    if (!mic.start(clock)) {
      state.SkipWithError("the capture did not start");
      return;
    }
    const double start_mib = resident_mib();

    // The writer follows the simulated seconds; the feeder never runs more than a round ahead of
    // it, as a writer whose round takes milliseconds never falls behind a real second.
    Mutex mu;
    std::condition_variable cv;
    std::size_t second_due = 0, second_written = 0;
    bool done = false, failed = false;
    std::thread writing([&] {
      for (;;) {
        {
          MutexLock guard(mu);
          while (!done && second_due == second_written) mu.wait(cv);
          if (second_due == second_written) return;
        }
        const bool ok = !writes || writer.write_round();
        writer.peak_mib = std::max(writer.peak_mib, resident_mib() - start_mib);
        {
          MutexLock guard(mu);
          ++second_written;
          failed = failed || !ok;
        }
        cv.notify_all();
      }
    });

    double longest_mic = 0, longest_tap = 0, longest_cpu = 0, longest_first_hour = 0, longest_last_hour = 0;
    std::size_t appends = 0, over_1ms = 0, step = 0;
    std::vector<std::uint8_t> held;
    const auto timed = [&](double& longest, auto&& append) {
      const double cpu0 = thread_cpu_ms();
      const auto t0 = Clock::now();
      append();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      longest_cpu = std::max(longest_cpu, thread_cpu_ms() - cpu0);
      longest = std::max(longest, ms);
      over_1ms += ms > 1 ? 1 : 0;
      // Whether an append costs more the longer the meeting runs.
      const std::size_t second = step * kStep / kRate;
      if (second < 3600) longest_first_hour = std::max(longest_first_hour, ms);
      if (second + 3600 >= seconds) longest_last_hour = std::max(longest_last_hour, ms);
      ++appends;
    };
    const std::size_t steps_per_second = kRate / kStep;
    for (; step < seconds * steps_per_second; ++step) {
      now_ns.store(static_cast<std::int64_t>((step + 1) * kStep) * 62'500);
      const std::size_t at = (step % steps_per_second) * kStep;
      timed(longest_mic, [&] { input.deliver(std::span<const float>(tone).subspan(at, kStep)); });
      const std::span<const std::uint8_t> chunk = std::span<const std::uint8_t>(bytes).subspan(at * 2, kStep * 2);
      const double in_five_minutes = static_cast<double>(step % (300 * steps_per_second)) / steps_per_second;
      if (in_five_minutes >= 150 && in_five_minutes < 150.9) {
        held.insert(held.end(), chunk.begin(), chunk.end());
      } else {
        if (!held.empty()) {
          timed(longest_tap, [&] { tap.take_sound(held); });
          held.clear();
        }
        timed(longest_tap, [&] { tap.take_sound(chunk); });
      }
      if ((step + 1) % steps_per_second == 0) {
        MutexLock guard(mu);
        ++second_due;
        cv.notify_all();
        while (second_due - second_written > 1) mu.wait(cv);
      }
    }
    {
      MutexLock guard(mu);
      done = true;
    }
    cv.notify_all();
    writing.join();

    // The stop: both tracks end on the clock's end, and what was not written is handed over.
    clock->end();
    const auto stop_began = Clock::now();
    app::TrackTail tails[2] = {mic.stop(), {}};
    {
      MutexLock guard(tap.lock);
      tap.track.finish();
      tails[1] = tap.track.take();
    }
    const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop_began).count();
    // The hand-over to the core, as the meeting's stop does it: each file completed with its tail
    // and flushed, then both tracks read back whole from the files (the tails are let go first).
    const auto handover_began = Clock::now();
    for (int t = 0; t < 2; ++t) {
      const std::size_t written = writes ? writer.files[t]->samples() : 0;
      if (tails[t].first != written || tails[t].first + tails[t].samples.size() != seconds * kRate) failed = true;
      if (writes && (!writer.files[t]->append(tails[t].samples) || !writer.files[t]->sync())) failed = true;
    }
    const double tail_s = static_cast<double>(tails[0].samples.size()) / kRate;
    std::vector<float> heard[2];
    for (int t = 0; writes && t < 2; ++t) {
      tails[t] = {};
      auto read = app::read_track_file(writer.files[t]->fd());
      if (!read || read->size() != seconds * kRate)
        failed = true;
      else
        heard[t] = std::move(*read);
    }
    const double handover_ms = std::chrono::duration<double, std::milli>(Clock::now() - handover_began).count();
    const double handed_mib = resident_mib() - start_mib;
    if (failed) state.SkipWithError("a track was not whole");
    state.counters["resident_above_start_MiB"] = writer.peak_mib;
    state.counters["longest_mic_append_ms"] = longest_mic;
    state.counters["longest_tap_append_ms"] = longest_tap;
    state.counters["longest_append_cpu_ms"] = longest_cpu;
    state.counters["longest_first_hour_ms"] = longest_first_hour;
    state.counters["longest_last_hour_ms"] = longest_last_hour;
    state.counters["appends_over_1ms"] = static_cast<double>(over_1ms);
    state.counters["appends"] = static_cast<double>(appends);
    state.counters["stop_ms"] = stop_ms;
    state.counters["tail_s"] = tail_s;
    // The tracks completed on disk and read back for the core, and what is resident above the
    // start once the core has them (both tracks whole in memory, as the core needs them).
    state.counters["handover_ms"] = writes ? handover_ms : stop_ms;
    state.counters["resident_handed_MiB"] = handed_mib;
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_LongMeetingCapture)
    ->Args({180, 1})
    ->Args({180, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
