#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvane/audio_tap/mixdown.h"

namespace corvane::audio_tap {
namespace {

std::vector<int16_t> samples_of(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  return out;
}

std::vector<float> ramp(size_t n, float start = 0.0f, float delta = 0.001f) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = start + delta * static_cast<float>(i);
  return x;
}

// Stereo blocks of 100 frames with a tone of 0.5 on the left and `right` on the right.
std::vector<float> stereo(float right) {
  std::vector<float> x;
  for (int f = 0; f < 100; ++f) {
    const float v = 0.5f * std::sin(0.1f * static_cast<float>(f));
    x.push_back(v);
    x.push_back(right == 0 ? 0.0f : right * v);
  }
  return x;
}

float peak(const std::vector<float>& x) {
  float m = 0;
  for (float v : x) m = std::max(m, std::abs(v));
  return m;
}

TEST(LiveChannelMix, LeavesOutAChannelThatStaysZeroWhileAnotherSounds) {
  LiveChannelMix mix(2, 250);
  // Both channels live: the average, as mix_to_mono gives it.
  EXPECT_NEAR(peak(mix.mix(stereo(1.0f))), 0.5f, 0.01f);
  // The right channel dies: averaged in until it has been quiet for the settle time, then left out.
  EXPECT_NEAR(peak(mix.mix(stereo(0.0f))), 0.25f, 0.01f);
  EXPECT_NEAR(peak(mix.mix(stereo(0.0f))), 0.25f, 0.01f);
  EXPECT_NEAR(peak(mix.mix(stereo(0.0f))), 0.5f, 0.01f);
  EXPECT_EQ(mix.live_channels(), 1u);
  // Silence everywhere is no verdict; sound on the right brings it back at once.
  const std::vector<float> silence(200, 0.0f);
  EXPECT_EQ(peak(mix.mix(silence)), 0.0f);
  EXPECT_EQ(mix.live_channels(), 1u);
  EXPECT_NEAR(peak(mix.mix(stereo(1.0f))), 0.5f, 0.01f);
  EXPECT_EQ(mix.live_channels(), 2u);
  // A quiet channel beside a sounding one is still averaged in before the settle time: a pause
  // on one side of real stereo sound is no dead channel.
  EXPECT_NEAR(peak(mix.mix(stereo(0.0f))), 0.25f, 0.01f);
}

TEST(LinearResampler16k, FortyEightKilohertzBlocksKeepPhaseZero) {
  LinearResampler16k r(48000);
  EXPECT_EQ(r.step(), 3.0);
  for (int block = 0; block < 2; ++block) {
    EXPECT_EQ(r.process(ramp(480)).size(), 160u * 2);
    EXPECT_EQ(r.phase(), 0.0);
  }
}

// 16 kHz does not divide 44.1 kHz: a lost carry would shift every later block.
TEST(LinearResampler16k, FortyFourKilohertzCarriesItsPositionIntoTheNextBlock) {
  LinearResampler16k r(44100);
  EXPECT_DOUBLE_EQ(r.step(), 2.75625);
  EXPECT_EQ(samples_of(r.process(ramp(100))).size(), 37u);
  EXPECT_NEAR(r.phase(), 1.98125, 1e-9);
  const std::vector<float> next = ramp(10, 0.0f, 0.01f);
  const auto out = samples_of(r.process(next));
  const float at = next[1] + (next[2] - next[1]) * 0.98125f;
  EXPECT_EQ(out.front(), static_cast<int16_t>(at * 32767.0f));
}

// Output k of a 48 kHz stream sits exactly on input 3k however the input is cut into blocks.
TEST(LinearResampler16k, BlockCutsNeitherLoseNorRepeatOutputs) {
  const std::vector<float> x = ramp(504, -0.5f, 0.002f);
  LinearResampler16k r(48000);
  std::vector<int16_t> out;
  size_t at = 0;
  for (size_t size : {7, 5, 480, 1, 11}) {
    const auto part = samples_of(r.process(std::span(x).subspan(at, size)));
    out.insert(out.end(), part.begin(), part.end());
    at += size;
  }
  ASSERT_EQ(out.size(), 168u);
  for (size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], static_cast<int16_t>(x[3 * k] * 32767.0f)) << k;
}

TEST(LinearResampler16k, PositionsPastTheLastSampleHoldIt) {
  LinearResampler16k r(44100);
  const auto out = samples_of(r.process(std::vector<float>{0.0f, 0.5f, 1.0f}));
  EXPECT_EQ(out, (std::vector<int16_t>{0, 32767}));
}

TEST(LinearResampler16k, ClipsToPlusMinus32767AndTruncates) {
  struct Case {
    const char* what;
    float in;
    int16_t out;
  } cases[] = {
      {"above full scale", 1.5f, 32767},
      {"below full scale never gives -32768", -1.5f, -32767},
      {"exactly -1", -1.0f, -32767},
      {"exactly 1", 1.0f, 32767},
      {"half truncates toward zero", 0.5f, 16383},
      {"negative half truncates toward zero", -0.5f, -16383},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), 32767},
      {"silence", 0.0f, 0},
  };
  for (const auto& c : cases) {
    LinearResampler16k r(48000);
    EXPECT_EQ(samples_of(r.process(std::vector<float>(3, c.in))), std::vector<int16_t>{c.out}) << c.what;
  }
}

TEST(LinearResampler16k, EmptyBlockAndUnknownRate) {
  LinearResampler16k r(44100);
  r.process(ramp(100));
  const double phase = r.phase();
  EXPECT_TRUE(r.process({}).empty());
  EXPECT_EQ(r.phase(), phase);
  for (double rate : {0.0, -44100.0, std::nan("")}) EXPECT_EQ(LinearResampler16k(rate).input_rate(), 48000.0);
}

