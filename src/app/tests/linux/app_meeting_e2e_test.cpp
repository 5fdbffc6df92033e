// The installed application on the private desktop, recording meetings and importing files
// from its workbench page: what lands in the archive, what is said on the page, and what a
// meeting cut short leaves for the next start.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <poll.h>
#include <sys/syscall.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <sstream>
#include <thread>

#include "../small_disk.h"
#include "corvane/app/app_delegate.h"
#include "corvane/app/meeting/meeting_recorder.h"
#include "installed_app.h"
#include "pipe_source.h"

namespace corvane::app::testing_desktop {
namespace {

// Speech written into the microphone's pipe at the pace it is spoken, from a thread of its own,
// until the object goes.
class PacedMicrophone {
 public:
  explicit PacedMicrophone(std::vector<float> speech) : speech_(std::move(speech)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PacedMicrophone() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Never blocked for good: PipeWire's pipe source stops reading once nobody records, and a
  // full pipe must not hold the destructor.
  void run() {
    const int fd = ::open(std::getenv("CORVANE_MIC_FIFO"), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    constexpr std::size_t kPiece = 1600;  // 0.1 s
    std::string bytes(kPiece * 2, '\0');
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; !stop_; at = (at + kPiece) % (speech_.size() / kPiece * kPiece)) {
      for (std::size_t i = 0; i < kPiece; ++i) {
        const auto v = static_cast<int16_t>(std::lround(std::clamp(speech_[at + i], -1.0f, 0.99f) * 32767));
        bytes[2 * i] = static_cast<char>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
      }
      std::size_t done = 0;
      while (done < bytes.size() && !stop_) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
        } else {
          break;
        }
      }
      if (done < bytes.size()) break;
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  }

  std::vector<float> speech_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The workbench opened from the status menu: a meeting recorded from the microphone and a file
// imported through the file chooser both land in the archive and open on the page, each pressed
// over the accessibility bus as a screen reader would.
TEST_F(InstalledApp, MeetingAndImportFromTheWorkbenchReachTheArchiveAndThePage) {
  use_scripted_models();
  corvane::testing::write_file(
      dir.path() / "reply.json",
      R"({"ok":true,"ready":true,"text":"{\"title\":\"周会纪要\",\"category\":\"工作会议\"}"})");
  TreeRequestWatch tree_requests;
  ASSERT_TRUE(tree_requests.ok());
  MeetingsApp app = start_on_meetings_section();
  const int pid = app.pid();
  ASSERT_TRUE(app.start) << app.log();
  // The page asks nothing itself: the first recording brings up the native consent alert. A
  // modal alert may hold back the press's answer until it closes, so that answer is not read.
  (void)press(app.start);
  ASSERT_TRUE(press(wait_for_object(pid, object_button("我已了解并同意"), 30s))) << app.log();
  ASSERT_TRUE(app.says_recording()) << app.log();
  // The dictation key meanwhile: the HUD says, whole, why nothing records.
  {
    Injector keys;
    ASSERT_NE(keys.dpy, nullptr);
    keys.key(kRightAlt, true);
    const ObjectInWindow notice =
        wait_for_object_in_window(pid, object_showing_label("会议录制中，暂不能语音输入"), 10s);
    if (notice.object) {
      const ScreenBox capsule = box_of(notice.window);
      EXPECT_TRUE(capsule.holds(box_of(notice.object)));
      shoot(capsule.x, capsule.y, capsule.width, capsule.height, "app-e2e-hud-meeting-notice.png");
    }
    keys.key(kRightAlt, false);
    EXPECT_TRUE(notice.object) << app.log();
  }
  {
    // A meeting follows its clock: the microphone speaks in real time, as a person does.
    corvane::testing::TempDir voice;
    const std::vector<float> speech =
        corvane::testing::pad(corvane::testing::make_speech(voice, "da jia hao, jin tian kai hui", "zh"), 4000, 4000);
    PacedMicrophone microphone(speech);
    testing_desktop::pump_for(std::chrono::milliseconds(speech.size() / 16 + 300));
  }
  ASSERT_TRUE(press(wait_for_page_object(pid, object_button("停止并转写"), app.crashes)));
  // The page opens the new meeting under the title the summary gave it.
  EXPECT_TRUE(wait_for_page_object(pid, object_with_text("heading", "周会纪要"), app.crashes, 30s)) << app.log();
  const auto stored = nlohmann::json::parse(corvane::testing::read_file(data / "config.json"));
  EXPECT_EQ(stored["dialogue_recording_consent_accepted"], true) << "the alert's answer is stored";

  auto saved = archives();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["title"], "周会纪要");
  EXPECT_EQ(saved[0]["source_kind"], "offline_single");
  ASSERT_FALSE(saved[0]["turns"].empty());
  const std::string turn = saved[0]["turns"][0]["text"].get<std::string>();
  EXPECT_FALSE(turn.empty());
  EXPECT_TRUE(wait_for_page_object(
      pid, [&](const BusObject& a) { return text_of(a).find(turn) != std::string::npos; }, app.crashes))
      << "the turn's text on the page: " << turn;

  // A reply without a summary keeps the imported file's own name as the title.
  corvane::testing::write_file(dir.path() / "reply.json", R"({"ok":true,"ready":true,"text":"无"})");
  const fs::path recording = dir.path() / "周会录音.wav";
  ASSERT_EQ(corvane::testing::run_command("espeak-ng -v zh -w " + shell_quote(recording.string()) +
                                          " 'wo men kai shi kai hui ba'"),
            0);
  ASSERT_TRUE(import_through_chooser(pid, recording, app.crashes)) << app.log();

  EXPECT_TRUE(wait_for_page_object(pid, object_with_text("heading", "周会录音"), app.crashes, 30s)) << app.log();
  saved = archives();
  ASSERT_EQ(saved.size(), 2u);
  const auto imported =
      std::find_if(saved.begin(), saved.end(), [](const auto& a) { return a["title"] == "周会录音"; });
  ASSERT_NE(imported, saved.end());
  EXPECT_EQ((*imported)["source_kind"], "imported_file");
  EXPECT_FALSE((*imported)["turns"].empty());
  EXPECT_GT((*imported)["duration_s"].get<double>(), 1.0);

