// A meeting's two tracks on the private sound server while the recording process is stopped for
// longer than the server keeps a record stream's backlog.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/app/linux/pulse_audio_input.h"
#include "corvane/app/meeting/mic_capture_session.h"
#include "corvane/app/meeting/system_audio_tap_session.h"
#include "corvane/app/meeting/track_clock.h"
#include "corvane/testing/support.h"
#include "pipe_source.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kRoom[] = "corvane_stall_room";
constexpr char kMicrophone[] = "corvane_stall_mic";
// The ramp's first step: every moment of it is sound, never 0.
constexpr int kFirstStep = 100;

// A 48 kHz stereo output for one test, made the default (the tap helper records the default
// output) and its monitor a 48 kHz stereo microphone; both undone when the object goes.
class StereoRoom {
 public:
  StereoRoom() : default_sink_(testing_desktop::first_line_of("pactl get-default-sink")) {
    module_ = std::atoi(testing_desktop::first_line_of(std::string("pactl load-module module-null-sink sink_name=") +
                                                       kRoom + " rate=48000 channels=2")
                            .c_str());
    // Monitors are never taken for a microphone: one of its own over the room's monitor.
    if (module_ > 0)
      mic_module_ = std::atoi(
          testing_desktop::first_line_of(std::string("pactl load-module module-remap-source master=") + kRoom +
                                         ".monitor source_name=" + kMicrophone + " rate=48000 channels=2")
              .c_str());
    for (int i = 0; mic_module_ > 0 && i < 50; ++i) {
      testing::run_command(std::string("pactl set-default-sink ") + kRoom);
      if (testing_desktop::first_line_of("pactl get-default-sink") == kRoom) {
        ready_ = true;
        break;
      }
      ::usleep(100 * 1000);
    }
  }
  ~StereoRoom() {
    if (!default_sink_.empty()) testing::run_command("pactl set-default-sink " + testing::shell_quote(default_sink_));
    if (mic_module_ > 0) testing::run_command("pactl unload-module " + std::to_string(mic_module_));
    if (module_ > 0) testing::run_command("pactl unload-module " + std::to_string(module_));
  }
  StereoRoom(const StereoRoom&) = delete;
  StereoRoom& operator=(const StereoRoom&) = delete;
  bool ready() const { return ready_; }

 private:
  std::string default_sink_;
  int module_ = 0, mic_module_ = 0;
  bool ready_ = false;
};

// 90 s of 48 kHz stereo s16le whose k-th 10 ms holds (kFirstStep + k) / 32768: a sample of it
// tells when it was played.
void write_ramp(const fs::path& path) {
  std::string bytes;
  bytes.reserve(9000 * 480 * 4);
  for (int k = 0; k < 9000; ++k) {
    const auto v = static_cast<std::uint16_t>(kFirstStep + k);
    for (int i = 0; i < 480 * 2; ++i) {
      bytes.push_back(static_cast<char>(v & 0xFF));
      bytes.push_back(static_cast<char>(v >> 8));
    }
  }
  testing::write_file(path, bytes);
}

// When each sample of a track was played, in seconds of the ramp: none for silence, and none
// within a millisecond of a change of more than one step (a converter's filter rings there, so its
// samples tell no time).
std::vector<std::optional<double>> played_at(const std::vector<float>& track) {
  constexpr std::ptrdiff_t kEdge = MeetingClock::kRate / 1000;
  std::vector<long> steps(track.size(), -1);
  for (std::size_t i = 0; i < track.size(); ++i) {
    const double step = static_cast<double>(track[i]) * 32768.0;
    const double whole = std::round(step);
    if (whole >= kFirstStep && std::abs(step - whole) <= 0.2) steps[i] = std::lround(whole);
  }
  std::vector<std::optional<double>> out(track.size());
  for (std::size_t i = 0; i < track.size(); ++i) {
    if (steps[i] < 0) continue;
    bool settled = true;
    for (std::ptrdiff_t d = -kEdge; settled && d <= kEdge; ++d) {
      const auto j = static_cast<std::ptrdiff_t>(i) + d;
      if (j < 0 || j >= static_cast<std::ptrdiff_t>(track.size())) continue;
      settled =
          steps[static_cast<std::size_t>(j)] >= 0 && std::labs(steps[static_cast<std::size_t>(j)] - steps[i]) <= 1;
    }
    if (settled) out[i] = static_cast<double>(steps[i] - kFirstStep) / 100.0;
  }
  return out;
}

