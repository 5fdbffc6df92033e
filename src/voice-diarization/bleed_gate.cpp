/*
 * Finds microphone frames that mostly carry the remote track leaking back in, and attenuates them.
 * find_bleed_frames cuts the shorter track into frames of sample_rate/50 samples, with at least
 * 160 per frame. A frame is examined when the microphone is not much louder than an audible
 * remote. For such a frame it looks for a high normalised correlation against remote windows up to
 * 30 ms earlier; each hit marks that frame and a short hangover. BleedFrames then answers range
 * queries (untouched) and scales suppressed samples (gate), and apply_bleed_gate runs both over
 * the whole microphone track.
 */
#include "corvane/diarization/bleed_gate.h"

#include <algorithm>
#include <cmath>

#include "corvane/diarization/types.h"

namespace corvane::diarization {
namespace {

constexpr float kLouderRatio = 1.45f;
constexpr float kMinRemoteRms = 0.012f;
constexpr float kMinMicRms = 0.0001f;
// A frame is bleed when its best absolute normalised correlation over all tried lags reaches this
// value.
constexpr float kDetectNcc = 0.42f;
constexpr std::size_t kLagStep = 4;
// Frames still suppressed after the last detected one.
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
void correlate_block(const float* mic, const float* remote, std::size_t m, std::size_t first_lag, std::size_t count,
                     std::size_t n, float* c, float* ew) {
  float cs[kLagBlock] = {}, es[kLagBlock] = {};
  const float* w[kLagBlock];
  for (std::size_t k = 0; k < kLagBlock; ++k) {
    // Lanes past count reuse the first lag, so their pointers stay inside the track; their sums
    // are computed but never copied out.
    const std::size_t lag = first_lag + (k < count ? k : 0) * kLagStep;
    // The window reads remote[m-lag, m-lag+n); lag never exceeds m, so it never starts before the
    // track.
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

bool BleedFrames::untouched(std::size_t begin, std::size_t end) const {
  if (frame == 0 || suppressed_frames == 0) return true;
  // Frames touching [begin, end) are checked: with frame 160, begin 300 and end 330, frames 1 and
  // 2. Samples past the last whole frame count as untouched.
  const std::size_t last = std::min(suppressed.size(), (end + frame - 1) / frame);
  for (std::size_t i = begin / frame; i < last; ++i)
    if (suppressed[i]) return false;
  return true;
}

void BleedFrames::gate(std::span<const float> microphone, std::size_t begin, std::span<float> out) const {
  for (std::size_t j = 0; j < out.size(); ++j) {
    // With no frames, or past the last whole frame, the sample passes through unchanged.
    const std::size_t at = begin + j, i = frame ? at / frame : 0;
    out[j] = frame && i < suppressed.size() && suppressed[i] ? microphone[at] * kBleedAttenuation : microphone[at];
  }
}

BleedFrames find_bleed_frames(std::span<const float> microphone, std::span<const float> remote, uint64_t sample_rate) {
  BleedFrames out;
  if (microphone.empty() || remote.empty()) return out;

  // At 16000 Hz, frames of 320 samples and lags up to 480.
  const std::size_t frame = static_cast<std::size_t>(std::max<uint64_t>(160, sample_rate / 50));
  const std::size_t largest_lag = static_cast<std::size_t>(std::max<uint64_t>(64, sample_rate * 3 / 100));
  const std::size_t usable = std::min(microphone.size(), remote.size());
  // A trailing partial frame is not analysed.
  const uint64_t frames = usable / frame;
  if (frames == 0) return out;
  out.frame = frame;
  out.suppressed.assign(frames, false);

  const float frame_len = static_cast<float>(frame);
  int hangover = 0;
  for (uint64_t i = 0; i < frames; ++i) {
    const std::size_t m = static_cast<std::size_t>(i) * frame;
    const float* mic = microphone.data() + m;
    const float er = energy(remote.data() + m, frame);
    const float em = energy(mic, frame);
    const float remote_rms = std::sqrt(er / frame_len);
    const float mic_rms = std::sqrt(em / frame_len);

    bool detected = false;
    const bool candidate = mic_rms < kLouderRatio * remote_rms && remote_rms > kMinRemoteRms && mic_rms > kMinMicRms;
    if (candidate && em >= 1e-8f) {
      // Lags never reach back before the track, so the first frame tries lag 0 only.
      const std::size_t lags = std::min(m, largest_lag);
      float best = 0;
      // Lags 0, 4, 8, and so on up to lags: with lags 480 that is 121 lags, handled in 16 blocks
      // of up to eight.
      const std::size_t lag_count = lags / kLagStep + 1;
      for (std::size_t first = 0; first < lag_count; first += kLagBlock) {
        const std::size_t count = std::min(kLagBlock, lag_count - first);
        float c[kLagBlock], ew[kLagBlock];
        correlate_block(mic, remote.data(), m, first * kLagStep, count, frame, c, ew);
        for (std::size_t k = 0; k < count; ++k) {
          const float den = std::sqrt(em * ew[k]);
          // The absolute value lets an inverted copy count too; a silent remote window is skipped.
          if (den > 1e-8f) best = std::max(best, std::fabs(c[k] / den));
        }
      }
      detected = best >= kDetectNcc;
    }

    bool suppress = false;
    // A detection marks this frame and up to two following undetected ones; each new detection
    // restarts the count.
    if (detected) {
      hangover = kHangoverFrames;
      suppress = true;
    } else if (hangover > 0) {
      --hangover;
      suppress = true;
    }
    if (suppress) {
      out.suppressed[static_cast<std::size_t>(i)] = true;
      ++out.suppressed_frames;
    }
  }
  out.suppressed_ratio = round_milli(static_cast<float>(out.suppressed_frames) / static_cast<float>(frames));
  return out;
}

BleedGateResult apply_bleed_gate(std::span<const float> microphone, std::span<const float> remote,
                                 uint64_t sample_rate) {
  const BleedFrames frames = find_bleed_frames(microphone, remote, sample_rate);
  BleedGateResult out;
  // The output keeps the full microphone length, so samples beyond the remote track or the last
  // whole frame are copied unchanged.
  out.samples.resize(microphone.size());
  frames.gate(microphone, 0, out.samples);
  out.frames = frames.suppressed.size();
  out.suppressed_frames = frames.suppressed_frames;
  out.suppressed_ratio = frames.suppressed_ratio;
  return out;
}

}  // namespace corvane::diarization
