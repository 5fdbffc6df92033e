// The application's audio paths: file decoding against the ffmpeg command line doing the same
// conversion, the processor time microphone capture costs per second of audio, and keeping a
// meeting's track on disk, whole at the stop or written while it records.
#include <benchmark/benchmark.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "corvane/app/linux/ffmpeg_media_decoder.h"
#include "corvane/app/linux/pulse_audio_input.h"
#include "corvane/app/meeting/meeting_recordings.h"
#include "corvane/app/meeting/mic_capture_session.h"
#include "corvane/app/meeting/track_clock.h"
#include "corvane/common/mutex.h"
#include "corvane/testing/support.h"

namespace {
using namespace corvane;
using namespace std::chrono_literals;
using testing::shell_quote;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Five minutes of 44.1 kHz stereo AAC, decoded to 16 kHz mono float by us and by the ffmpeg
// command line in the same iteration; `ratio` is our speed over the command line's.
void BM_DecodeVersusFfmpegCli(benchmark::State& state) {
  testing::TempDir dir("corvane-bench-decode");
  const std::string file = dir / "long.m4a";
  const double duration = 300;
  if (testing::run_command(
          "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=300:sample_rate=44100 "
          "-ac 2 -c:a aac -b:a 128k " +
          shell_quote(file)) != 0) {
    state.SkipWithError("ffmpeg could not make the test file");
    return;
  }
  auto decoder = app::linux_desktop::make_ffmpeg_media_decoder();
  const std::string cli = "ffmpeg -nostdin -loglevel error -threads 1 -i " + shell_quote(file) +
                          " -vn -ac 1 -ar 16000 -f f32le -y /dev/null";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    auto samples = decoder->decode_16k_mono(file, {});
    ours += seconds_since(t);
    if (!samples) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(samples);
    t = std::chrono::steady_clock::now();
    if (testing::run_command(cli) != 0) state.SkipWithError("ffmpeg failed");
    theirs += seconds_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["x_realtime"] = duration * n / ours;
  state.counters["cli_x_realtime"] = duration * n / theirs;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_DecodeVersusFfmpegCli)->Iterations(3)->Unit(benchmark::kMillisecond);

// Processor time of this process (the sound server's client thread, conversion, buffering)
// per second of recorded audio. Arg 0: the 16 kHz mono pipe source fed 60 s at once; arg 1:
// the 44.1 kHz stereo null-sink monitor in real time, which runs the resampler.
void BM_MicCaptureCpuPerAudioSecond(benchmark::State& state) {
  if (!std::getenv("CORVANE_DESKTOP_SESSION") || !std::getenv("CORVANE_MIC_FIFO")) {
    state.SkipWithError("needs the private sound server (desk_start)");
    return;
  }
  const bool monitor = state.range(0) == 1;
  if (monitor && testing::run_command("pactl set-default-source ci_out.monitor") != 0) {
    state.SkipWithError("no monitor source");
    return;
  }
  auto pulse = app::linux_desktop::make_pulse_audio_input();
  app::MicCaptureSession mic(*pulse);
  double cpu = 0, audio = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    if (!mic.start()) {
      state.SkipWithError("capture did not start");
      break;
    }
    if (monitor) {
      std::this_thread::sleep_for(4s);
    } else {
      // A separate process writes, so its work is not counted here.
      const std::string fifo = std::getenv("CORVANE_MIC_FIFO");
      testing::run_command("head -c 1920000 /dev/urandom > " + shell_quote(fifo));
      std::this_thread::sleep_for(200ms);
    }
    const auto samples = mic.stop().samples;
    cpu += process_cpu_seconds() - before;
    audio += static_cast<double>(samples.size()) / 16000.0;
  }
  if (monitor) testing::run_command("pactl set-default-source ci_mic");
  state.counters["audio_s"] = audio;
  state.counters["cpu_percent_of_audio"] = audio > 0 ? 100.0 * cpu / audio : 0;
}
BENCHMARK(BM_MicCaptureCpuPerAudioSecond)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

// Keeping a meeting's microphone track on disk before the core sees it: the delay a stopped
// meeting gains, per track, for a meeting of `arg` minutes (written and synced).
void BM_KeepMeetingTrack(benchmark::State& state) {
  const std::size_t samples = static_cast<std::size_t>(state.range(0)) * 60 * 16000;
  std::vector<float> track(samples);
  for (std::size_t i = 0; i < samples; ++i)
    track[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  testing::TempDir dir("corvane-keep-bench");
  for (auto _ : state) {
    app::KeptRecording kept =
        app::KeptRecording::keep(dir.path(), std::chrono::system_clock::now(), track, std::nullopt);
    if (kept.files().size() != 1) {
      state.SkipWithError(kept.failure().c_str());
      break;
    }
    state.PauseTiming();
    kept.discard();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples * 2));
}
BENCHMARK(BM_KeepMeetingTrack)->Arg(10)->Arg(60)->Iterations(3)->Unit(benchmark::kMillisecond);

