/*
 * Turns captured blocks into TapStream bytes in stages: mix_to_mono or LiveChannelMix averages a
 * block's channels into one float per frame, StreamMix sums the mono blocks of several streams
 * once each has supplied them, and LinearResampler16k interpolates the result to 16 kHz signed
 * 16-bit little-endian bytes. LiveChannelMix, StreamMix and the resampler keep state between
 * calls, so each instance must see one stream's blocks in order; mix_to_mono keeps none.
 */
#include "corvane/audio_tap/mixdown.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvane::audio_tap {

namespace {

// Captured bytes carry no alignment promise, so samples are copied out rather than cast.
template <class T>
T sample_at(const void* data, size_t index) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(data) + index * sizeof(T), sizeof(T));
  return v;
}

}  // namespace

std::vector<float> mix_to_mono(std::span<const AudioBuffer> buffers, const CaptureFormat& format) {
  if (buffers.empty()) return {};
  // A format that claims zero channels is read as mono, which keeps the divisions below away from
  // zero.
  const uint32_t c = format.channels_per_frame == 0 ? 1 : format.channels_per_frame;
  const bool is_float = (format.format_flags & kFormatFlagIsFloat) != 0;

  if (!is_float) {
    if (format.bits_per_channel != 16) return {};
    const AudioBuffer& b = buffers[0];
    const size_t count = b.byte_size / 2;
    if (!b.data || count < c) return {};
    const size_t frames = count / c;
    // Both factors fold into one multiply per frame: two channels at 16384 each sum to 32768, and
    // 32768 times 0.5/32768 gives 0.5.
    const float scale = (1.0f / static_cast<float>(c)) * (1.0f / 32768.0f);
    std::vector<float> out(frames);
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (uint32_t ch = 0; ch < c; ++ch) sum += static_cast<float>(sample_at<int16_t>(b.data, f * c + ch));
      out[f] = sum * scale;
    }
    return out;
  }

  if ((format.format_flags & kFormatFlagIsNonInterleaved) != 0 || buffers.size() >= 2) {
    // Each buffer is one channel; a short buffer only adds its share to the frames it has.
    const AudioBuffer& first = buffers[0];
    if (!first.data || first.byte_size / 4 < 1) return {};
    const size_t frames = first.byte_size / 4;
    // The weight divides by every buffer, including one skipped below for having no data, so such
    // a buffer acts as a silent channel; the first buffer alone sets the frame count.
    const float w = 1.0f / static_cast<float>(buffers.size());
    std::vector<float> out(frames, 0.0f);
    for (const AudioBuffer& b : buffers) {
      if (!b.data) continue;
      const size_t n = std::min<size_t>(b.byte_size / 4, frames);
      for (size_t i = 0; i < n; ++i) out[i] += w * sample_at<float>(b.data, i);
    }
    return out;
  }

  const AudioBuffer& b = buffers[0];
  const size_t count = b.byte_size / 4;
  if (!b.data || count < c) return {};
  const size_t frames = count / c;
  const float inv = 1.0f / static_cast<float>(c);
  std::vector<float> out(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (uint32_t ch = 0; ch < c; ++ch) sum += sample_at<float>(b.data, f * c + ch);
    out[f] = inv * sum;
  }
  return out;
}

LiveChannelMix::LiveChannelMix(uint32_t channels, size_t settle_frames)
    : channels_(channels == 0 ? 1 : channels), settle_frames_(settle_frames), quiet_frames_(channels_, 0) {}

uint32_t LiveChannelMix::live_channels() const {
  uint32_t live = 0;
  for (size_t q : quiet_frames_) live += q < settle_frames_ ? 1 : 0;
  // When no channel is under the limit, as with settle_frames of 0, every channel counts again
  // instead of dividing by zero.
  return live == 0 ? channels_ : live;
}