void save(const fs::path& path, const std::vector<float>& samples) {
  testing::write_file(path, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
}

std::vector<float> load(const fs::path& path) {
  const std::string bytes = testing::read_file(path);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// A track written down as the meeting's writer does: what came since the last read appended, and
// late sound put over what the file holds at its time.
struct TrackFile {
  std::vector<float> samples;
  void put(std::vector<float>& fresh, std::vector<TrackRevision>& revised, std::size_t first) {
    for (const TrackRevision& r : revised)
      std::copy(r.samples.begin(), r.samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(r.at));
    samples.resize(first);
    samples.insert(samples.end(), fresh.begin(), fresh.end());
    fresh.clear();
    revised.clear();
  }
};

// The recording process: a meeting's microphone (the room's monitor) and system track on one
// clock, read every second as the meeting's writer does, until a byte comes on `stop_fd`; then
// both tracks are written to `dir` and the process ends. Once both tracks hold a second of sound,
// it writes on `ready_fd` the position they have reached.
[[noreturn]] void record_meeting(const fs::path& dir, int ready_fd, int stop_fd) {
  int status = 1;
  {
    auto input = linux_desktop::make_pulse_audio_input();
    MicCaptureSession mic(*input);
    mic.set_device(kMicrophone);
    SystemAudioTapSession tap;
    auto clock = std::make_shared<MeetingClock>([] { return std::chrono::steady_clock::now(); });
    const std::string helper = testing::build_dir() + "/src/audio-tap/corvane-audio-tap";
    if (mic.start(clock) && tap.start(helper, std::nullopt, clock)) {
      TrackFile mic_file, tap_file;
      std::vector<float> fresh;
      std::vector<TrackRevision> revised;
      const auto sounding = [](const TrackFile& f) {
        return static_cast<std::size_t>(
            std::count_if(f.samples.begin(), f.samples.end(), [](float v) { return v != 0; }));
      };
      bool told = false;
      for (pollfd stop{.fd = stop_fd, .events = POLLIN, .revents = 0}; ::poll(&stop, 1, 1000) <= 0;) {
        std::size_t from = mic_file.samples.size();
        mic.copy_recorded(from, fresh, &revised);
        mic_file.put(fresh, revised, from);
        mic.release_recorded(mic_file.samples.size());
        from = tap_file.samples.size();
        tap.copy_received(from, fresh, &revised);
        tap_file.put(fresh, revised, from);
        tap.release_received(tap_file.samples.size());
        if (!told && sounding(mic_file) >= MeetingClock::kRate && sounding(tap_file) >= MeetingClock::kRate) {
          const std::size_t reached = mic_file.samples.size();
          told = ::write(ready_fd, &reached, sizeof reached) == sizeof reached;
        }
      }
      clock->end();
      TrackTail m = mic.stop(), t = tap.stop();
      mic_file.put(m.samples, m.revised, m.first);
      tap_file.put(t.samples, t.revised, t.first);
      save(dir / "mic.f32", mic_file.samples);
      save(dir / "tap.f32", tap_file.samples);
      status = 0;
    }
  }
  std::fflush(nullptr);
  ::_exit(status);
}

// The server's answer after a hold-up of a 48 kHz record stream whose maximum is 10.9 s, as each
// server gives it: where the part it kept ends, in frames after what was handed over, and the drop
// it has counted so far.
TEST(HeldUpRecordStream, TheServersAnswerTellsWhereWhatItKeptEnds) {
  constexpr std::int64_t kMax = 524288, kSecond = 48000, kRead = 174080, kDrop = 952320;
  struct Case {
    const char* name;
    // Frames the server dropped, that wait here unread and that it still holds; the drop it had
    // counted before and what it took in since it was asked.
    std::int64_t dropped, queued, held, skipped_before, since_asked;
    std::optional<std::int64_t> kept;
    std::int64_t skipped;
  };
  const Case cases[] = {
      {"PipeWire asked before its drop: it holds 19.8 s, more than its maximum; all that came was kept", 0, 4096,
       kDrop + 1500, 0, 40, 4096, 0},
      {"PipeWire asked after its drop: what came since it was asked and its newest fragment are left out", kDrop, 6144,
       500, 0, 1200, 6144 - 1200 - 2048, kDrop},
      {"PulseAudio: its queue at its maximum, nothing counted as dropped", 0, 4096, kMax, 0, 40, std::nullopt, 0},
      {"a later hold-up: the drop the last answer counted is not counted again", kDrop, 4096, 4904, kDrop, 40,
       std::nullopt, kDrop},
      {"a drop under a second is not taken for one", kSecond / 2, 4096, 4904, 0, 40, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const linux_desktop::RecordIndexes at{.written = kRead + c.dropped + c.queued + c.held,
                                          .sent = kRead + c.dropped,
                                          .read = kRead,
                                          .queued = c.queued,
                                          .max_held = kMax,
                                          .fragment = 2048,
                                          .since_asked = c.since_asked};
    std::int64_t skipped = c.skipped_before;
    EXPECT_EQ(linux_desktop::kept_before_drop(at, kSecond, skipped), c.kept) << c.name;
    EXPECT_EQ(skipped, c.skipped) << c.name;
  }
}

// The recording process stopped (SIGSTOP) for 20 s in a meeting whose microphone is a 48 kHz
// stereo source, longer than either server keeps a record stream's backlog (PulseAudio keeps some
// 12 s of it, PipeWire a fraction of a second), then continued: both tracks hear one ramp, and
// wherever both hold it, before, within and after the stall, they hold the same moment within
// 50 ms; never sound of another time, as a filter's edge across the jump from the kept part to
// what came after the loss would be.
TEST(HeldUpMeeting, BothTracksHoldTheSameMomentAroundAStopLongerThanTheServerKeeps) {
  if (!std::getenv("CORVANE_DESKTOP_SESSION")) GTEST_SKIP() << "needs the private sound server (desk_start)";
  ASSERT_TRUE(fs::exists(testing::build_dir() + "/src/audio-tap/corvane-audio-tap")) << "the tap helper is built";
  testing::TempDir dir("corvane-stall");
  StereoRoom room;
  ASSERT_TRUE(room.ready());
  write_ramp(dir / "ramp.raw");
  int ready[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t player = ::fork();
  if (player == 0) {
    ::execlp("pacat", "pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "-d", kRoom,
             (dir / "ramp.raw").c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(player, 0);
  const pid_t recorder = ::fork();
  if (recorder == 0) record_meeting(dir.path(), ready[1], stop[0]);
  ASSERT_GT(recorder, 0);
  ::close(ready[1]);
  ::close(stop[0]);
  // Both tracks sound before the stop, however long the helper takes to start (a hang limit only).
  std::size_t sounding = 0;
  pollfd told{.fd = ready[0], .events = POLLIN, .revents = 0};
  const bool started = ::poll(&told, 1, 60'000) == 1 && ::read(ready[0], &sounding, sizeof sounding) == sizeof sounding;
  if (started) {
    // The meeting runs 1.5 s more, stands still 20 s and runs 5 s more: lengths the scenario
    // needs, not waits for an outcome.
    std::this_thread::sleep_for(1500ms);
    ::kill(recorder, SIGSTOP);
    std::this_thread::sleep_for(20s);
    ::kill(recorder, SIGCONT);
    std::this_thread::sleep_for(5s);
  }
  (void)!::write(stop[1], "s", 1);
  int status = 0;
  ::waitpid(recorder, &status, 0);
  ::kill(player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  for (int fd : {ready[0], stop[1]}) ::close(fd);
  ASSERT_TRUE(started) << "the tracks did not both sound";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::vector<float> mic = load(dir / "mic.f32"), tap = load(dir / "tap.f32");
  ASSERT_EQ(mic.size(), tap.size()) << "both tracks end on the same sample";
  constexpr std::size_t kRate = MeetingClock::kRate;
  double worst = 0;
  std::size_t both = 0, both_before = 0, both_after = 0, mic_alone = 0, worst_at = 0;
  const auto mic_at = played_at(mic), tap_at = played_at(tap);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    const auto m = mic_at[i], t = tap_at[i];
    if (m && !t) ++mic_alone;
    if (!m || !t) continue;
    ++both;
    both_before += i < sounding;
    both_after += i > sounding + 45 * kRate / 2;  // a second after the stall
    if (std::abs(*m - *t) > worst) {
      worst = std::abs(*m - *t);
      worst_at = i;
    }
  }
  std::printf(
      "both tracks hold the ramp for %.2f s (%.2f s before the stop, %.2f s after it), the microphone "
      "alone %.2f s; worst disagreement %.1f ms at %.3f s\n",
      static_cast<double>(both) / kRate, static_cast<double>(both_before) / kRate,
      static_cast<double>(both_after) / kRate, static_cast<double>(mic_alone) / kRate, worst * 1e3,
      static_cast<double>(worst_at) / kRate);
  EXPECT_GT(both_before, kRate / 2) << "the tracks held the ramp together before the stop";
  EXPECT_GT(both_after, 2 * kRate) << "and after it";
  // The ramp tells a moment to its 10 ms step.
  EXPECT_LE(worst, 0.05 + 0.01 + 1e-9) << "the two tracks disagree by more than 50 ms at "
                                       << static_cast<double>(worst_at) / kRate << " s";
}

}  // namespace
}  // namespace corvane::app
