#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane/app/dictation/dictation_notices.h"
#include "corvane/app/linux/desktop_native_actions.h"
#include "corvane/app/linux/pulse_audio_input.h"
#include "corvane/app/meeting/mic_capture_session.h"
#include "corvane/testing/support.h"
#include "pipe_source.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;

// Counts the frames the real input delivers, so the test knows when all it wrote has arrived.
class CountingInput : public platform::AudioInputWrapper {
 public:
  using AudioInputWrapper::AudioInputWrapper;
  Status start(BlockHandler on_block) override {
    return AudioInputWrapper::start([this, on_block = std::move(on_block)](std::span<const float> block) {
      on_block(block);
      samples += block.size();
      ++blocks;
    });
  }
  std::atomic<std::size_t> samples{0}, blocks{0};
};

bool on_pipewire() { return testing::env_or("CORVANE_SOUND_SERVER", "pulseaudio") == "pipewire"; }

// Where `speech` begins in `recorded`, found by the onsets of both: PulseAudio's pipe source
// delivers exactly what was written, PipeWire's runs in real time and sends silence before it.
std::size_t speech_offset(const std::vector<float>& recorded, const std::vector<float>& speech) {
  const auto onset = [](const std::vector<float>& x) {
    return static_cast<std::size_t>(std::find_if(x.begin(), x.end(), [](float v) { return std::abs(v) > 0.02f; }) -
                                    x.begin());
  };
  const std::size_t r = onset(recorded), s = onset(speech);
  return r > s && r < recorded.size() ? r - s : 0;
}

// The stretch of `recorded` that holds `speech`, as long as it (shorter when it was cut off).
std::vector<float> speech_in(const std::vector<float>& recorded, const std::vector<float>& speech) {
  const std::size_t at = speech_offset(recorded, speech);
  const std::size_t n = std::min(speech.size(), recorded.size() - at);
  return std::vector<float>(recorded.begin() + static_cast<std::ptrdiff_t>(at),
                            recorded.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Waits until the whole of `speech` has been recorded, wherever it starts.
bool wait_for_speech(const MicCaptureSession& mic, const std::vector<float>& speech, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    std::vector<float> so_far;
    mic.copy_recorded(0, so_far);
    if (so_far.size() >= speech.size() && so_far.size() - speech_offset(so_far, speech) >= speech.size()) return true;
  }
  return false;
}

// What a recording of `speech` must hold: all of it, at its level and in its shape; on
// PulseAudio nothing else.
void expect_speech(const std::vector<float>& recorded, const std::vector<float>& speech) {
  if (!on_pipewire()) {
    EXPECT_EQ(recorded.size(), speech.size()) << "the pipe source delivers exactly what was written";
  }
  const auto found = speech_in(recorded, speech);
  ASSERT_EQ(found.size(), speech.size()) << "the speech was cut off";
  EXPECT_NEAR(20 * std::log10(testing::rms(found) / testing::rms(speech)), 0.0, 0.1) << "dB";
  // PipeWire resamples the 16 kHz source through its 48 kHz graph and back: close, not exact.
  EXPECT_GT(testing::best_correlation(found, speech, 160), on_pipewire() ? 0.97 : 0.999);
}

// PipeWire's graph runs in real time: a node of the server that misses a cycle's deadline ("client
// too slow" in its log, once in some 250 recordings on this machine) loses or repeats that cycle's
// 43 ms of audio, which no client can get back. There a recording the server spoiled so is made
// again, at most twice; PulseAudio's pipe source loses nothing, so there the first must hold.
bool server_spoiled(const std::vector<float>& recorded, const std::vector<float>& speech) {
  if (!on_pipewire()) return false;
  const auto found = speech_in(recorded, speech);
  return found.size() != speech.size() || std::abs(20 * std::log10(testing::rms(found) / testing::rms(speech))) > 0.1 ||
         testing::best_correlation(found, speech, 160) <= 0.97;
}

// What `record` recorded of `speech`, recorded again while the server spoiled it.
template <class Record>
std::vector<float> record_intact(const std::vector<float>& speech, Record record) {
  auto recorded = record();
  for (int again = 0; again < 2 && server_spoiled(recorded, speech); ++again) {
    std::cerr << "PipeWire lost or repeated part of the recording; recording it again\n";
    recorded = record();
  }
  return recorded;
}

TEST(PulseMicrophone, RecordsWhatTheDefaultSourcePlays) {
  if (!std::getenv("CORVANE_DESKTOP_SESSION")) GTEST_SKIP() << "needs the private sound server (desk_start)";
  testing_desktop::drain_microphone();
  testing::TempDir dir("corvane-mic");
  const auto speech = testing::make_speech(dir, "Recording from the default microphone of the sound server.");
  ASSERT_FALSE(speech.empty());

  auto pulse = linux_desktop::make_pulse_audio_input();
  CountingInput input(*pulse);
  MicCaptureSession mic(input);
  std::vector<float> levels;
  std::mutex levels_mu;
  mic.set_on_rms_level([&](float level) {
    std::lock_guard guard(levels_mu);
    levels.push_back(level);
  });
  // Twice: the second recording must start clean and the session be reusable.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto recorded = record_intact(speech, [&]() -> std::vector<float> {
      {
        std::lock_guard guard(levels_mu);
        levels.clear();
      }
      input.samples = 0;
      auto started = mic.start();
      EXPECT_TRUE(started) << started.error().message;
      if (!started) return {};
      EXPECT_TRUE(testing_desktop::play_into_microphone(speech));
      EXPECT_TRUE(wait_for_speech(mic, speech, 10s));
      return mic.stop().samples;
    });
    expect_speech(recorded, speech);
    std::lock_guard guard(levels_mu);
    ASSERT_FALSE(levels.empty());
    const float loudest = *std::max_element(levels.begin(), levels.end());
    EXPECT_GT(loudest, 0.05f);
    EXPECT_LT(loudest, 1.0f);
  }
}

