#include <gtest/gtest.h>

#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "corvane/app/headless/scripted_audio.h"
#include "corvane/app/meeting/mic_capture_session.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

std::vector<float> sine(double rate, unsigned channels, double seconds, double hz, float amplitude) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < channels; ++c)
      out[f * channels + c] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * f / rate));
  return out;
}

class MicCapture : public ::testing::Test {
 protected:
  headless::ScriptedAudioInput input;
  MicCaptureSession mic{input};
  std::vector<float> levels;
  void SetUp() override {
    mic.set_on_rms_level([this](float level) { levels.push_back(level); });
  }
};

TEST_F(MicCapture, StopWithoutRecordingAnswersNothing) {
  EXPECT_TRUE(mic.stop().samples.empty());
  EXPECT_TRUE(mic.stop().samples.empty());
  EXPECT_EQ(input.stops(), 0) << "nothing was started, so nothing is stopped";
}

// The converter must keep its filter state from block to block: converting a stream in odd
// blocks has to give what converting it in one piece gives, with one level per block.
TEST_F(MicCapture, DeviceBlocksBecomeOneContinuous16kHzMonoStream) {
  struct Case {
    double rate;
    unsigned channels;
  } cases[] = {{48000, 2}, {44100, 1}, {44100, 2}, {16000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz x" << c.channels);
    levels.clear();
    input.set_format(platform::InputFormat{c.rate, c.channels});
    ASSERT_TRUE(mic.start());
    const auto signal = sine(c.rate, c.channels, 1.0, 440, 0.5f);
    std::size_t blocks = 0;
    for (std::size_t at = 0, size = 2048; at < signal.size() / c.channels;
         at += size, size = size == 2048 ? 301 : 2048) {
      const std::size_t n = std::min(size, signal.size() / c.channels - at);
      input.deliver(std::span<const float>(signal).subspan(at * c.channels, n * c.channels));
      ++blocks;
    }
    const auto recorded = mic.stop().samples;
    EXPECT_FALSE(input.running());

    // One-shot reference: average the channels (all equal here), resample the whole signal.
    std::vector<float> mono(signal.size() / c.channels);
    for (std::size_t f = 0; f < mono.size(); ++f) mono[f] = signal[f * c.channels];
    std::vector<float> reference = mono;
    std::size_t produced = mono.size();
    if (c.rate != 16000) {
      const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
      soxr_t s = soxr_create(c.rate, 16000, 1, nullptr, &io, &q, nullptr);
      std::size_t used = 0, tail = 0;
      reference.resize(mono.size() + 2048);
      soxr_process(s, mono.data(), mono.size(), &used, reference.data(), reference.size(), &produced);
      soxr_process(s, nullptr, 0, nullptr, reference.data() + produced, reference.size() - produced, &tail);
      produced += tail;
      soxr_delete(s);
    }
    reference.resize(produced);
    ASSERT_EQ(recorded.size(), reference.size()) << "the filter's tail is flushed at stop";
    EXPECT_NEAR(static_cast<double>(recorded.size()), 16000.0, 2.0);
    for (std::size_t i = 0; i < recorded.size(); ++i) ASSERT_NEAR(recorded[i], reference[i], 1e-5f) << "sample " << i;
    // soxr releases nothing for the first few blocks while its filter fills; every other block reports.
    EXPECT_GE(levels.size(), blocks - 4);
    EXPECT_LE(levels.size(), blocks);
    EXPECT_NEAR(levels[levels.size() / 2], 0.5f / std::numbers::sqrt2_v<float>, 0.01f);
  }
}

TEST_F(MicCapture, SilenceReportsLevelZeroAndIsStillKept) {
  ASSERT_TRUE(mic.start());
  const std::vector<float> silence(1600, 0.0f);
  input.deliver(silence);
  EXPECT_EQ(levels, std::vector<float>{0.0f});
  EXPECT_EQ(mic.stop().samples.size(), 1600u);
}

TEST_F(MicCapture, StartingAgainDiscardsTheRecordingSoFar) {
  ASSERT_TRUE(mic.start());
  input.deliver(std::vector<float>(800, 0.25f));
  ASSERT_TRUE(mic.start());
  EXPECT_EQ(input.starts(), 2);
  input.deliver(std::vector<float>(300, 0.5f));
  const auto recorded = mic.stop().samples;
  ASSERT_EQ(recorded.size(), 300u);
  EXPECT_EQ(recorded[0], 0.5f);
}

TEST_F(MicCapture, FailedStartsLeaveNothingRunning) {
  struct Case {
    const char* name;
    Result<platform::InputFormat> format;
    Status start;
    std::string error;
  } cases[] = {
      {"no sound server: its own text", make_error("Connection refused"), {}, "Connection refused"},
      {"unusable device format",
       platform::InputFormat{0, 2},
       {},
       "原生音频解码失败：cannot construct 16kHz AVAudioFormat"},
      {"absurd device rate",
       platform::InputFormat{1e20, 1},
       {},
       "原生音频解码失败：cannot construct 16kHz AVAudioFormat"},
      {"stream refused", platform::InputFormat{48000, 1}, make_error("No such entity"), "No such entity"},
  };
  for (const auto& c : cases) {
    input.set_format(c.format);
    input.set_start_result(c.start);
    auto started = mic.start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().message, c.error) << c.name;
    EXPECT_FALSE(mic.is_running()) << c.name;
    EXPECT_FALSE(input.running()) << c.name;
    EXPECT_TRUE(mic.stop().samples.empty()) << c.name;
  }
}

