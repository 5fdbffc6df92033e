#include "corvane/diarization/bleed_gate.h"

#include <algorithm>
#include <cmath>

#include "corvane/diarization/types.h"

namespace corvane::diarization {
namespace {

constexpr float kAttenuation = 0.02f;
constexpr float kLouderRatio = 1.45f;
constexpr float kMinRemoteRms = 0.012f;
constexpr float kMinMicRms = 0.0001f;
constexpr float kDetectNcc = 0.42f;
constexpr std::size_t kLagStep = 4;
constexpr int kHangoverFrames = 2;

// Plain sequential f32 sums: the result must not depend on how the compiler vectorises.
float energy(const float* x, std::size_t n) {
  float sum = 0;
  for (std::size_t j = 0; j < n; ++j) sum += x[j] * x[j];
  return sum;
}

constexpr std::size_t kLagBlock = 8;

// Correlation and window energy for up to kLagBlock lags at once. Each lag keeps its own two
// sequential sums, so the figures are those of one lag at a time; the independent sums only
// let the processor overlap them.
void correlate_block(const float* mic, const float* remote, std::size_t m, std::size_t first_lag,
                     std::size_t count, std::size_t n, float* c, float* ew) {
  float cs[kLagBlock] = {}, es[kLagBlock] = {};
  const float* w[kLagBlock];
  for (std::size_t k = 0; k < kLagBlock; ++k) {
    const std::size_t lag = first_lag + (k < count ? k : 0) * kLagStep;
    w[k] = remote + (m - lag);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const float x = mic[j];
    for (std::size_t k = 0; k < kLagBlock; ++k) {
      const float y = w[k][j];
      cs[k] += x * y;
      es[k] += y * y;
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    c[k] = cs[k];
    ew[k] = es[k];
  }
}

}  // namespace

BleedGateResult apply_bleed_gate(std::span<const float> microphone, std::span<const float> remote,
                                 uint64_t sample_rate) {
  BleedGateResult out;
  out.samples.assign(microphone.begin(), microphone.end());
  if (microphone.empty() || remote.empty()) return out;

  const std::size_t frame = static_cast<std::size_t>(std::max<uint64_t>(160, sample_rate / 50));
  const std::size_t largest_lag = static_cast<std::size_t>(std::max<uint64_t>(64, sample_rate * 3 / 100));
  const std::size_t usable = std::min(microphone.size(), remote.size());
  out.frames = usable / frame;
  if (out.frames == 0) return out;

  const float frame_len = static_cast<float>(frame);
  int hangover = 0;
  for (uint64_t i = 0; i < out.frames; ++i) {
    const std::size_t m = static_cast<std::size_t>(i) * frame;
    const float* mic = microphone.data() + m;
    const float er = energy(remote.data() + m, frame);
    const float em = energy(mic, frame);
    const float remote_rms = std::sqrt(er / frame_len);
    const float mic_rms = std::sqrt(em / frame_len);

    bool detected = false;
    const bool candidate = mic_rms < kLouderRatio * remote_rms && remote_rms > kMinRemoteRms && mic_rms > kMinMicRms;
    if (candidate && em >= 1e-8f) {
      const std::size_t lags = std::min(m, largest_lag);
      float best = 0;
      const std::size_t lag_count = lags / kLagStep + 1;
      for (std::size_t first = 0; first < lag_count; first += kLagBlock) {
        const std::size_t count = std::min(kLagBlock, lag_count - first);
        float c[kLagBlock], ew[kLagBlock];
        correlate_block(mic, remote.data(), m, first * kLagStep, count, frame, c, ew);
        for (std::size_t k = 0; k < count; ++k) {
          const float den = std::sqrt(em * ew[k]);
          if (den > 1e-8f) best = std::max(best, std::fabs(c[k] / den));
        }
      }
      detected = best >= kDetectNcc;
    }

    bool suppress = false;
    if (detected) {
      hangover = kHangoverFrames;
      suppress = true;
    } else if (hangover > 0) {
      --hangover;
      suppress = true;
    }
    if (suppress) {
      for (std::size_t j = 0; j < frame; ++j) out.samples[m + j] *= kAttenuation;
      ++out.suppressed_frames;
    }
  }
  out.suppressed_ratio =
      round_milli(static_cast<float>(out.suppressed_frames) / static_cast<float>(out.frames));
  return out;
}

}  // namespace corvane::diarization