  // A file whose audio never decodes: the page shows the reader's failure and nothing is saved.
  const fs::path coded = dir.path() / "coded.m4a", broken = dir.path() / "损坏的录音.m4a";
  ASSERT_EQ(corvane::testing::run_command("ffmpeg -nostdin -loglevel error -y -i " + shell_quote(recording.string()) +
                                          " -c:a aac " + shell_quote(coded.string())),
            0);
  ASSERT_TRUE(testing_desktop::remux_garbled(coded.string(), broken.string(), [](int) { return true; }));
  ASSERT_TRUE(import_through_chooser(pid, broken, app.crashes)) << app.log();
  EXPECT_TRUE(wait_for_page_object(
      pid, [](const BusObject& a) { return text_of(a).find("原生音频解码失败：") != std::string::npos; }, app.crashes,
      30s))
      << app.log();
  GdkWindow* root = gdk_get_default_root_window();
  EXPECT_NE(
      shoot(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), "app-e2e-import-undecodable.png").pixbuf,
      nullptr);
  EXPECT_EQ(archives().size(), 2u) << "no dialogue for a file without audio";
  // The application never asks its own page for the page's whole tree, the question WebKitGTK's
  // page process can crash answering while the page changes.
  const auto asked = tree_requests.asked_of_pages_by(pid);
  EXPECT_EQ(asked, std::vector<std::string>{});
}

// The seconds of audio a WAV file's header counts, or -1 when it is not a 16 kHz mono 16-bit
// WAV file whose header fits what the file holds.
double wav_seconds(const fs::path& file) {
  const std::string bytes = corvane::testing::read_file(file);
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0 ||
      bytes.compare(36, 4, "data") != 0)
    return -1;
  uint32_t riff = 0, rate = 0, data = 0;
  std::memcpy(&riff, bytes.data() + 4, 4);
  std::memcpy(&rate, bytes.data() + 24, 4);
  std::memcpy(&data, bytes.data() + 40, 4);
  if (rate != 16000 || bytes[22] != 1 || bytes[34] != 16 || riff != data + 36 || data > bytes.size() - 44) return -1;
  return data / 32000.0;
}

// The samples of a 16 kHz mono 16-bit WAV file that wav_seconds() accepts.
std::vector<float> wav_samples(const fs::path& file) {
  const std::string bytes = corvane::testing::read_file(file);
  std::vector<float> out;
  if (wav_seconds(file) < 0) return out;
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
    out.push_back(static_cast<float>(static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) |
                                                          (static_cast<uint8_t>(bytes[at + 1]) << 8))) /
                  32768.0f);
  return out;
}

// The stretches of at least `shortest` in which `track` holds no sound (10 ms windows with an RMS
// under 0.01), as [start, end) seconds.
std::vector<std::pair<double, double>> silences(const std::vector<float>& track, double shortest) {
  std::vector<std::pair<double, double>> found;
  constexpr std::size_t kWindow = 160;
  std::optional<std::size_t> from;
  for (std::size_t at = 0; at <= track.size(); at += kWindow) {
    double sum = 0;
    const std::size_t end = std::min(at + kWindow, track.size());
    for (std::size_t i = at; i < end; ++i) sum += static_cast<double>(track[i]) * track[i];
    const bool quiet = end > at && std::sqrt(sum / static_cast<double>(end - at)) < 0.01;
    if (quiet && !from) from = at;
    if ((!quiet || end == track.size()) && from) {
      const double a = static_cast<double>(*from) / 16000, b = static_cast<double>(end) / 16000;
      if (b - a >= shortest) found.emplace_back(a, b);
      from.reset();
    }
  }
  return found;
}

// The stretches of `gaps` that overlap [from, to] seconds.
std::vector<std::pair<double, double>> overlapping(const std::vector<std::pair<double, double>>& gaps, double from,
                                                   double to) {
  std::vector<std::pair<double, double>> found;
  for (const auto& gap : gaps)
    if (gap.second > from && gap.first < to) found.push_back(gap);
  return found;
}

// Where the 1 kHz beeps in `track` begin, in seconds: the Hann-windowed 1 kHz amplitude of 10 ms
// windows 2.5 ms apart rising over 0.1 after at least 0.2 s under it. A 440 Hz tone beside them
// does not reach that.
std::vector<double> beep_onsets(const std::vector<float>& track) {
  constexpr std::size_t kWindow = 160, kHop = 40;
  std::vector<double> weight(kWindow);
  double weights = 0;
  for (std::size_t i = 0; i < kWindow; ++i)
    weights += weight[i] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / (kWindow - 1));
  std::vector<double> found;
  double quiet_since = 0;
  bool loud = true;  // no onset at the very start: a beep may be cut there
  for (std::size_t at = 0; at + kWindow <= track.size(); at += kHop) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < kWindow; ++i) {
      const double phase = 2 * M_PI * 1000.0 * static_cast<double>(at + i) / 16000;
      re += weight[i] * track[at + i] * std::cos(phase);
      im += weight[i] * track[at + i] * std::sin(phase);
    }
    const double amplitude = 2 * std::hypot(re, im) / weights;
    const double t = static_cast<double>(at + kWindow / 2) / 16000;
    if (amplitude > 0.1) {
      if (!loud && t - quiet_since >= 0.2) found.push_back(t);
      loud = true;
    } else if (loud) {
      loud = false;
      quiet_since = t;
    }
  }
  return found;
}

