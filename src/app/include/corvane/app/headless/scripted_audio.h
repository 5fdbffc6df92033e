// Headless audio for tests: an input device whose blocks the test delivers, and a media
// decoder that answers what the test scripted.
#pragma once

#include <map>

#include "corvane/app/platform/audio_input.h"
#include "corvane/app/platform/media_decoder.h"
#include "corvane/common/mutex.h"

namespace corvane::app::headless {

class ScriptedAudioInput : public platform::AudioInput {
 public:
  // What device_format() and start() answer from now on.
  void set_format(Result<platform::InputFormat> format) EXCLUDES(mu_);
  void set_start_result(Status result) EXCLUDES(mu_);
  void set_devices(Result<std::vector<platform::InputDevice>> devices) EXCLUDES(mu_);

  Result<platform::InputFormat> device_format(std::string_view device) override EXCLUDES(mu_);
  Status start(BlockHandler on_block) override EXCLUDES(mu_);
  void stop() override EXCLUDES(mu_);
  Result<std::vector<platform::InputDevice>> devices() override EXCLUDES(mu_);
  void set_on_end(EndHandler on_end) override EXCLUDES(mu_);

  // Ends the running recording by itself with `reason`, as a lost input or server does, on the
  // caller's thread; false when nothing is recording.
  bool end(const std::string& reason) EXCLUDES(mu_);
  // Hands one block to the running recording, on the caller's thread (the test's audio
  // thread); false when nothing is recording.
  bool deliver(std::span<const float> interleaved) EXCLUDES(mu_);
  // The handler of the running recording, kept by a test to deliver after stop or release.
  BlockHandler handler() const EXCLUDES(mu_);
  bool running() const EXCLUDES(mu_);
  int starts() const EXCLUDES(mu_);
  int stops() const EXCLUDES(mu_);
  // The device name the last device_format() was asked for.
  std::string asked_device() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  Result<platform::InputFormat> format_ GUARDED_BY(mu_) = platform::InputFormat{16000, 1};
  Status start_result_ GUARDED_BY(mu_);
  Result<std::vector<platform::InputDevice>> devices_ GUARDED_BY(mu_) = std::vector<platform::InputDevice>{};
  std::string asked_device_ GUARDED_BY(mu_);
  BlockHandler handler_ GUARDED_BY(mu_);
  EndHandler on_end_ GUARDED_BY(mu_);
  int starts_ GUARDED_BY(mu_) = 0;
  int stops_ GUARDED_BY(mu_) = 0;
};

class ScriptedMediaDecoder : public platform::MediaDecoder {
 public:
  // The answer for one path; an unscripted path answers unreadable_asset.
  void script(const std::filesystem::path& path, Result<std::vector<float>, AudioDecodeError> answer) EXCLUDES(mu_);

  Result<std::vector<float>, AudioDecodeError> decode_16k_mono(const std::filesystem::path& path,
                                                               const platform::DecodeProgress& progress) override
      EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::filesystem::path, Result<std::vector<float>, AudioDecodeError>> answers_ GUARDED_BY(mu_);
};

}  // namespace corvane::app::headless