// ---- mixdown -------------------------------------------------------------------------

constexpr uint32_t kFloat = kFormatFlagIsFloat | kFormatFlagIsPacked;

template <class T>
AudioBuffer buf(const std::vector<T>& v) {
  return {v.data(), static_cast<uint32_t>(v.size() * sizeof(T))};
}

TEST(MixToMono, SixteenBitIntegers) {
  const CaptureFormat stereo16{48000, 0, 2, 16};
  const std::vector<int16_t> cancel{16384, -16384, 16384, -16384};
  const std::vector<int16_t> full{32767, 32767};
  const std::vector<int16_t> odd{100, 200, 300};  // a frame and a half: the half is not read
  EXPECT_EQ(mix_to_mono(std::vector{buf(cancel)}, stereo16), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(mix_to_mono(std::vector{buf(full)}, stereo16), std::vector<float>{32767.0f / 32768.0f});
  EXPECT_EQ(mix_to_mono(std::vector{buf(odd)}, stereo16), std::vector<float>{300.0f * 0.5f / 32768.0f});
  // Zero channels count as one.
  EXPECT_EQ(mix_to_mono(std::vector{buf(odd)}, CaptureFormat{48000, 0, 0, 16}).size(), 3u);
}

TEST(MixToMono, FormatsAndBuffersItCannotUseGiveNothing) {
  const std::vector<int16_t> one{7};
  const std::vector<float> three{0.1f, 0.2f, 0.3f};
  struct Case {
    const char* what;
    std::vector<AudioBuffer> buffers;
    CaptureFormat format;
  } cases[] = {
      {"no buffer", {}, {48000, kFloat, 2, 32}},
      {"24-bit integers", {buf(three)}, {48000, 0, 1, 24}},
      {"32-bit integers", {buf(three)}, {48000, 0, 1, 32}},
      {"16-bit buffer shorter than a frame", {buf(one)}, {48000, 0, 2, 16}},
      {"16-bit buffer without data", {{nullptr, 8}}, {48000, 0, 1, 16}},
      {"interleaved float shorter than a frame", {buf(three)}, {48000, kFloat, 4, 32}},
      {"interleaved float without data", {{nullptr, 16}}, {48000, kFloat, 1, 32}},
      {"split channels, first without data", {{nullptr, 16}, buf(three)}, {48000, kFloat, 2, 32}},
      {"split channels, first empty", {{three.data(), 3}, buf(three)}, {48000, kFloat, 2, 32}},
  };
  for (const auto& c : cases) EXPECT_TRUE(mix_to_mono(c.buffers, c.format).empty()) << c.what;
}

TEST(MixToMono, FloatInterleavedAveragesEachFrame) {
  const std::vector<float> in{0.5f, 0.25f, -1.0f, 1.0f, 0.75f};  // two frames and a stray sample
  EXPECT_EQ(mix_to_mono(std::vector{buf(in)}, CaptureFormat{44100, kFloat, 2, 32}), (std::vector<float>{0.375f, 0.0f}));
}

TEST(MixToMono, SplitChannelsFollowTheFirstBuffersLength) {
  const std::vector<float> a{0.4f, 0.8f, -0.4f, 0.2f};
  const std::vector<float> b{0.2f, 0.0f};
  const std::vector<float> longer{0.2f, 0.0f, 0.6f, 0.6f, 9.0f, 9.0f};
  const CaptureFormat split{48000, kFloat | kFormatFlagIsNonInterleaved, 2, 32};
  // The short buffer adds nothing past its end: those outputs are half the first buffer.
  EXPECT_EQ(mix_to_mono(std::vector{buf(a), buf(b)}, split),
            (std::vector<float>{0.5f * 0.4f + 0.5f * 0.2f, 0.5f * 0.8f, 0.5f * -0.4f, 0.5f * 0.2f}));
  // A longer buffer is cut at the first one's length; a buffer without data adds nothing.
  EXPECT_EQ(mix_to_mono(std::vector{buf(a), buf(longer)}, split).size(), 4u);
  EXPECT_EQ(mix_to_mono(std::vector{buf(a), AudioBuffer{nullptr, 16}}, split),
            (std::vector<float>{0.2f, 0.4f, -0.2f, 0.1f}));
  // Two buffers count as split channels even without the flag.
  EXPECT_EQ(mix_to_mono(std::vector{buf(a), buf(a)}, CaptureFormat{48000, kFloat, 2, 32}), a);
}

// ---- several streams of one process -------------------------------------------------------

TEST(StreamMix, SumsAlignedBlocksAndDoesNotWaitForAStalledStream) {
  StreamMix mix(4);
  EXPECT_EQ(mix.push(1, std::vector<float>{0.1f, 0.2f}), (std::vector<float>{0.1f, 0.2f}));
  mix.add_source(2);
  EXPECT_TRUE(mix.push(1, std::vector<float>{0.5f, 0.5f}).empty());  // waits for stream 2
  EXPECT_EQ(mix.push(2, std::vector<float>{0.25f}), std::vector<float>{0.75f});
  // Stream 2 stalls: once stream 1 is more than 4 samples ahead, its gap counts as silence.
  EXPECT_TRUE(mix.push(1, std::vector<float>{0.1f, 0.1f, 0.1f}).empty());
  EXPECT_EQ(mix.push(1, std::vector<float>{0.2f}), (std::vector<float>{0.5f, 0.1f, 0.1f, 0.1f, 0.2f}));
  mix.remove_source(2);
  EXPECT_EQ(mix.source_count(), 1u);
  EXPECT_EQ(mix.push(1, std::vector<float>{0.3f}), std::vector<float>{0.3f});
}

}  // namespace
}  // namespace corvane::audio_tap
