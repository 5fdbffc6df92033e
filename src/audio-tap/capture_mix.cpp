#include "corvane/audio_tap/capture_mix.h"

namespace corvane::audio_tap {

namespace {
// A channel silent this long while another sounds is dead; a stream may fall this far behind
// its siblings before its gap counts as silence.
size_t fifth_of_a_second(double rate) { return static_cast<size_t>(rate) / 5; }
}  // namespace

CaptureMix::CaptureMix(double rate, uint32_t channels, bool sum_sources)
    : rate_(rate), channels_(channels), sum_sources_(sum_sources), sum_(fifth_of_a_second(rate)), resampler_(rate) {}

LiveChannelMix& CaptureMix::channels_of(uint32_t id) {
  auto it = channel_mix_.find(id);
  if (it == channel_mix_.end()) it = channel_mix_.try_emplace(id, channels_, fifth_of_a_second(rate_)).first;
  return it->second;
}

void CaptureMix::add_source(uint32_t id) {
  channels_of(id);
  if (sum_sources_) sum_.add_source(id);
}

void CaptureMix::remove_source(uint32_t id) {
  channel_mix_.erase(id);
  if (sum_sources_) sum_.remove_source(id);
}

std::vector<uint8_t> CaptureMix::push(uint32_t id, std::span<const float> interleaved) {
  std::vector<float> mono = channels_of(id).mix(interleaved);
  if (mono.empty()) return {};
  if (sum_sources_) mono = sum_.push(id, mono);
  return resampler_.process(mono);
}

}  // namespace corvane::audio_tap
