/*
 * Downmixes interleaved float audio of any channel count to mono and, through libsoxr, converts it
 * to kTargetRate. create() checks the input and builds a converter only when the rates differ.
 * Callers feed blocks to process(), which appends to `out`, then call flush() once at the end to
 * drain what the filter still holds.
 */
#include "corvane/app/meeting/mono_resampler.h"

#include <soxr.h>

#include <cmath>

namespace corvane::app {

std::unique_ptr<MonoResampler> MonoResampler::create(double input_rate, unsigned channels) {
  if (!accepts(input_rate, channels)) return nullptr;
  // At equal rates no converter is made: soxr_ stays null and process() only downmixes and copies.
  if (input_rate == kTargetRate)
    return std::unique_ptr<MonoResampler>(new MonoResampler(input_rate, channels, nullptr));
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t soxr = soxr_create(input_rate, kTargetRate, 1, &error, &io, &quality, nullptr);
  if (error || !soxr) {
    soxr_delete(soxr);
    return nullptr;
  }
  return std::unique_ptr<MonoResampler>(new MonoResampler(input_rate, channels, soxr));
}

MonoResampler::MonoResampler(double input_rate, unsigned channels, void* soxr)
    : input_rate_(input_rate), channels_(channels), soxr_(soxr) {}

MonoResampler::~MonoResampler() { soxr_delete(static_cast<soxr_t>(soxr_)); }

std::size_t MonoResampler::capacity_for(std::size_t frames) const {
  // The rate ratio gives the exact count and 64 more gives the filter headroom: with input at
  // twice the target rate, 1000 frames reserve 500 + 64.
  return static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * kTargetRate / input_rate_)) + 64;
}

bool MonoResampler::process(std::span<const float> interleaved, std::vector<float>& out) {
  // A trailing partial frame is dropped.
  const std::size_t frames = interleaved.size() / channels_;
  const float* mono = interleaved.data();
  if (channels_ > 1) {
    mono_.resize(frames);
    // Each mono sample is the average of its frame's channels.
    const float scale = 1.0f / static_cast<float>(channels_);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (unsigned c = 0; c < channels_; ++c) sum += interleaved[f * channels_ + c];
      mono_[f] = sum * scale;
    }
    mono = mono_.data();
  }
  if (!soxr_) {
    out.insert(out.end(), mono, mono + frames);
    return true;
  }
  const std::size_t start = out.size();
  out.resize(start + capacity_for(frames));
  std::size_t used = 0, produced = 0;
  const soxr_error_t error =
      soxr_process(static_cast<soxr_t>(soxr_), mono, frames, &used, out.data() + start, out.size() - start, &produced);
  // On error `out` is returned to its length before the call, and otherwise it keeps only what
  // soxr produced.
  out.resize(error ? start : start + produced);
  return !error;
}

void MonoResampler::flush(std::vector<float>& out) {
  if (!soxr_) return;
  for (;;) {
    const std::size_t start = out.size();
    out.resize(start + 1024);
    std::size_t produced = 0;
    // Null input tells soxr the input has ended, and the loop drains it in steps of 1024 samples
    // until a call produces none.
    const soxr_error_t error =
        soxr_process(static_cast<soxr_t>(soxr_), nullptr, 0, nullptr, out.data() + start, 1024, &produced);
    out.resize(start + (error ? 0 : produced));
    if (error || produced == 0) return;
  }
}

}  // namespace corvane::app