// A tone on the default output during an online meeting, on the real sound server: the tap
// helper killed (kill -9) 8 s in is said on the page in words and started again. The recorded
// output suspended for 8 s, longer than a silent helper is given, and the helper stopped (SIGSTOP)
// for 0.9 s five times, then for 3 s twice, keep the helper and are said nowhere; the helper
// stopped for 8 s is taken as hung and replaced. The kill, the suspend (PulseAudio: PipeWire's
// stream is opened anew and wakes the output) and the hung helper are each silence of their
// length in the system track, the tone is back within 2 s of the resume, and at the quit both
// tracks cover the same span. A beep every half second over the tone shows the stops' late sound
// in step: every beep from before the short stops to after the long ones is in the track once,
// within 50 ms of its place.
TEST_F(InstalledApp, ASystemTrackStaysInStepThroughAKilledHelperASuspendedOutputAndAStoppedHelper) {
  use_scripted_models();
  corvane::testing::write_file(data / "config.json",
                               R"({"onboarding_completed": true, "dialogue_recording_consent_accepted": true})");
  const char* server = std::getenv("CORVANE_SOUND_SERVER");
  const bool pulseaudio = !server || std::string_view(server) != "pipewire";
  const fs::path tone = dir / "tone.wav", beeps = dir / "beeps.wav", played = dir / "played.wav";
  constexpr double kBeepEvery = 0.5;
  ASSERT_EQ(corvane::testing::run_command(
                "sox -n -r 44100 -c 2 -b 16 " + shell_quote(tone.string()) + " synth 180 sine 440 vol 0.5 && " +
                "sox -n -r 44100 -c 2 -b 16 " + shell_quote(beeps.string()) +
                " synth 0.05 sine 1000 vol 0.4 pad 0 0.45 repeat 359 && sox -m -v 1 " + shell_quote(tone.string()) +
                " -v 1 " + shell_quote(beeps.string()) + " " + shell_quote(played.string())),
            0);
  testing_desktop::Child player({"paplay", played.string()});
  corvane::testing::TempDir voice;
  std::optional<PacedMicrophone> microphone;
  microphone.emplace(corvane::testing::pad(corvane::testing::make_speech(voice, "da jia hao", "zh"), 4000, 4000));

  MeetingsApp app = start_on_meetings_section();
  const int pid = app.pid();
  ASSERT_TRUE(app.start) << app.log();
  ASSERT_TRUE(choose_online_one_to_one(pid, app.crashes));
  // The meeting's clock starts between the press and the page saying so.
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(press(app.start));
  ASSERT_TRUE(app.says_recording()) << app.log();
  const auto started = std::chrono::steady_clock::now();
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  const auto since_start = [&] { return since(started); };
  // The test's times count from `started`; the track's from the meeting's start, up to `lead`
  // earlier (the page says so over the accessibility bus, over a second late on a busy machine).
  // A moment at test time t is on the track between t and t + lead.
  const double lead = std::chrono::duration<double>(started - pressed).count();
  const auto helper_now = [&] {
    const std::vector<fs::path> now = processes_running("bin/corvane-audio-tap");
    return now.size() == 1 ? std::stoi(now[0].filename().string()) : -1;
  };
  // Ends the application heard of, as its log says them.
  const auto ends = [&] {
    const std::string log = app.log();
    int n = 0;
    for (std::size_t at = 0; (at = log.find("the system audio helper ended", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const int first = helper_now();
  ASSERT_GT(first, 0);

  testing_desktop::pump_for(8s);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const double killed_at = since_start(), killed_at_most = since(pressed);
  int second = -1;
  ASSERT_TRUE(testing_desktop::pump_until(
      [&] {
        second = helper_now();
        return second > 0 && second != first;
      },
      30s))
      << "no new helper after the kill\n"
      << app.log();
  const double restarted_at = since_start();
  const auto says = [&](const std::string& part) {
    return wait_for_page_object(
        pid, [&](const BusObject& o) { return text_of(o).find(part) != std::string::npos; }, app.crashes, 30s);
  };
  EXPECT_TRUE(says("：系统声音程序意外退出（信号 9），正在重新连接…")) << app.log();
  EXPECT_TRUE(says("系统声音已恢复（0:")) << app.log();
  EXPECT_FALSE(
      find_in_process(pid, [](const BusObject& o) { return text_of(o).find("killed by") != std::string::npos; }));
  EXPECT_TRUE(find_in_process(pid, [](const BusObject& o) { return text_of(o) == "● 正在录制…"; }));
  EXPECT_EQ(ends(), 1) << app.log();

  // Suspended for longer than the hang limit: the helper says why it is quiet and is kept.
  testing_desktop::pump_for(3s);
  ASSERT_EQ(corvane::testing::run_command("pactl suspend-sink ci_out 1"), 0);
  // Counted from the suspend's answer to the resume's request: the output was quiet throughout.
  const auto suspended = std::chrono::steady_clock::now();
  const double suspended_at = since_start();
  testing_desktop::pump_for(8s);
  const double suspended_for = since(suspended);
  ASSERT_EQ(corvane::testing::run_command("pactl suspend-sink ci_out 0"), 0);
  const double resumed_at_most = since(pressed);
  EXPECT_EQ(helper_now(), second) << "the helper of a suspended output was replaced\n" << app.log();
  EXPECT_EQ(ends(), 1) << app.log();

  // The beeps' grid is taken from the tone after the resume: the stops begin once the system
  // track on disk holds 1.5 s of it unbroken, after the latest the resume can be on the track.
  const auto system_on_disk = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "meeting-recordings", ec))
      if (e.path().filename().string().ends_with("_system-audio.wav")) return wav_samples(e.path());
    return std::vector<float>{};
  };
  const double resumed_at = since_start();
  double grid_until = 0;
  auto looked = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing_desktop::pump_until(
      [&] {
        if (std::chrono::steady_clock::now() < looked + 200ms) return false;  // a file read is not free
        looked = std::chrono::steady_clock::now();
        const std::vector<float> track = system_on_disk();
        const double end = static_cast<double>(track.size()) / 16000;
        if (end < resumed_at + lead + 1.5 || !overlapping(silences(track, 0.02), end - 1.5, end).empty()) return false;
        grid_until = end;
        return true;
      },
      30s))
      << "the tone is not back after the resume\n"
      << app.log();

  // Held up for 0.9 s five times, as a busy machine may: the same helper records on.
  const double short_stops_at = since_start();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(::kill(second, SIGSTOP), 0);
    testing_desktop::pump_for(900ms);
    ASSERT_EQ(::kill(second, SIGCONT), 0);
    testing_desktop::pump_for(1s);
  }
  const double short_stops_end = since_start();
  EXPECT_EQ(helper_now(), second) << "a helper stopped for 0.9 s was replaced\n" << app.log();
  EXPECT_EQ(ends(), 1) << app.log();

  // Stopped for 3 s twice, longer than late sound is waited for, shorter than the hang limit:
  // the server keeps what the helper did not read, and the helper hands it over when it goes on.
  testing_desktop::pump_for(1s);
  std::vector<std::pair<double, double>> long_stops;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::kill(second, SIGSTOP), 0);
    const double from = since_start();
    testing_desktop::pump_for(3s);
    ASSERT_EQ(::kill(second, SIGCONT), 0);
    long_stops.emplace_back(from, since_start());
    testing_desktop::pump_for(3s);
  }
  EXPECT_EQ(helper_now(), second) << "a helper stopped for 3 s was replaced\n" << app.log();
  EXPECT_EQ(ends(), 1) << app.log();
  const double long_stops_end = since_start();

  // Stopped for good: it neither sends nor says anything, and is replaced.
  ASSERT_EQ(::kill(second, SIGSTOP), 0);
  const double stopped_at = since_start();
  int third = -1;
  ASSERT_TRUE(testing_desktop::pump_until(
      [&] {
        third = helper_now();
        return third > 0 && third != second;
      },
      30s))
      << "no new helper for the stopped one\n"
      << app.log();
  const double replaced_after = since_start() - stopped_at;
  EXPECT_TRUE(says("：系统声音程序 4 秒没有响应，正在重新连接…")) << app.log();
  EXPECT_TRUE(testing_desktop::pump_until([&] { return !fs::exists("/proc/" + std::to_string(second)); }, 30s))
      << "the stopped helper was left behind";
  EXPECT_EQ(ends(), 2) << app.log();

  (void)testing_desktop::pump_until([&] { return since_start() >= stopped_at + 12; }, 40s);
  // The microphone goes quiet a second before the end, so the meeting still reads what is left
  // in its pipe and the next recording on this server hears none of it.
  microphone.reset();
  testing_desktop::pump_for(1s);

  // The quit keeps the tracks whole, each up to the same end.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(app.wait_for_exit(20s), std::optional<int>(0)) << app.log();
  std::vector<fs::path> tracks;
  for (const auto& e : fs::directory_iterator(data / "meeting-recordings"))
    if (e.path().extension() == ".wav") tracks.push_back(e.path());
  std::sort(tracks.begin(), tracks.end());
  ASSERT_EQ(tracks.size(), 2u) << app.log();
  const std::vector<float> mic = wav_samples(tracks[0]), system = wav_samples(tracks[1]);
  const double mic_s = static_cast<double>(mic.size()) / 16000, system_s = static_cast<double>(system.size()) / 16000;
  EXPECT_NEAR(system_s, mic_s, 0.3) << "both tracks cover the meeting";
  EXPECT_GE(mic_s, stopped_at + 12);

  // The system track: the tone, silence from the kill to the new helper's first sound, the tone,
  // silence through the suspend (PulseAudio), the tone, silence from the stop to the next
  // helper's sound, and the tone to the end. (The first helper's own start is left out.)
  auto gaps = silences(system, 0.5);
  std::erase_if(gaps, [](const auto& gap) { return gap.first < 3; });
  std::string listed;
  for (const auto& [a, b] : gaps) listed += " " + std::to_string(a) + "-" + std::to_string(b);
  // The stops' backlogs come late but whole, each piece at its time: not even a short silence
  // among them (the tone is never quieter than its 10 ms windows can tell).
  const auto short_gaps = overlapping(silences(system, 0.02), short_stops_at, short_stops_end);
  std::string short_listed;
  for (const auto& [a, b] : short_gaps) short_listed += " " + std::to_string(a) + "-" + std::to_string(b);
  const auto long_gaps = overlapping(silences(system, 0.02), long_stops[0].first, long_stops_end);
  std::string long_listed;
  for (const auto& [a, b] : long_gaps) long_listed += " " + std::to_string(a) + "-" + std::to_string(b);

  // The beeps on the grid of those before the short stops: of the tone found back on disk.
  const std::vector<double> onsets = beep_onsets(system);
  const auto phase_of = [&](double t) { return std::remainder(t, kBeepEvery); };
  double east = 0, north = 0;
  for (double t : onsets)
    if (t > grid_until - 1.5 && t < grid_until - 0.2) {
      east += std::cos(2 * M_PI * t / kBeepEvery);
      north += std::sin(2 * M_PI * t / kBeepEvery);
    }
  std::string onsets_listed;
  for (double t : onsets) onsets_listed += " " + std::to_string(t);
  ASSERT_GT(std::hypot(east, north), 1.5)
      << "beeps before " << grid_until << " s; the beeps:" << onsets_listed << "; silences:" << listed;
  const double grid = std::atan2(north, east) / (2 * M_PI) * kBeepEvery;
  // Each half second from just before the short stops to after the long ones: one beep, in step.
  const double checked_from = short_stops_at - 1, checked_to = long_stops_end - 0.3;
  std::size_t expected = 0, in_step = 0;
  double worst = 0;
  std::string astray;
  for (double slot = grid + std::ceil((checked_from - grid) / kBeepEvery) * kBeepEvery; slot < checked_to;
       slot += kBeepEvery) {
    ++expected;
    std::size_t near = 0;
    for (double t : onsets)
      if (std::abs(t - slot) < kBeepEvery / 2) {
        ++near;
        worst = std::max(worst, std::abs(phase_of(t - grid)));
        if (std::abs(t - slot) > 0.05) astray += " " + std::to_string(t);
      }
    in_step += near == 1;
    if (near != 1) astray += " (" + std::to_string(near) + " beeps at " + std::to_string(slot) + ")";
  }

  std::printf(
      "tracks: microphone %.3f s, system audio %.3f s; helper killed at %.2f s, a new one running %.2f s later; "
      "suspended at %.2f s for %.2f s; five 0.9 s stops from %.2f s (%zu silences of 20 ms or more among "
      "them:%s); 3 s stops at %.2f and %.2f s (%zu silences of 20 ms or more:%s); %zu of %zu beeps in step, "
      "the farthest %.1f ms from its place; stopped at %.2f s, replaced %.2f s later; the track's clock up to "
      "%.2f s ahead; silences in the system track:%s\n",
      mic_s, system_s, killed_at, restarted_at - killed_at, suspended_at, suspended_for, short_stops_at,
      short_gaps.size(), short_listed.c_str(), long_stops[0].first, long_stops[1].first, long_gaps.size(),
      long_listed.c_str(), in_step, expected, worst * 1e3, stopped_at, replaced_after, lead, listed.c_str());
  EXPECT_TRUE(overlapping(silences(system, 0.1), short_stops_at, short_stops_end).empty())
      << "the helper's stops left silence among its late sound:" << short_listed;
  EXPECT_TRUE(overlapping(silences(system, 0.1), long_stops[0].first, long_stops_end).empty())
      << "the helper's 3 s stops left silence among its late sound:" << long_listed;
  EXPECT_GE(expected, 30u);
  EXPECT_EQ(in_step, expected) << "beeps missing, doubled or out of step:" << astray;
  EXPECT_LE(worst, 0.05) << astray;
  // Where the kill was: after the helper's last delivery, before the latest the clock can have been at.
  const auto kill_gap = overlapping(gaps, killed_at - 2.0, killed_at_most + 0.1);
  ASSERT_EQ(kill_gap.size(), 1u) << "the kill's silence where the kill was: " << listed;
  EXPECT_GE(kill_gap[0].first, killed_at - 2.0) << listed;
  if (pulseaudio) {
    const auto suspend_gap = overlapping(gaps, suspended_at + 1, suspended_at + suspended_for - 1);
    ASSERT_EQ(suspend_gap.size(), 1u) << "one silence through the suspend: " << listed;
    EXPECT_GE(suspend_gap[0].second - suspend_gap[0].first, suspended_for - 0.3) << listed;
    EXPECT_LE(suspend_gap[0].second, resumed_at_most + 2.0) << "the tone within 2 s of the resume: " << listed;
  } else {
    EXPECT_TRUE(overlapping(gaps, suspended_at + lead + 1, suspended_at + suspended_for - 1).empty())
        << "PipeWire's suspend is woken by the new stream: " << listed;
  }
  const auto hung_gap = overlapping(gaps, stopped_at + lead + 1, stopped_at + lead + 2);
  ASSERT_EQ(hung_gap.size(), 1u) << "the stopped helper's silence: " << listed;
  EXPECT_GE(hung_gap[0].second - hung_gap[0].first, 4.0) << listed;
  EXPECT_LT(gaps.back().second, system_s - 3) << "the tone is back in the track: " << listed;
}

