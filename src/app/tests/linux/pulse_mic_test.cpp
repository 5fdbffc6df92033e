#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <thread>

#include "corvane/app/linux/pulse_audio_input.h"
#include "corvane/app/mic_capture_session.h"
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

TEST(PulseMicrophone, RecordsWhatTheDefaultSourcePlays) {
  if (!std::getenv("CORVANE_DESKTOP_SESSION")) GTEST_SKIP() << "needs the private sound server (desk_start)";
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
    {
      std::lock_guard guard(levels_mu);
      levels.clear();
    }
    input.samples = 0;
    auto started = mic.start();
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(testing_desktop::play_into_microphone(speech));
    for (auto end = std::chrono::steady_clock::now() + 10s;
         input.samples < speech.size() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    const auto recorded = mic.stop();

    EXPECT_EQ(recorded.size(), speech.size()) << "the pipe source delivers exactly what was written";
    EXPECT_NEAR(20 * std::log10(testing::rms(recorded) / testing::rms(speech)), 0.0, 0.1) << "dB";
    EXPECT_GT(testing::best_correlation(recorded, speech, 160), 0.999);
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
  input.samples = 0;
  auto started = mic.start();
  EXPECT_TRUE(started) << started.error().message;
  if (!started) return {};
  EXPECT_TRUE(play(speech));
  for (auto end = std::chrono::steady_clock::now() + 5s;
       input.samples < speech.size() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  return mic.stop();
}

// A second microphone beside the default one: the list names both (and no output's monitor),
// the chosen one is recorded by name, and a name the server no longer has records the default.
TEST(PulseMicrophone, RecordsTheChosenSourceAndTheDefaultWhenItIsGone) {
  if (!std::getenv("CORVANE_DESKTOP_SESSION")) GTEST_SKIP() << "needs the private sound server (desk_start)";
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
  EXPECT_EQ(recorded.size(), speech.size());
  EXPECT_GT(testing::best_correlation(recorded, speech, 160), 0.999);

  mic.set_device("alsa_input.unplugged-headset");
  recorded = record_while_playing(mic, input, speech,
                                  [](const auto& pcm) { return testing_desktop::play_into_microphone(pcm); });
  EXPECT_EQ(recorded.size(), speech.size()) << "the default source stands in for a source that is gone";
  EXPECT_GT(testing::best_correlation(recorded, speech, 160), 0.999);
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
  EXPECT_TRUE(mic.stop().empty());
  auto devices = pulse->devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message, "Connection refused");
}

}  // namespace
}  // namespace corvane::app