// Records `speech` played by `play` while the session is recording; answers what it recorded.
template <class Play>
std::vector<float> record_while_playing(MicCaptureSession& mic, CountingInput& input, const std::vector<float>& speech,
                                        Play play) {
  return record_intact(speech, [&]() -> std::vector<float> {
    input.samples = 0;
    auto started = mic.start();
    EXPECT_TRUE(started) << started.error().message;
    if (!started) return {};
    EXPECT_TRUE(play(speech));
    EXPECT_TRUE(wait_for_speech(mic, speech, 30s));
    return mic.stop().samples;
  });
}

// A second microphone beside the default one: the list names both (and no output's monitor),
// the chosen one is recorded by name, and a name the server no longer has records the default.
TEST(PulseMicrophone, RecordsTheChosenSourceAndTheDefaultWhenItIsGone) {
  if (!std::getenv("CORVANE_DESKTOP_SESSION")) GTEST_SKIP() << "needs the private sound server (desk_start)";
  testing_desktop::drain_microphone();
  testing_desktop::PipeSource second("ci_mic2", "Second");
  ASSERT_TRUE(second.loaded());
  testing::TempDir dir("corvane-mic2");
  const auto speech = testing::make_speech(dir, "The second microphone on the desk.");
  ASSERT_FALSE(speech.empty());

  auto pulse = linux_desktop::make_pulse_audio_input();
  auto devices = pulse->devices();
  ASSERT_TRUE(devices) << devices.error().message;
  std::vector<std::string> names;
  for (const auto& d : *devices) names.push_back(d.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "ci_mic"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "ci_out.monitor"), names.end())
      << "an output's monitor is no microphone";
  const auto found = std::find_if(devices->begin(), devices->end(), [](const auto& d) { return d.name == "ci_mic2"; });
  ASSERT_NE(found, devices->end());
  EXPECT_EQ(found->description, "Second");

  CountingInput input(*pulse);
  MicCaptureSession mic(input);
  mic.set_device("ci_mic2");
  // Only the chosen source hears the speech: recording the default would give nothing.
  auto recorded = record_while_playing(mic, input, speech, [&](const auto& pcm) { return second.play(pcm); });
  expect_speech(recorded, speech);

  mic.set_device("alsa_input.unplugged-headset");
  recorded = record_while_playing(mic, input, speech,
                                  [](const auto& pcm) { return testing_desktop::play_into_microphone(pcm); });
  SCOPED_TRACE("the default source stands in for a source that is gone");
  expect_speech(recorded, speech);
}

