#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "corvane/app/linux/pulse_audio_input.h"
#include "corvane/app/mic_capture_session.h"
#include "corvane/testing/support.h"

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

// Writes 16 kHz mono s16le into the private sound server's pipe source, the default source.
bool play_into_microphone(const std::vector<float>& samples) {
  const char* fifo = std::getenv("CORVANE_MIC_FIFO");
  if (!fifo) return false;
  std::string bytes(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f));
    bytes[2 * i] = static_cast<char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  const int fd = ::open(fifo, O_WRONLY);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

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
    ASSERT_TRUE(play_into_microphone(speech));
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
}

}  // namespace
}  // namespace corvane::app
