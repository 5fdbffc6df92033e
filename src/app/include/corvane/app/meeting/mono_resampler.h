// Interleaved float frames at any rate and channel count to 16 kHz mono, with the filter's
// state carried from one block to the next (libsoxr).
#pragma once

#include <memory>
#include <span>
#include <vector>

namespace corvane::app {

class MonoResampler {
 public:
  static constexpr double kTargetRate = 16000.0;
  // The device formats converted; outside them soxr can spin for minutes building its filter.
  static bool accepts(double input_rate, unsigned channels) {
    return input_rate >= 1000 && input_rate <= 768000 && channels >= 1 && channels <= 64;
  }
  // Nothing when the format is not accepted or soxr refuses it.
  static std::unique_ptr<MonoResampler> create(double input_rate, unsigned channels);
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // Averages the channels of each frame, resamples, and appends what the filter releases to
  // `out`; false when soxr reports an error (nothing is appended then).
  bool process(std::span<const float> interleaved, std::vector<float>& out);
  // Appends what the filter still holds once the input has ended; the resampler is spent afterwards.
  void flush(std::vector<float>& out);
  // Upper bound of the samples one call can release for `frames` input frames.
  std::size_t capacity_for(std::size_t frames) const;

 private:
  MonoResampler(double input_rate, unsigned channels, void* soxr);
  const double input_rate_;
  const unsigned channels_;
  void* soxr_;  // nullptr when the rate is already 16 kHz
  std::vector<float> mono_;
};

}  // namespace corvane::app