TEST(PulseMicrophone, NoSoundServerFailsWithTheServersErrorText) {
  testing::TempDir dir("corvane-nopulse");
  testing::EnvScope server("PULSE_SERVER", "unix:" + (dir / "no-such-socket"));
  auto pulse = linux_desktop::make_pulse_audio_input();
  MicCaptureSession mic(*pulse);
  auto started = mic.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "Connection refused");
  EXPECT_FALSE(mic.is_running());
  EXPECT_TRUE(mic.stop().samples.empty());
  auto devices = pulse->devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message, "Connection refused");
}

// A tone on the session's output for one test: what a monitor would record, so a recording that
// holds it recorded the speakers instead of a microphone.
class ToneOnTheSpeakers {
 public:
  ToneOnTheSpeakers() {
    const std::string wav = dir_ / "tone.wav";
    testing::run_command("sox -n -r 44100 -c 2 -b 16 " + testing::shell_quote(wav) + " synth 60 sine 440 vol 0.5");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("paplay", "paplay", wav.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ToneOnTheSpeakers() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  testing::TempDir dir_{"corvane-tone"};
  pid_t pid_ = -1;
};

float peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float m = 0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i) m = std::max(m, std::abs(x[i]));
  return m;
}

class MicrophoneLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("CORVANE_DESKTOP_SESSION")) GTEST_SKIP() << "needs the private sound server (desk_start)";
    testing_desktop::drain_microphone();
    mic_.set_on_failure([this](const std::string& reason) {
      std::lock_guard guard(mu_);
      failures_.push_back(reason);
    });
  }
  std::vector<std::string> failures() {
    std::lock_guard guard(mu_);
    return failures_;
  }
  bool wait_for_failure(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
      if (!failures().empty()) return true;
    return false;
  }

  testing::TempDir dir_{"corvane-mic-loss"};
  std::unique_ptr<platform::AudioInput> pulse_ = linux_desktop::make_pulse_audio_input();
  MicCaptureSession mic_{*pulse_};
  std::mutex mu_;
  std::vector<std::string> failures_;
};

// The chosen microphone is unplugged mid-recording: the recording goes on from the default
// microphone, never from the output's monitor the server would have moved it to.
TEST_F(MicrophoneLoss, AMicrophoneThatGoesIsFollowedToTheDefaultInputNotToTheMonitor) {
  ToneOnTheSpeakers tone;
  auto second = std::make_unique<testing_desktop::PipeSource>("ci_mic_usb", "USB");
  ASSERT_TRUE(second->loaded());
  const auto speech = testing::make_speech(dir_, "Still heard after the headset was unplugged.");
  mic_.set_device("ci_mic_usb");
  ASSERT_TRUE(mic_.start());
  ASSERT_TRUE(second->play(speech));
  ASSERT_TRUE(wait_for_speech(mic_, speech, 10s));
  second.reset();
  std::this_thread::sleep_for(500ms);
  std::vector<float> before;
  mic_.copy_recorded(0, before);
  // Where the speech on the default microphone begins in the recording, the first time it plays.
  std::size_t from = before.size(), first_onset = 0;
  const auto after = record_intact(speech, [&] {
    std::vector<float> so_far;
    EXPECT_TRUE(testing_desktop::play_into_microphone(speech));
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      so_far.clear();
      mic_.copy_recorded(from, so_far);
      if (so_far.size() >= speech.size() && so_far.size() - speech_offset(so_far, speech) >= speech.size()) break;
    }
    if (!first_onset) first_onset = from + speech_offset(so_far, speech);
    from += so_far.size();
    return so_far;
  });
  const auto recorded = mic_.stop().samples;
  EXPECT_TRUE(failures().empty()) << failures().front();
  expect_speech(after, speech);
  // Between the unplugging and the speech only silence (or nothing): the tone on the speakers is
  // not in the microphone's recording.
  EXPECT_LT(peak(recorded, speech.size() + speech_offset(before, speech), first_onset), 0.02f);
}

