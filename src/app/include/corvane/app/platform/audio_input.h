// An input device (microphone) as a stream of interleaved float blocks in the device's own
// format: the one the user chose by name, else the default. Linux: a PulseAudio record stream
// (PipeWire serves the same API); headless: blocks a test delivers itself.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/result.h"

namespace corvane::app::platform {

// The device format: interleaved 32-bit float frames at `sample_rate` with `channels` samples each.
struct InputFormat {
  double sample_rate = 0;
  std::uint32_t channels = 0;
  bool operator==(const InputFormat&) const = default;
};

// One input the user can choose: the sound system's name for it and the text people read.
struct InputDevice {
  std::string name;
  std::string description;
  bool operator==(const InputDevice&) const = default;
};

// Why a recording ended without stop(), in the words the user reads (HUD, meeting page).
inline constexpr std::string_view kNoMicrophone = "没有可用的麦克风";
inline constexpr std::string_view kSoundServerLost = "与声音服务器的连接已断开";

class AudioInput {
 public:
  // One block of whole frames in the format `device_format` answered; called on the audio thread.
  using BlockHandler = std::function<void(std::span<const float> interleaved)>;
  // The reason a running recording ended by itself (its input and every other one went away,
  // the sound server went away); called once per recording, on the audio thread, and never
  // after stop() has returned.
  using EndHandler = std::function<void(std::string reason)>;
  // A server that could not hand a held-up recording over kept its oldest part and dropped the
  // rest: that part, at least, ends `frames` frames after the last block handed over (before it,
  // when negative), and all of it goes on from the last block before the hold-up without a gap,
  // however late and at whatever pace it comes. On the audio thread, between two blocks.
  using KeptHandler = std::function<void(std::int64_t frames)>;

  virtual ~AudioInput() = default;
  // Connects to the sound system and answers the format of the input named `device`, or of the
  // default input when the name is empty or the system has no such input any more; the
  // system's own error text when it cannot (no sound server, no input device). Main thread.
  virtual Result<InputFormat> device_format(std::string_view device) = 0;
  // Starts recording the input last answered, in its format, replacing a running recording;
  // blocks go to `on_block`. The system's error text when it cannot. Main thread.
  virtual Status start(BlockHandler on_block) = 0;
  // Stops recording; once it returns no block handler is running or will run. Main thread.
  virtual void stop() = 0;
  // The inputs a person can record from (the monitors of outputs are left out), or the
  // system's error text. Main thread.
  virtual Result<std::vector<InputDevice>> devices() = 0;
  // Where the next recordings report an end they did not get from stop(); an input that cannot
  // end by itself ignores it. Main thread, before start().
  virtual void set_on_end(EndHandler on_end) { (void)on_end; }
  // Where the next recordings say how much of a hold-up the server kept; an input that cannot
  // tell ignores it. Main thread, before start().
  virtual void set_on_kept(KeptHandler on_kept) { (void)on_kept; }
};

// Forwards every call to another input; tests override single methods to observe or inject faults.
class AudioInputWrapper : public AudioInput {
 public:
  explicit AudioInputWrapper(AudioInput& target) : target_(target) {}
  Result<InputFormat> device_format(std::string_view device) override { return target_.device_format(device); }
  Status start(BlockHandler on_block) override { return target_.start(std::move(on_block)); }
  void stop() override { target_.stop(); }
  Result<std::vector<InputDevice>> devices() override { return target_.devices(); }
  void set_on_end(EndHandler on_end) override { target_.set_on_end(std::move(on_end)); }
  void set_on_kept(KeptHandler on_kept) override { target_.set_on_kept(std::move(on_kept)); }
  AudioInput& target() { return target_; }

 private:
  AudioInput& target_;
};

}  // namespace corvane::app::platform