// On a meeting's clock the microphone track covers the meeting whatever the input did: a stall
// and the input's end are silence of their length, the recording ends on the clock's end, and a
// dictation afterwards takes the blocks as they come.
TEST_F(MicCapture, OnAMeetingsClockStallsAndAnEndedInputAreSilence) {
  std::chrono::steady_clock::time_point now{};
  auto clock = std::make_shared<MeetingClock>([&now] { return now; });
  const std::vector<float> block(1600, 0.5f);  // 100 ms at 16 kHz
  ASSERT_TRUE(mic.start(clock));
  auto deliver_at = [&](std::chrono::milliseconds t) {
    now = std::chrono::steady_clock::time_point{} + t;
    return input.deliver(block);
  };
  ASSERT_TRUE(deliver_at(100ms));
  ASSERT_TRUE(deliver_at(200ms));
  ASSERT_TRUE(deliver_at(1700ms));  // the input stalled for 1.4 s
  ASSERT_TRUE(input.end(std::string(platform::kNoMicrophone)));
  now += 10s;
  std::vector<float> on_disk;
  mic.copy_recorded(0, on_disk);
  EXPECT_EQ(on_disk.size(), 9'700u * 16)
      << "the writer finds the time since the end as silence, but for the last kLate";
  now += 300ms;
  clock->end();
  now += 1s;  // the owner stops the other track first
  const TrackTail tail = mic.stop();
  EXPECT_EQ(tail.first, 0u) << "nothing was released";
  const std::vector<float>& track = tail.samples;
  ASSERT_EQ(track.size(), 12'000u * 16) << "up to the clock's end";
  const auto sound = [&](std::size_t from, std::size_t to) {
    return std::count(track.begin() + static_cast<std::ptrdiff_t>(from),
                      track.begin() + static_cast<std::ptrdiff_t>(to), 0.5f);
  };
  EXPECT_EQ(sound(0, 3200), 3200);
  EXPECT_EQ(sound(3200, 25600), 0);
  EXPECT_EQ(sound(25600, 27200), 1600) << "the block after the stall sits at its time";
  EXPECT_EQ(sound(27200, track.size()), 0);

  ASSERT_TRUE(mic.start());
  now += 60s;
  ASSERT_TRUE(input.deliver(block));
  EXPECT_EQ(mic.stop().samples, block) << "without a clock, as it came";
}

// A meeting's file writer copies what it may read and releases what it wrote: stop() then hands
// over only the rest, with its position, and the two together are the whole track.
TEST_F(MicCapture, WhatTheWriterReleasedIsNotHandedOverAgain) {
  std::chrono::steady_clock::time_point now{};
  auto clock = std::make_shared<MeetingClock>([&now] { return now; });
  ASSERT_TRUE(mic.start(clock));
  std::vector<float> written, expected;
  for (int i = 1; i <= 50; ++i) {
    now = std::chrono::steady_clock::time_point{} + i * 100ms;
    const std::vector<float> block(1600, static_cast<float>(i) / 64);
    ASSERT_TRUE(input.deliver(block));
    expected.insert(expected.end(), block.begin(), block.end());
    if (i % 10 == 5) {
      mic.copy_recorded(written.size(), written);
      mic.release_recorded(written.size());
    }
  }
  ASSERT_EQ(written.size(), 45u * 1600);
  mic.release_recorded(written.size() + 1600);  // beyond what was read: only that is released
  clock->end();
  const TrackTail tail = mic.stop();
  EXPECT_EQ(tail.first, written.size());
  written.insert(written.end(), tail.samples.begin(), tail.samples.end());
  EXPECT_EQ(written, expected);
}

TEST(MicCaptureLifetime, ABlockAfterTheSessionIsGoneIsIgnored) {
  headless::ScriptedAudioInput input;
  platform::AudioInput::BlockHandler late;
  {
    MicCaptureSession mic(input);
    ASSERT_TRUE(mic.start());
    late = input.handler();
  }
  EXPECT_FALSE(input.running()) << "releasing the session stops its recording";
  late(std::vector<float>(512, 0.1f));  // an audio thread still holding the handler: no crash, no effect
}

// A recording the input ended by itself is a failure with its reason, and what was recorded
// before it stays for stop(); the next start() begins without the old reason.
TEST_F(MicCapture, AnInputThatEndsByItselfReachesTheOwnerWithItsReason) {
  std::vector<std::string> failures;
  mic.set_on_failure([&](const std::string& reason) { failures.push_back(reason); });
  for (std::string_view reason : {platform::kNoMicrophone, platform::kSoundServerLost}) {
    failures.clear();
    ASSERT_TRUE(mic.start());
    EXPECT_FALSE(mic.failure());
    const auto speech = sine(16000, 1, 0.25, 440, 0.5f);
    input.deliver(speech);
    ASSERT_TRUE(input.end(std::string(reason)));
    EXPECT_EQ(failures, std::vector<std::string>{std::string(reason)});
    EXPECT_EQ(mic.failure(), std::string(reason));
    EXPECT_FALSE(input.deliver(speech)) << "nothing is recorded after the end";
    EXPECT_NEAR(static_cast<double>(mic.stop().samples.size()), 4000, 64) << "the speech before the end is kept";
  }
  ASSERT_TRUE(mic.start());
  EXPECT_FALSE(mic.failure());
  mic.stop();
  EXPECT_FALSE(input.end("late")) << "a stopped recording cannot end by itself";
  EXPECT_EQ(failures.size(), 1u);
}

}  // namespace
}  // namespace corvane::app