// A meeting the application never finishes: 6 s in, it is killed (kill -9, as a crash),
// terminated (SIGTERM or SIGHUP, as a logout) or loses its X display (the session ends). Each
// track is on disk with all but at most the last two of those seconds, an orderly end says
// where, and the next start lists the meeting as one row under "未完成的会议录音": "转写" makes
// it one dialogue of its mode, titled by its start (its files then go), or "删除" removes it.
// Six seconds are six of the writer's flushes: a writer that kept more than two seconds back,
// or wrote only at an orderly end, shows as plainly as in a longer meeting. On a 1 MiB meetings
// folder filled to its last block when the meeting starts, whose filler goes 7 s into 20 s of
// speech, the page says that the disk refuses and that it takes the track again, and the kill at
// the end leaves all but the last two seconds of the speech.
TEST_F(InstalledApp, AMeetingCutShortIsOnDiskAndTranscribedAtTheNextStart) {
  use_scripted_models();
  // No summary: a transcribed track keeps its file's name as the title.
  corvane::testing::write_file(dir.path() / "reply.json", R"({"ok":true,"ready":true,"text":"无"})");
  corvane::testing::write_file(data / "config.json",
                               R"({"onboarding_completed": true, "dialogue_recording_consent_accepted": true})");
  corvane::testing::TempDir voice;
  const std::vector<float> speech = corvane::testing::pad(
      corvane::testing::make_speech(voice, "da jia hao, jin tian wo men tao lun xia ge yue de ji hua", "zh"), 4000,
      4000);
  const fs::path folder = data / "meeting-recordings";
  const fs::path err = dir / "cut.err";
  const auto log = [&] { return corvane::testing::read_file(err); };
  struct Case {
    const char* what;
    int signal;       // sent to the application; 0: its display goes away instead
    bool online;      // the one-to-one mode with the system's sound, else the microphone alone
    int exit_status;  // -1: ended by the signal
    bool transcribe;  // at the next start "转写", else "删除"
    int seconds = 6;  // recorded before the end
    int room_at = 0;  // the meetings folder is full until this second of them; 0: never full
  } cases[] = {
      {"kill -9", SIGKILL, true, -1, true},
      {"SIGTERM", SIGTERM, true, 0, false},
      {"SIGHUP", SIGHUP, false, 0, true},
      {"display lost", 0, false, 1, false},
      {"kill -9 on a full disk that gets room", SIGKILL, false, -1, false, 20, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double at_least = c.seconds - 2;  // a crash loses at most the last two
    fs::remove_all(folder);
    std::optional<testing_disk::SmallDisk> disk;
    if (c.room_at) {
      disk.emplace(folder, "size=1m,mode=0700");
      if (!disk->mounted) {
        ADD_FAILURE() << "cannot mount a small file system here: " << std::strerror(errno);
        continue;
      }
      disk->fill_leaving(0);
    }
    // A display of its own for the application whose display goes away.
    std::unique_ptr<testing_desktop::Child> own_display;
    std::string display_env;
    if (!c.signal) {
      const fs::path number = dir / "display";
      fs::remove(number);
      own_display = std::make_unique<testing_desktop::Child>(
          std::vector<std::string>{"sh", "-c",
                                   "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>" +
                                       shell_quote(number.string()) + " 2>/dev/null"});
      ASSERT_TRUE(testing_desktop::pump_until([&] { return fs::exists(number) && fs::file_size(number) > 0; }, 10s));
      std::string n = corvane::testing::read_file(number);
      display_env = "DISPLAY=:" + n.substr(0, n.find('\n'));
    }
    MeetingsApp app = start_on_meetings_section(display_env, "cut.err");
    const int pid = app.pid();
    ASSERT_TRUE(app.start) << log();
    if (c.online) {
      ASSERT_TRUE(choose_online_one_to_one(pid, app.crashes));
    }
    // Speech written after an earlier recording ended (the last case's, or another test's) waits in
    // the microphone's pipe; on PipeWire a recording that starts on it hears nothing more once the
    // tap helper joins.
    testing_desktop::drain_microphone();
    const auto pressed = std::chrono::steady_clock::now();  // no track holds more than from here to the end
    ASSERT_TRUE(press(app.start));
    ASSERT_TRUE(app.says_recording()) << log();
    ASSERT_EQ(processes_of("bin/corvane-audio-tap"), c.online ? 1 : 0) << "the online mode runs the tap helper";
    {
      PacedMicrophone microphone(speech);
      // The seconds count from when every track has its first audio on disk: the system's
      // sound starts up to 2 s late on an idle sink. A full disk takes none: they count from the
      // start.
      const std::size_t track_count = c.online ? 2 : 1;
      if (!c.room_at) {
        EXPECT_TRUE(testing_desktop::pump_until(
            [&] {
              std::size_t started = 0;
              std::error_code ec;
              for (const auto& e : fs::directory_iterator(folder, ec)) started += wav_seconds(e.path()) > 0;
              return started == track_count;
            },
            10s));
      }
      const auto first_audio = std::chrono::steady_clock::now();
      if (c.room_at) {
        const auto says = [&](const std::string& part) {
          return static_cast<bool>(wait_for_page_object(
              pid, [&](const BusObject& o) { return text_of(o).find(part) != std::string::npos; }, app.crashes,
              std::chrono::seconds(c.room_at)));
        };
        EXPECT_TRUE(says("磁盘空间不足，会议录音暂存在内存中")) << log();
        (void)testing_desktop::pump_until(
            [&] { return std::chrono::steady_clock::now() >= first_audio + std::chrono::seconds(c.room_at); },
            std::chrono::seconds(c.room_at));
        disk->empty();
        EXPECT_TRUE(says("磁盘已有空间，会议录音已继续写入")) << log();
      }
      (void)testing_desktop::pump_until(
          [&] { return std::chrono::steady_clock::now() >= first_audio + std::chrono::seconds(c.seconds); },
          std::chrono::seconds(c.seconds));
      if (c.signal)
        ASSERT_EQ(::kill(pid, c.signal), 0);
      else
        own_display.reset();
    }
    const std::optional<int> status = app.wait_for_exit(20s);
    const double recorded_at_most = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    ASSERT_TRUE(status) << "the application did not end";
    EXPECT_EQ(*status, c.exit_status) << log();
    // An orphaned tap helper ends once its reader is gone.
    EXPECT_TRUE(testing_desktop::pump_until([&] { return processes_of("bin/corvane-audio-tap") == 0; }, 10s));

    std::vector<fs::path> tracks;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".wav") tracks.push_back(e.path());
    std::sort(tracks.begin(), tracks.end());
    ASSERT_EQ(tracks.size(), c.online ? 2u : 1u) << log();
    EXPECT_TRUE(tracks[0].filename().string().ends_with("_microphone.wav")) << tracks[0];
    if (c.online) {
      EXPECT_TRUE(tracks[1].filename().string().ends_with("_system-audio.wav")) << tracks[1];
    }
    double longest = 0;
    for (const fs::path& t : tracks) {
      const double seconds = wav_seconds(t);
      longest = std::max(longest, seconds);
      EXPECT_GE(seconds, at_least) << t;
      EXPECT_LE(seconds, recorded_at_most) << t;
      if (c.signal != SIGKILL) {
        EXPECT_EQ(fs::file_size(t), 44 + static_cast<uintmax_t>(std::llround(seconds * 32000)))
            << "closed whole: " << t;
        EXPECT_NE(log().find("its track is kept for a later transcription: " + t.string() + "\n"), std::string::npos)
            << log();
      }
    }
    const std::vector<float> mic = wav_samples(tracks[0]);
    EXPECT_GT(corvane::testing::rms(mic), 0.01) << "the speech is in the microphone's track";
    const double mic_s = static_cast<double>(mic.size()) / 16000;
    std::printf("%s: the microphone's track %.2f s of at most %.2f s\n", c.what, mic_s, recorded_at_most);
    if (c.room_at) {
      // The seconds the disk refused hold the speech: no two seconds of silence from its first
      // sound to the last second (the pipe's own hiccups on a busy machine are shorter).
      const auto quiet = silences(mic, 2.0);
      const double spoken_from = quiet.empty() || quiet[0].first > 0 ? 0 : quiet[0].second;
      std::string listed;
      for (const auto& [a, b] : overlapping(quiet, spoken_from + 0.01, mic_s - 1))
        listed += " " + std::to_string(a) + "-" + std::to_string(b);
      EXPECT_EQ(listed, "") << "silence in the microphone's " << mic_s << " s: " << tracks[0];
    }
    // sox reads the files as they are (a third-party reader of the header).
    EXPECT_EQ(corvane::testing::run_command("sox " + shell_quote(tracks[0].string()) + " -n stat 2>/dev/null"), 0);

    // The next start offers them.
    const std::size_t saved_before = archives().size();
    MeetingsApp next_app = start_on_meetings_section("", "cut.err");
    const int next = next_app.pid();
    ASSERT_TRUE(next_app.start) << log();
    ASSERT_TRUE(wait_for_page_object(next, object_with_text("heading", "未完成的会议录音"), next_app.crashes, 30s))
        << log();
    const std::string stamp = tracks[0].filename().string().substr(0, 19);
    const std::string started =
        stamp.substr(0, 10) + " " + stamp.substr(11, 2) + ":" + stamp.substr(14, 2) + ":" + stamp.substr(17, 2);
    EXPECT_TRUE(wait_for_page_object(
        next, [&](const BusObject& o) { return text_of(o) == started; }, next_app.crashes))
        << started;
    const std::string track_names = c.online ? "麦克风 + 系统声音" : "麦克风";
    EXPECT_TRUE(wait_for_page_object(
        next, [&](const BusObject& o) { return text_of(o) == track_names; }, next_app.crashes));
    const auto length = [&](const BusObject& o) {
      const std::string t = text_of(o);
      if (t.size() != 4 || t[1] != ':' || !std::isdigit(static_cast<unsigned char>(t[0])) ||
          !std::isdigit(static_cast<unsigned char>(t[2])) || !std::isdigit(static_cast<unsigned char>(t[3])))
        return false;
      const int shown = (t[0] - '0') * 60 + (t[2] - '0') * 10 + (t[3] - '0');
      return shown >= at_least && shown <= longest;
    };
    // The longest track's, in whole seconds: the microphone's runs from the press, while the
    // seconds above counted from the system's first sound, which a busy machine holds back for
    // several seconds.
    EXPECT_TRUE(wait_for_page_object(next, length, next_app.crashes))
        << "a length of " << at_least << " to " << longest << " s";
    if (c.signal == SIGKILL) {
      testing_desktop::pump_for(1500ms);  // drawn, not only on the accessibility bus
      GdkWindow* root = gdk_get_default_root_window();
      EXPECT_NE(
          shoot(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), "app-e2e-unfinished-meeting.png").pixbuf,
          nullptr);
    }

    const std::string key =
        stamp + tracks[0].filename().string().substr(19, tracks[0].filename().string().rfind('_') - 19);
    if (c.transcribe) {
      // One dialogue of the meeting's mode, titled by its start as the core titles a meeting.
      const nlohmann::json note = nlohmann::json::parse(corvane::testing::read_file(folder / (key + "_meeting.json")));
      const std::time_t began = note["started_utc"].get<std::time_t>();
      std::tm tm{};
      ::gmtime_r(&began, &tm);
      char minute[32];
      std::strftime(minute, sizeof minute, "%Y-%m-%d %H:%M", &tm);
      const std::string title = std::string("会议记录 ") + minute;
      ASSERT_TRUE(press(wait_for_page_object(next, object_button("转写"), next_app.crashes)));
      EXPECT_TRUE(wait_for_page_object(next, object_with_text("heading", title), next_app.crashes, 60s)) << log();
      const auto saved = archives();
      ASSERT_EQ(saved.size(), saved_before + 1) << log();
      EXPECT_TRUE(std::any_of(saved.begin(), saved.end(), [&](const auto& a) {
        return a["title"] == title && a["source_kind"] == (c.online ? "online_1v1" : "offline_single") &&
               !a["turns"].empty() && a["duration_s"].template get<double>() >= at_least;
      }));
    } else {
      // "删除" asks once more, and a second press removes the meeting's files.
      const BusObject remove = wait_for_page_object(next, object_button("删除"), next_app.crashes);
      ASSERT_TRUE(remove);
      ASSERT_TRUE(press(remove));
      testing_desktop::pump_for(500ms);
      EXPECT_TRUE(fs::exists(tracks[0])) << "one press only asks";
      ASSERT_TRUE(press(remove));
    }
    EXPECT_TRUE(testing_desktop::pump_until([&] { return fs::is_empty(folder); }, 10s));
    EXPECT_TRUE(testing_desktop::pump_until(
        [&] { return !find_in_process(next, object_with_text("heading", "未完成的会议录音")); }, 10s));
    ASSERT_EQ(::kill(next, SIGTERM), 0);
    EXPECT_EQ(next_app.wait_for_exit(20s), std::optional<int>(0)) << log();
  }
}

