/*
 * Scripted audio input and media decoder. ScriptedAudioInput answers format, devices and start
 * from values set beforehand, keeps the block handler a successful start installs, and lets the
 * caller push blocks with deliver or end the stream with end, counting starts and stops; every
 * member takes mu_. ScriptedMediaDecoder answers each decode from a table keyed by path.
 */
#include "corvane/app/headless/scripted_audio.h"

namespace corvane::app::headless {

void ScriptedAudioInput::set_format(Result<platform::InputFormat> format) {
  std::lock_guard guard(mu_);
  format_ = std::move(format);
}

void ScriptedAudioInput::set_start_result(Status result) {
  std::lock_guard guard(mu_);
  start_result_ = std::move(result);
}

void ScriptedAudioInput::set_devices(Result<std::vector<platform::InputDevice>> devices) {
  std::lock_guard guard(mu_);
  devices_ = std::move(devices);
}

Result<platform::InputFormat> ScriptedAudioInput::device_format(std::string_view device) {
  std::lock_guard guard(mu_);
  // Only the latest device asked is kept.
  asked_device_ = device;
  return format_;
}

Result<std::vector<platform::InputDevice>> ScriptedAudioInput::devices() {
  std::lock_guard guard(mu_);
  return devices_;
}

std::string ScriptedAudioInput::asked_device() const {
  std::lock_guard guard(mu_);
  return asked_device_;
}

Status ScriptedAudioInput::start(BlockHandler on_block) {
  std::lock_guard guard(mu_);
  ++starts_;
  // A failed start still counts but installs nothing, leaving any handler from an earlier start in
  // place.
  if (!start_result_) return start_result_;
  handler_ = std::move(on_block);
  return {};
}

void ScriptedAudioInput::stop() {
  std::lock_guard guard(mu_);
  // Counted even when nothing is running.
  ++stops_;
  handler_ = nullptr;
}

void ScriptedAudioInput::set_on_end(EndHandler on_end) {
  std::lock_guard guard(mu_);
  on_end_ = std::move(on_end);
}

bool ScriptedAudioInput::end(const std::string& reason) {
  std::lock_guard guard(mu_);
  if (!handler_) return false;
  // Cleared before on_end runs, so a second end returns false and on_end fires once per started
  // stream.
  handler_ = nullptr;
  if (on_end_) on_end_(reason);
  return true;
}

bool ScriptedAudioInput::deliver(std::span<const float> interleaved) {
  // Called with the lock held, as a real audio thread runs its callback under the stream lock:
  // stop() cannot return while a block is being handled.
  std::lock_guard guard(mu_);
  // With no handler the block is dropped and false tells the caller.
  if (!handler_) return false;
  handler_(interleaved);
  return true;
}

platform::AudioInput::BlockHandler ScriptedAudioInput::handler() const {
  std::lock_guard guard(mu_);
  // A copy: calling it runs the handler without mu_ held.
  return handler_;
}

bool ScriptedAudioInput::running() const {
  std::lock_guard guard(mu_);
  return static_cast<bool>(handler_);
}

int ScriptedAudioInput::starts() const {
  std::lock_guard guard(mu_);
  return starts_;
}

int ScriptedAudioInput::stops() const {
  std::lock_guard guard(mu_);
  return stops_;
}

void ScriptedMediaDecoder::script(const std::filesystem::path& path,
                                  Result<std::vector<float>, AudioDecodeError> answer) {
  std::lock_guard guard(mu_);
  // A later answer for the same path replaces the earlier one.
  answers_.insert_or_assign(path, std::move(answer));
}

Result<std::vector<float>, AudioDecodeError> ScriptedMediaDecoder::decode_16k_mono(
    const std::filesystem::path& path, const platform::DecodeProgress& progress) {
  std::lock_guard guard(mu_);
  auto it = answers_.find(path);
  // An unscripted path fails without any progress report.
  if (it == answers_.end()) return AudioDecodeError::unreadable_asset();
  // Progress is reported once, at 1.0, for every scripted path, failures included; the answer is
  // copied so a path can be decoded again.
  if (progress) progress(1.0);
  return it->second;
}

}  // namespace corvane::app::headless
