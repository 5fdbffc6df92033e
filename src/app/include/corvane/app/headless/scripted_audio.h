// Headless audio for tests: an input device whose blocks the test delivers, and a media
// decoder that answers what the test scripted.
#pragma once

#include <map>
#include <mutex>

#include "corvane/app/platform/audio_input.h"
#include "corvane/app/platform/media_decoder.h"

namespace corvane::app::headless {

class ScriptedAudioInput : public platform::AudioInput {
 public:
  // What device_format() and start() answer from now on.
  void set_format(Result<platform::InputFormat> format);
  void set_start_result(Status result);
  void set_devices(Result<std::vector<platform::InputDevice>> devices);

  Result<platform::InputFormat> device_format(std::string_view device) override;
  Status start(BlockHandler on_block) override;
  void stop() override;
  Result<std::vector<platform::InputDevice>> devices() override;
  void set_on_end(EndHandler on_end) override;

  // Ends the running recording by itself with `reason`, as a lost input or server does, on the
  // caller's thread; false when nothing is recording.
  bool end(const std::string& reason);
  // Hands one block to the running recording, on the caller's thread (the test's audio
  // thread); false when nothing is recording.
  bool deliver(std::span<const float> interleaved);
  // The handler of the running recording, kept by a test to deliver after stop or release.
  BlockHandler handler() const;
  bool running() const;
  int starts() const;
  int stops() const;
  // The device name the last device_format() was asked for.
  std::string asked_device() const;

 private:
  mutable std::mutex mu_;
  Result<platform::InputFormat> format_ = platform::InputFormat{16000, 1};
  Status start_result_;
  Result<std::vector<platform::InputDevice>> devices_ = std::vector<platform::InputDevice>{};
  std::string asked_device_;
  BlockHandler handler_;
  EndHandler on_end_;
  int starts_ = 0, stops_ = 0;
};

class ScriptedMediaDecoder : public platform::MediaDecoder {
 public:
  // The answer for one path; an unscripted path answers unreadable_asset.
  void script(const std::filesystem::path& path, Result<std::vector<float>, AudioDecodeError> answer);

  Result<std::vector<float>, AudioDecodeError> decode_16k_mono(const std::filesystem::path& path,
                                                               const platform::DecodeProgress& progress) override;

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, Result<std::vector<float>, AudioDecodeError>> answers_;
};

}  // namespace corvane::app::headless