// The installed application with the demonstration models, consent given and speech to play,
// whose meetings folder may be a 1 MiB folder of its own filled to its last block.
class SpokenInstalledApp : public InstalledApp {
 protected:
  void SetUp() override {
    InstalledApp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    use_scripted_models();
    corvane::testing::write_file(data / "config.json",
                                 R"({"onboarding_completed": true, "dialogue_recording_consent_accepted": true})");
    folder = data / "meeting-recordings";
  }
  // Starts the application, and a meeting from the microphone as `mic` speaks; false when it does
  // not record. On a full folder (`full`), once the page says the disk refuses it.
  bool start_meeting(std::optional<MeetingsApp>& app, std::optional<PacedMicrophone>& mic, bool full,
                     const std::string& err) {
    disk.reset();
    fs::remove_all(folder);
    if (full) {
      disk.emplace(folder, "size=1m,mode=0700");
      if (!disk->mounted) {
        ADD_FAILURE() << "cannot mount a small file system here: " << std::strerror(errno);
        return false;
      }
      disk->fill_leaving(0);
    }
    drain_microphone();
    app.emplace(start_on_meetings_section("", err));
    if (!app->start) return false;
    mic.emplace(speech);
    if (!press(app->start) || !app->says_recording()) return false;
    return !full ||
           static_cast<bool>(wait_for_page_object(
               app->pid(), [](const BusObject& o) { return text_of(o).find(kMeetingDiskRefused) != std::string::npos; },
               app->crashes, 20s));
  }