// With no microphone left the recording ends with its reason, records nothing more (in particular
// not the speakers), and a new recording is refused with the same reason.
TEST_F(MicrophoneLoss, TheLastMicrophoneGoingEndsTheRecordingWithItsReason) {
  ToneOnTheSpeakers tone;
  testing_desktop::SessionMicrophoneAway away;
  ASSERT_TRUE(away.gone());

  auto last = std::make_unique<testing_desktop::PipeSource>("ci_mic_last", "Last");
  ASSERT_TRUE(last->loaded());
  ASSERT_TRUE(mic_.start());
  last.reset();
  ASSERT_TRUE(wait_for_failure(30s));
  EXPECT_EQ(failures(), std::vector<std::string>{std::string(platform::kNoMicrophone)});
  EXPECT_EQ(mic_.failure(), std::string(platform::kNoMicrophone));
  std::vector<float> at_end, later;
  mic_.copy_recorded(0, at_end);
  std::this_thread::sleep_for(500ms);
  mic_.copy_recorded(0, later);
  EXPECT_EQ(later.size(), at_end.size()) << "nothing is recorded after the end";
  EXPECT_LT(peak(later, 0, later.size()), 0.02f) << "the speakers were recorded";
  mic_.stop();

  auto refused = mic_.start();
  ASSERT_FALSE(refused) << "a start with only monitors left records the speakers";
  EXPECT_EQ(refused.error().message, platform::kNoMicrophone);
  EXPECT_FALSE(mic_.is_running());
}

// The permissions page and a dictation read the microphone by one rule: an output's monitor as
// the default source is no microphone for either, said in the same words, while a microphone
// beside such a default is one for both.
TEST(PulseMicrophone, ThePermissionCheckFindsTheMicrophoneADictationWould) {
  if (!std::getenv("CORVANE_DESKTOP_SESSION")) GTEST_SKIP() << "needs the private sound server (desk_start)";
  testing_desktop::SessionMicrophoneAway away;
  ASSERT_TRUE(away.gone());
  ASSERT_TRUE(testing_desktop::set_default_source("ci_out.monitor"));
  const auto native = linux_desktop::make_desktop_native_actions();
  auto pulse = linux_desktop::make_pulse_audio_input();
  MicCaptureSession mic(*pulse);
  {
    SCOPED_TRACE("only the monitor");
    const platform::PermissionStates states = native->check_permissions();
    EXPECT_FALSE(states.mic);
    EXPECT_EQ(states.mic_problem, platform::kNoMicrophone);
    auto started = mic.start();
    ASSERT_FALSE(started) << "a dictation would record the speakers";
    EXPECT_EQ(microphone_start_notice(started.error().message), states.mic_problem);
  }
  {
    SCOPED_TRACE("a microphone beside the monitor, which stays the default");
    testing_desktop::PipeSource usb("ci_mic_usb", "USB");
    ASSERT_TRUE(usb.loaded());
    ASSERT_TRUE(testing_desktop::set_default_source("ci_out.monitor"));
    const platform::PermissionStates states = native->check_permissions();
    EXPECT_TRUE(states.mic) << states.mic_problem;
    EXPECT_EQ(states.mic_problem, "");
    auto started = mic.start();
    EXPECT_TRUE(started) << started.error().message;
    mic.stop();
  }
}

// A sound server that goes away mid-recording is said, not taken for the end of speech.
TEST_F(MicrophoneLoss, AServerThatGoesAwayEndsTheRecordingWithItsReason) {
  testing::PrivateSoundServer own;
  ASSERT_TRUE(own.started());
  testing::EnvScope server("PULSE_SERVER", "unix:" + own.socket());
  auto pulse = linux_desktop::make_pulse_audio_input();
  MicCaptureSession mic(*pulse);
  std::atomic<int> failed{0};
  std::string reason;
  std::mutex m;
  mic.set_on_failure([&](const std::string& r) {
    std::lock_guard g(m);
    reason = r;
    ++failed;
  });
  auto started = mic.start();
  ASSERT_TRUE(started) << started.error().message;
  own.kill();
  for (auto end = std::chrono::steady_clock::now() + 30s; !failed && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(failed, 1);
  {
    std::lock_guard g(m);
    EXPECT_EQ(reason, platform::kSoundServerLost);
  }
  mic.stop();
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace corvane::app
