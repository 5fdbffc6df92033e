/*
 * Checks apply_bleed_gate, which compares a microphone track with a remote track frame by frame
 * and turns down microphone frames that repeat the remote sound. Seeded noise, scaled or delayed
 * copies of it, and a reader of which frames were turned down let each test pin one rule: empty
 * input, loudness ratio, level floor, lag range, the first frame, hangover and the reported ratio.
 */
#include "corvane/diarization/bleed_gate.h"

#include <gtest/gtest.h>

#include <random>

namespace corvane::diarization {
namespace {

constexpr std::size_t kFrame = 320;

// Seeded uniform noise in [-level, level], so every run and case sees the same samples, and equal
// seeds give equal tracks.
std::vector<float> noise(std::size_t n, float level, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> out(n);
  for (float& x : out) x = level * d(gen);
  return out;
}

std::vector<float> scaled(std::vector<float> v, float k) {
  for (float& x : v) x *= k;
  return v;
}

// The microphone hears the remote track `delay` samples later.
std::vector<float> delayed(const std::vector<float>& remote, std::size_t delay) {
  std::vector<float> out(remote.size(), 0.0f);
  for (std::size_t i = delay; i < remote.size(); ++i) out[i] = remote[i - delay];
  return out;
}

// A frame counts as suppressed when its first sample is exactly the microphone sample times 0.02;
// the nonzero check keeps a silent frame from counting, since 0 equals 0 times 0.02.
std::vector<bool> suppressed(const BleedGateResult& r, const std::vector<float>& mic, std::size_t frame = kFrame) {
  std::vector<bool> out;
  for (uint64_t i = 0; i < r.frames; ++i) {
    const std::size_t m = i * frame;
    out.push_back(r.samples[m] == mic[m] * 0.02f && mic[m] != 0);
  }
  return out;
}

TEST(BleedGate, NothingToCompareLeavesTheTrackAlone) {
  const auto mic = noise(1000, 0.3f, 1);
  // An empty remote track and one of 319 samples both hold less than one 320-sample frame, so
  // nothing is compared and the microphone comes back unchanged.
  for (const auto& remote : {std::vector<float>{}, noise(319, 0.3f, 1)}) {
    auto r = apply_bleed_gate(mic, remote, 16000);
    EXPECT_EQ(r.samples, mic);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.suppressed_frames, 0u);
    EXPECT_EQ(r.suppressed_ratio, 0.0f);
  }
  EXPECT_TRUE(apply_bleed_gate({}, mic, 16000).samples.empty());
}

TEST(BleedGate, SameOrInvertedSoundIsSuppressedWhileOwnVoiceIsNot) {
  const auto remote = noise(10 * kFrame, 0.2f, 7);
  struct Case {
    const char* name;
    std::vector<float> mic;
    uint64_t suppressed;
  } cases[] = {
      {"identical", remote, 10},
      {"inverted", scaled(remote, -1), 10},
      {"quieter copy", scaled(remote, 0.1f), 10},
      {"just under 1.45 times as loud", scaled(remote, 1.449f), 10},
      {"just over 1.45 times as loud", scaled(remote, 1.451f), 0},
      {"independent voice", noise(10 * kFrame, 0.2f, 8), 0},
      {"silent microphone", std::vector<float>(10 * kFrame, 0.0f), 0},
  };
  // The loudness bound lies between 1.449 and 1.451 times the remote level; an inverted or quieter
  // copy is still bleed, while a silent microphone never is.
  for (const Case& c : cases) {
    auto r = apply_bleed_gate(c.mic, remote, 16000);
    EXPECT_EQ(r.frames, 10u) << c.name;
    EXPECT_EQ(r.suppressed_frames, c.suppressed) << c.name;
    EXPECT_EQ(r.samples.size(), c.mic.size()) << c.name;
  }
}

TEST(BleedGate, RemoteLevelMustExceedTheFloor) {
  // A uniform frame of ±a has an rms of exactly a.
  auto square = [](float a) {
    std::vector<float> v(4 * kFrame);
    // The sign flips every three samples; 0.0121 and 0.0119 straddle a floor of 0.012, so only the
    // first level suppresses all four frames.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i / 3) % 2 ? a : -a;
    return v;
  };
  for (float level : {0.0121f, 0.0119f}) {
    const auto remote = square(level);
    auto r = apply_bleed_gate(remote, remote, 16000);
    EXPECT_EQ(r.suppressed_frames, level > 0.012f ? 4u : 0u) << level;
  }
}

TEST(BleedGate, LagsReachThirtyMillisecondsInStepsOfFour) {
  struct Case {
    uint64_t rate;
    std::size_t frame;
    std::size_t delay;
    bool detected;
  } cases[] = {
      {16000, 320, 0, true},  {16000, 320, 480, true}, {16000, 320, 484, false}, {16000, 320, 6, false},
      {8000, 160, 240, true}, {8000, 160, 244, false}, {44100, 882, 1320, true}, {44100, 882, 1324, false},
  };
  // Every rate uses a 20 ms frame; 480, 240 and 1320 samples are the largest lags found, 4 more is
  // too far, and a lag of 6 at 16 kHz falls between the steps of 4.
  for (const Case& c : cases) {
    const auto remote = noise(12 * c.frame, 0.3f, 3);
    const auto mic = delayed(remote, c.delay);
    auto r = apply_bleed_gate(mic, remote, c.rate);
    EXPECT_EQ(r.frames, 12u) << c.rate << " " << c.delay;
    // Only the last frame is checked, because the delay leaves the microphone's first samples at
    // zero.
    EXPECT_EQ(suppressed(r, mic, c.frame).back(), c.detected) << c.rate << " " << c.delay;
  }
}

TEST(BleedGate, FirstFrameComparesOnlyWithoutLag) {
  const auto remote = noise(3 * kFrame, 0.3f, 5);
  // With a 4-sample lag, frame 0 is compared only at lag zero and missed; frames 1 and 2 find it.
  const auto mic = delayed(remote, 4);
  auto r = apply_bleed_gate(mic, remote, 16000);
  EXPECT_EQ(suppressed(r, mic), (std::vector<bool>{false, true, true}));
}

TEST(BleedGate, TwoFramesOfHangoverFollowADetection) {
  const auto remote = noise(5 * kFrame, 0.2f, 9);
  auto mic = noise(5 * kFrame, 0.9f, 10);  // the user's own, louder voice
  // Only frame 0 is remote sound; frames 1 and 2 are held down by the hangover, so 3 of 5 frames
  // give 0.6.
  std::copy(remote.begin(), remote.begin() + kFrame, mic.begin());
  auto r = apply_bleed_gate(mic, remote, 16000);
  EXPECT_EQ(suppressed(r, mic), (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(r.suppressed_frames, 3u);
  EXPECT_FLOAT_EQ(r.suppressed_ratio, 0.6f);
}

TEST(BleedGate, RatioIsRoundedAndTailSamplesStayUntouched) {
  // Only the last of three frames is bleed; the microphone runs on past the remote track.
  const auto remote = noise(3 * kFrame + 100, 0.2f, 11);
  auto mic = noise(3 * kFrame + 500, 0.9f, 12);
  // From sample 640 the microphone holds the remote track, including its 100 extra samples; only 3
  // whole frames are compared, and 1/3 is reported as 0.333.
  std::copy(remote.begin() + 2 * kFrame, remote.end(), mic.begin() + 2 * kFrame);
  auto r = apply_bleed_gate(mic, remote, 16000);
  EXPECT_EQ(r.frames, 3u);
  EXPECT_EQ(r.suppressed_frames, 1u);
  EXPECT_FLOAT_EQ(r.suppressed_ratio, 0.333f);
  // Samples from 960 on, past the last whole frame, pass through unchanged even where they match
  // the remote track.
  for (std::size_t i = 3 * kFrame; i < mic.size(); ++i) ASSERT_EQ(r.samples[i], mic[i]) << i;
}

}  // namespace
}  // namespace corvane::diarization