  corvane::testing::TempDir voice;
  const std::vector<float> speech = corvane::testing::pad(
      corvane::testing::make_speech(voice, "da jia hao, jin tian wo men tao lun xia ge yue de ji hua", "zh"), 4000,
      4000);
  fs::path folder;  // the meetings folder, once set up
  std::optional<testing_disk::SmallDisk> disk;
};

// The tray's "退出" during a meeting begun on a meetings folder with no block left: the question
// says how many seconds only memory holds, instead of saying the recording is kept. "等待写入后退出"
// keeps the application recording until the disk has room, then it quits by itself with the whole
// meeting on disk; "仍然退出" quits at once, and the log says what was lost.
TEST_F(SpokenInstalledApp, AQuitWhileTheDiskRefusesSaysWhatItLosesAndDoesWhatItsButtonsSay) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "等待写入后退出" : "仍然退出");
    std::optional<MeetingsApp> started;
    std::optional<PacedMicrophone> mic;
    ASSERT_TRUE(start_meeting(started, mic, true, wait ? "wait.err" : "anyway.err")) << (started ? started->log() : "");
    MeetingsApp& app = *started;
    const int pid = app.pid();

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const std::string menu = menu_bus_name(bus, *app.process);
    ASSERT_FALSE(menu.empty());
    const auto items = layout(bus, menu).children;
    ASSERT_TRUE(items.back().label.starts_with("退出")) << items.back().label;
    ASSERT_TRUE(click_menu_item(bus, menu, items.back().id));
    g_object_unref(bus);
    const BusObject said = wait_for_object(
        pid,
        [](const BusObject& o) {
          const std::string t = text_of(o);
          return t.starts_with("磁盘空间不足，还有 ") &&
                 t.ends_with(" 秒会议录音未能写入磁盘，现在退出会丢失这些录音。");
        },
        20s);
    ASSERT_TRUE(said) << app.log();
    const BusObject button = wait_for_object(pid, object_button(wait ? kQuitWaitForDisk : kQuitAnyway), 5s);
    ASSERT_TRUE(button);
    EXPECT_TRUE(find_in_process(pid, object_button(wait ? kQuitAnyway : kQuitWaitForDisk))) << "both are offered";
    if (wait) {
      testing_desktop::pump_for(1s);  // drawn, not only on the accessibility bus
      GdkWindow* root = gdk_get_default_root_window();
      EXPECT_NE(
          shoot(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), "app-e2e-quit-disk-full.png").pixbuf,
          nullptr);
    }
    ASSERT_TRUE(press(button));
    if (wait) {
      // Still recording while the disk refuses: the quit waits for it.
      testing_desktop::pump_for(2s);
      EXPECT_FALSE(app.wait_for_exit(0ms)) << "the quit waits for the disk\n" << app.log();
      EXPECT_TRUE(app.says_recording()) << app.log();
      disk->empty();
      const std::optional<int> status = app.wait_for_exit(30s);
      ASSERT_TRUE(status) << "the application did not quit once the disk took the meeting\n" << app.log();
      EXPECT_EQ(*status, 0) << app.log();
      mic.reset();
      const std::vector<fs::path> tracks = [&] {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(folder))
          if (e.path().extension() == ".wav") found.push_back(e.path());
        return found;
      }();
      ASSERT_EQ(tracks.size(), 1u) << app.log();
      const std::vector<float> kept = wav_samples(tracks[0]);
      EXPECT_GT(corvane::testing::rms(kept), 0.01) << "the speech is in the track";
      // Every second from the start is on disk: no two seconds of silence inside it.
      const double kept_s = static_cast<double>(kept.size()) / 16000;
      EXPECT_TRUE(overlapping(silences(kept, 2.0), 1.0, kept_s - 1).empty()) << tracks[0];
      std::printf("waited for the disk: %.2f s on disk\n", kept_s);
    } else {
      const std::optional<int> status = app.wait_for_exit(20s);
      ASSERT_TRUE(status) << "the application did not quit\n" << app.log();
      EXPECT_EQ(*status, 0) << app.log();
      mic.reset();
      EXPECT_NE(app.log().find("which are lost"), std::string::npos) << app.log();
      std::vector<fs::path> left;
      for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path());
      EXPECT_EQ(left, std::vector<fs::path>{folder / "filler"}) << "nothing reached the disk";
    }
  }
}