std::vector<float> LiveChannelMix::mix(std::span<const float> x) {
  const size_t frames = x.size() / channels_;
  if (frames == 0) return {};
  std::vector<bool> sounds(channels_, false);
  for (size_t i = 0; i < frames * channels_; ++i)
    if (x[i] != 0.0f) sounds[i % channels_] = true;
  const bool any = std::find(sounds.begin(), sounds.end(), true) != sounds.end();
  for (uint32_t ch = 0; ch < channels_; ++ch) {
    if (sounds[ch])
      quiet_frames_[ch] = 0;
    else if (any)
      quiet_frames_[ch] += frames;  // all quiet is plain silence, no verdict on anyone
  }
  const uint32_t live = live_channels();
  std::vector<bool> use(channels_);
  // The counters are updated before this choice, so the block in which a channel reaches
  // settle_frames is already mixed without it: with two channels, a settle of 4800 and the right
  // channel zero for 4800 frames while the left sounds, live is 1 and the left sample passes
  // unscaled instead of halved.
  for (uint32_t ch = 0; ch < channels_; ++ch) use[ch] = live == channels_ || quiet_frames_[ch] < settle_frames_;
  const float inv = 1.0f / static_cast<float>(live);
  std::vector<float> out(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (uint32_t ch = 0; ch < channels_; ++ch)
      if (use[ch]) sum += x[f * channels_ + ch];
    out[f] = inv * sum;
  }
  return out;
}

LinearResampler16k::LinearResampler16k(double input_rate)
    : input_rate_(input_rate > 0 ? input_rate : 48000.0), step_(input_rate_ / kOutputRate) {}

std::vector<uint8_t> LinearResampler16k::process(std::span<const float> x) {
  const size_t n = x.size();
  if (n == 0) return {};
  // The hint is an upper bound for phase >= 0; the loop still checks it.
  size_t capacity = static_cast<size_t>(static_cast<double>(n) / step_) + 4;
  std::vector<uint8_t> out(capacity * 2);
  size_t count = 0;
  const double end = static_cast<double>(n);
  double e = phase_;
  while (e < end) {
    // e is never negative, so the conversion is the floor.
    const size_t i = static_cast<size_t>(e);
    // Past the last sample of the block the value holds: the next block is not here yet.
    const float a = i + 1 < n ? x[i] : x[n - 1];
    const float b = i + 1 < n ? x[i + 1] : x[n - 1];
    const float v = a + (b - a) * static_cast<float>(e - static_cast<double>(i));
    // NaN fails `v < 1` and so lands on full scale, like any value of 1 or more.
    const float s = v < 1.0f ? std::max(v, -1.0f) * 32767.0f : 32767.0f;
    // The signed value is reinterpreted as its 16-bit pattern so its low and high bytes can be
    // split off in little-endian order.
    const auto q = static_cast<uint16_t>(static_cast<int16_t>(s));
    if (count == capacity) {
      capacity *= 2;
      out.resize(capacity * 2);
    }
    out[2 * count] = static_cast<uint8_t>(q & 0xFF);
    out[2 * count + 1] = static_cast<uint8_t>(q >> 8);
    ++count;
    e += step_;
  }
  out.resize(count * 2);
  // The overshoot past the block carries over: at step 3 a block of 481 samples emits outputs at
  // 0, 3, ..., 480 (161 samples), ends with e at 483 and leaves phase 2, so the next block starts
  // at its third sample.
  phase_ = e - end;
  return out;
}

}  // namespace corvane::audio_tap

namespace corvane::audio_tap {

void StreamMix::add_source(uint32_t id) {
  for (const auto& s : sources_)
    if (s.id == id) return;
  sources_.push_back({id, {}});
}

void StreamMix::remove_source(uint32_t id) {
  std::erase_if(sources_, [&](const Source& s) { return s.id == id; });
}

std::vector<float> StreamMix::push(uint32_t id, std::span<const float> samples) {
  add_source(id);
  size_t shortest = SIZE_MAX, longest = 0;
  for (auto& s : sources_) {
    if (s.id == id) s.pending.insert(s.pending.end(), samples.begin(), samples.end());
    shortest = std::min(shortest, s.pending.size());
    longest = std::max(longest, s.pending.size());
  }
  // Normally only the samples every source has are mixed, and a source added but never pushed
  // keeps shortest at 0, so output waits for it. Once any source holds more than max_lag, its
  // whole backlog goes out: with max_lag 1600, A at 2000 and B at 300, 2000 samples go out and B
  // adds to the first 300 only.
  const size_t n = longest > max_lag_ ? longest : shortest;
  if (n == 0) return {};
  std::vector<float> out(n, 0.0f);
  for (auto& s : sources_) {
    const size_t take = std::min(n, s.pending.size());
    for (size_t i = 0; i < take; ++i) out[i] += s.pending[i];
    // Each source loses what it gave, so a lagging one restarts empty and its old samples never
    // land in later output.
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

}  // namespace corvane::audio_tap