// A stopped meeting whose track was written while it recorded: the delay the stop still gains
// is the last second's write and the final sync, for a meeting of `arg` minutes.
void BM_FinishMeetingTrackWrittenWhileRecording(benchmark::State& state) {
  const std::size_t samples = static_cast<std::size_t>(state.range(0)) * 60 * 16000;
  std::vector<float> track(samples);
  for (std::size_t i = 0; i < samples; ++i)
    track[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  testing::TempDir dir("corvane-finish-bench");
  for (auto _ : state) {
    state.PauseTiming();
    // The capture has delivered all but its last second; the writer has taken all of it.
    std::atomic<std::size_t> delivered{samples - 16000};
    std::vector<app::MeetingTracks::Track> tracks;
    tracks.push_back({"microphone", [&](std::size_t from, std::size_t limit, std::vector<float>& out,
                                        std::vector<app::TrackRevision>&) {
                        const std::size_t end = std::min(delivered.load(), from + limit);
                        if (from < end)
                          out.insert(out.end(), track.begin() + static_cast<std::ptrdiff_t>(from),
                                     track.begin() + static_cast<std::ptrdiff_t>(end));
                      }});
    auto meeting = app::MeetingTracks::start(dir.path(), std::chrono::system_clock::now(), "offline_single",
                                             std::move(tracks), std::chrono::milliseconds(10));
    // The writer makes the file first.
    while (meeting->files().empty() || std::filesystem::file_size(meeting->files()[0]) < 44 + (samples - 16000) * 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    meeting->stop_writer();
    state.ResumeTiming();
    const app::MeetingTracks::Tail recorded[] = {{0, track}};
    app::KeptRecording kept = meeting->finish(recorded);
    state.PauseTiming();
    if (kept.files().size() != 1) {
      state.SkipWithError(kept.failure().c_str());
      break;
    }
    kept.discard();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FinishMeetingTrackWrittenWhileRecording)->Arg(60)->Iterations(3)->Unit(benchmark::kMillisecond);

// The process's resident memory in bytes.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// One track whose disk refuses it for `arg` seconds of a meeting, at a hundred times real time:
// the capture delivers a second each time the writer (every 10 ms) has looked again. Counters:
// the memory the refusal holds per second of it (`KiB_per_refused_s`, the README's 64 KiB), and
// what is still held beyond the start once the room came back and the writer caught up
// (`MiB_held_after`). Needs root for a tmpfs of its own.
void BM_MeetingTrackMemoryWhileTheDiskRefuses(benchmark::State& state) {
  constexpr std::size_t kRate = 16000;
  const auto refused_seconds = static_cast<std::size_t>(state.range(0));
  testing::TempDir dir("corvane-refused-bench");
  const std::filesystem::path disk = dir / "disk";
  std::filesystem::create_directories(disk);
  // The audio the disk will take once it has room, and a little more.
  const std::string size = "size=" + std::to_string((refused_seconds + 60) * kRate * 2 / 1024 + 1024) + "k";
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()) != 0) {
    state.SkipWithError("cannot mount a tmpfs here (needs root)");
    return;
  }
  const std::filesystem::path filler = disk / "filler";
  std::vector<float> second(kRate);
  for (std::size_t i = 0; i < kRate; ++i)
    second[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  for (auto _ : state) {
    struct Shared {
      Mutex mu;
      std::condition_variable changed;
      app::CaptureTrack track GUARDED_BY(mu);
      std::size_t reads GUARDED_BY(mu) = 0;
      std::size_t released GUARDED_BY(mu) = 0;
      std::vector<bool> notices GUARDED_BY(mu);
    } shared;
    const auto wait = [&](const std::function<bool()>& until) {
      MutexLock lock(shared.mu);
      while (!until()) shared.mu.wait(shared.changed);
    };
    std::vector<app::MeetingTracks::Track> tracks;
    tracks.push_back(
        {"microphone",
         [&](std::size_t from, std::size_t limit, std::vector<float>& out, std::vector<app::TrackRevision>& revised) {
           {
             MutexLock lock(shared.mu);
             shared.track.copy(from, out, &revised, limit);
             ++shared.reads;
           }
           shared.changed.notify_all();
         },
         [&](std::size_t upto) {
           {
             MutexLock lock(shared.mu);
             shared.track.release(upto);
             shared.released = upto;
           }
           shared.changed.notify_all();
         }});
    const auto deliver = [&](std::size_t seconds) {
      for (std::size_t i = 0; i < seconds; ++i) {
        std::size_t reads = 0;
        {
          MutexLock lock(shared.mu);
          shared.track.append(second);
          reads = shared.reads;
        }
        wait([&]() REQUIRES(shared.mu) { return shared.reads > reads; });
      }
    };
    auto meeting = app::MeetingTracks::start(disk / "meeting-recordings", std::chrono::system_clock::now(),
                                             "offline_single", std::move(tracks), 10ms, [&](bool refused) {
                                               {
                                                 MutexLock lock(shared.mu);
                                                 shared.notices.push_back(refused);
                                               }
                                               shared.changed.notify_all();
                                             });
    deliver(10);
    wait([&]() REQUIRES(shared.mu) { return shared.released >= 10 * kRate; });
    const double before = resident_bytes();
    struct statvfs st {};
    ::statvfs(disk.c_str(), &st);
    testing::write_file(filler, std::string(st.f_bavail * st.f_frsize, 'x'));
    deliver(refused_seconds);
    const double refused = resident_bytes();
    std::filesystem::remove(filler);
    wait([&]() REQUIRES(shared.mu) {
      return shared.notices.size() >= 2 && shared.released >= (10 + refused_seconds) * kRate;
    });
    const double after = resident_bytes();
    meeting->stop_writer();
    app::TrackTail tail;
    {
      MutexLock lock(shared.mu);
      tail = shared.track.take();
    }
    const app::MeetingTracks::Tail recorded[] = {{tail.first, tail.samples}};
    app::KeptRecording kept = meeting->finish(recorded);
    if (kept.tracks().size() != 1 || kept.tracks()[0].samples != (10 + refused_seconds) * kRate)
      state.SkipWithError("the track was not kept whole");
    kept.discard();
    state.counters["KiB_per_refused_s"] = (refused - before) / 1024 / static_cast<double>(refused_seconds);
    state.counters["MiB_held_after"] = (after - before) / (1 << 20);
  }
  ::umount2(disk.c_str(), MNT_DETACH);
}
BENCHMARK(BM_MeetingTrackMemoryWhileTheDiskRefuses)->Arg(1200)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