// A meeting begun on a meetings folder with no block left, given room 8 s in for about half of
// what memory holds then (some 10 s): that half reaches the disk at the writer's next look, from the
// meeting's start and in order, while the page still says the disk refuses the rest.
TEST_F(SpokenInstalledApp, RoomForHalfOfAMeetingsBacklogPutsThatHalfOnDisk) {
  std::optional<MeetingsApp> started;
  std::optional<PacedMicrophone> mic;
  ASSERT_TRUE(start_meeting(started, mic, true, "app.err")) << (started ? started->log() : "");
  MeetingsApp& app = *started;
  const int pid = app.pid();
  testing_desktop::pump_for(8s);  // the length of the refusal, not a wait for an outcome

  // Room for 5 s of the track, its header and the meeting's note (a page each).
  constexpr std::uintmax_t kRoom = 5 * 32000 + 2 * 4096;
  const fs::path filler = folder / "filler";
  fs::resize_file(filler, fs::file_size(filler) - kRoom);
  const auto freed = std::chrono::steady_clock::now();
  fs::path track;
  const auto on_disk = [&] {
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".wav") track = e.path();
    return !track.empty() && wav_seconds(track) >= 4.5;
  };
  ASSERT_TRUE(testing_desktop::pump_until(on_disk, 30s)) << "half the backlog never reached the disk\n" << app.log();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count();
  const double kept_s = wav_seconds(track);
  EXPECT_LE(kept_s, static_cast<double>(kRoom) / 32000) << "no more than the room";
  const std::vector<float> kept = wav_samples(track);
  EXPECT_GT(corvane::testing::rms(kept), 0.01) << "the speech is in the track";
  EXPECT_TRUE(overlapping(silences(kept, 2.0), 1.0, kept_s - 0.5).empty()) << "from the start, in order: " << track;
  EXPECT_FALSE(find_in_process(pid, [](const BusObject& o) {
    return text_of(o).find(kMeetingDiskWritten) != std::string::npos;
  })) << "the disk still refuses the rest";
  std::printf("room for half of the backlog: %.2f s of it on disk %.1f s after the room came\n", kept_s, took);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  (void)app.wait_for_exit(20s);
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// A program that runs the rest of its command line under a seccomp filter refusing statx with the
// errno given first, as a sandbox whose filter predates statx does; the process stays the same.
std::string statx_refusing_launcher() {
  return R"(import ctypes, struct, os, sys
err, cmd = int(sys.argv[1]), sys.argv[2:]
def op(code, jt, jf, k): return struct.pack("HBBI", code, jt, jf, k)
LD, JEQ, RET = 0x20, 0x15, 0x06
prog = b"".join([
    op(LD, 0, 0, 4), op(JEQ, 1, 0, )" +
         std::to_string(kAuditArch) + R"(), op(RET, 0, 0, 0x7fff0000),
    op(LD, 0, 0, 0), op(JEQ, 0, 1, )" +
         std::to_string(SYS_statx) + R"(), op(RET, 0, 0, 0x00050000 | err), op(RET, 0, 0, 0x7fff0000)])
buf = ctypes.create_string_buffer(prog)
class Prog(ctypes.Structure): _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
fprog = Prog(len(prog) // 8, ctypes.addressof(buf))
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) != 0:
    sys.exit("seccomp: " + os.strerror(ctypes.get_errno()))
os.execvp(cmd[0], cmd)
)";
}

// A meeting a kill left on disk, offered by the installed application under a seccomp filter
// that refuses statx (EPERM and ENOSYS, as sandboxes answer): its row shows with its length, and
// its "删除" removes its files.
TEST_F(SpokenInstalledApp, AKeptMeetingIsOfferedWhereASandboxRefusesStatx) {
  {
    std::optional<MeetingsApp> app;
    std::optional<PacedMicrophone> mic;
    ASSERT_TRUE(start_meeting(app, mic, false, "kept.err")) << (app ? app->log() : "");
    testing_desktop::pump_for(4s);  // the meeting's length, not a wait for an outcome
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    ASSERT_TRUE(app->wait_for_exit(20s));
  }
  const fs::path launcher = dir / "no_statx.py";
  corvane::testing::write_file(launcher, statx_refusing_launcher());
  for (const int err : {EPERM, ENOSYS}) {
    SCOPED_TRACE(std::strerror(err));
    MeetingsApp app = start_on_meetings_section(
        "python3 " + shell_quote(launcher.string()) + " " + std::to_string(err) + " env", "sandboxed.err");
    const int pid = app.pid();
    ASSERT_TRUE(app.start) << app.log();
    EXPECT_EQ(app.log().find("seccomp:"), std::string::npos) << app.log();
    ASSERT_TRUE(wait_for_page_object(pid, object_with_text("heading", "未完成的会议录音"), app.crashes, 30s))
        << app.log();
    EXPECT_TRUE(wait_for_page_object(
        pid,
        [](const BusObject& o) {
          const std::string t = text_of(o);
          return t.size() == 4 && t[1] == ':' && t >= "0:02" && t <= "0:06";
        },
        app.crashes))
        << "its length";
    if (err == ENOSYS) {
      const BusObject remove = wait_for_page_object(pid, object_button("删除"), app.crashes);
      ASSERT_TRUE(remove);
      ASSERT_TRUE(press(remove));
      testing_desktop::pump_for(500ms);
      ASSERT_TRUE(press(remove));
      EXPECT_TRUE(testing_desktop::pump_until([&] { return fs::is_empty(folder); }, 10s)) << app.log();
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(app.wait_for_exit(20s), std::optional<int>(0)) << app.log();
  }
}

// A quit while the core transcribes a stopped meeting (its language model answering only after
// a minute) ends the application within two seconds, with status 0; the meeting's tracks stay
// on disk for the next start.
TEST_F(InstalledApp, AQuitWhileAMeetingIsTranscribedEndsAtOnceAndKeepsItsTracks) {
  use_scripted_models();
  corvane::testing::write_file(data / "config.json",
                               R"({"onboarding_completed": true, "dialogue_recording_consent_accepted": true})");
  MeetingsApp app = start_on_meetings_section("CORVANE_TEST_WORKER_DELAY_MS=60000");
  const int pid = app.pid();
  ASSERT_TRUE(app.start) << app.log();
  ASSERT_TRUE(press(app.start));
  ASSERT_TRUE(app.says_recording()) << app.log();
  {
    corvane::testing::TempDir voice;
    PacedMicrophone microphone(
        corvane::testing::pad(corvane::testing::make_speech(voice, "da jia hao", "zh"), 4000, 4000));
    testing_desktop::pump_for(4s);
  }
  ASSERT_TRUE(press(wait_for_page_object(pid, object_button("停止并转写"), app.crashes)));
  ASSERT_TRUE(wait_for_page_object(
      pid, [](const BusObject& o) { return text_of(o) == "正在转写…"; }, app.crashes))
      << app.log();
  testing_desktop::pump_for(1s);  // inside the core by now

  // The model holds the core for a minute: a quit that waited for it would not end within 20 s.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const std::optional<int> status = app.wait_for_exit(20s);
  ASSERT_TRUE(status) << "the application did not end";
  EXPECT_EQ(*status, 0) << app.log();
  EXPECT_NE(app.log().find("quitting while the core still works"), std::string::npos) << app.log();
  std::size_t tracks = 0;
  for (const auto& e : fs::directory_iterator(data / "meeting-recordings")) tracks += e.path().extension() == ".wav";
  EXPECT_EQ(tracks, 1u) << app.log();
}

// A termination signal during an online meeting whose tap helper ignores SIGTERM and its closed
// pipes: the application ends with status 0, and every helper it started has been killed and
// reaped by then.
TEST_F(InstalledApp, ATerminatedMeetingLeavesNoHelperThatIgnoresSigterm) {
  use_scripted_models();
  corvane::testing::write_file(data / "config.json",
                               R"({"onboarding_completed": true, "dialogue_recording_consent_accepted": true})");
  const fs::path helper = prefix / "bin/corvane-audio-tap";
  const fs::path pids = dir / "helper.pids";
  fs::remove(helper);
  corvane::testing::write_file(helper, "#!/bin/sh\ntrap '' TERM PIPE\necho $$ >> " + shell_quote(pids.string()) +
                                           "\nwhile :; do echo 'quiet: no_sound' >&2; sleep 0.5; done\n");
  fs::permissions(helper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  MeetingsApp app = start_on_meetings_section();
  const int pid = app.pid();
  ASSERT_TRUE(app.start) << app.log();
  ASSERT_TRUE(choose_online_one_to_one(pid, app.crashes));
  ASSERT_TRUE(press(app.start));
  ASSERT_TRUE(app.says_recording()) << app.log();
  ASSERT_TRUE(testing_desktop::pump_until([&] { return corvane::testing::read_file(pids).ends_with("\n"); }, 10s));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const std::optional<int> status = app.wait_for_exit(20s);
  ASSERT_TRUE(status) << "the application did not end";
  EXPECT_EQ(*status, 0) << app.log();
  std::istringstream started(corvane::testing::read_file(pids));
  int helpers = 0;
  for (std::string line; std::getline(started, line); ++helpers) {
    const bool outlived = fs::exists("/proc/" + line);
    EXPECT_FALSE(outlived) << "helper " << line << " outlived the application\n" << app.log();
    if (outlived) ::kill(std::stoi(line), SIGKILL);  // an orphan nobody else would end
  }
  EXPECT_GE(helpers, 1);
}

}  // namespace
}  // namespace corvane::app::testing_desktop
