// The default input device (microphone) as a stream of interleaved float blocks in the
// device's own format. Linux: a PulseAudio record stream (PipeWire serves the same API);
// headless: blocks a test delivers itself.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "corvane/common/result.h"

namespace corvane::app::platform {

// The device format: interleaved 32-bit float frames at `sample_rate` with `channels` samples each.
struct InputFormat {
  double sample_rate = 0;
  std::uint32_t channels = 0;
  bool operator==(const InputFormat&) const = default;
};

class AudioInput {
 public:
  // One block of whole frames in the format `device_format` answered; called on the audio thread.
  using BlockHandler = std::function<void(std::span<const float> interleaved)>;

  virtual ~AudioInput() = default;
  // Connects to the sound system and answers the default input's format, or the system's own
  // error text (no sound server, no input device). Main thread.
  virtual Result<InputFormat> device_format() = 0;
  // Starts recording the default input in the format last answered, replacing a running
  // recording; blocks go to `on_block`. The system's error text when it cannot. Main thread.
  virtual Status start(BlockHandler on_block) = 0;
  // Stops recording; once it returns no block handler is running or will run. Main thread.
  virtual void stop() = 0;
};

// Forwards every call to another input; tests override single methods to observe or inject faults.
class AudioInputWrapper : public AudioInput {
 public:
  explicit AudioInputWrapper(AudioInput& target) : target_(target) {}
  Result<InputFormat> device_format() override { return target_.device_format(); }
  Status start(BlockHandler on_block) override { return target_.start(std::move(on_block)); }
  void stop() override { target_.stop(); }
  AudioInput& target() { return target_; }

 private:
  AudioInput& target_;
};

}  // namespace corvane::app::platform
