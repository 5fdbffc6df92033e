// Microphone recording for dictation and meetings: the chosen input (else the default one)
// converted block by block to 16 kHz mono float and kept in memory until stop() hands it over,
// but for what its owner released once it had it written elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/app/meeting/track_clock.h"
#include "corvane/app/platform/audio_input.h"
#include "corvane/common/result.h"

namespace corvane::app {

class MonoResampler;

// What the user reads of a failed audio read, followed by its message: the converter's here,
// the decoder's in an import.
inline constexpr char kAudioReadFailed[] = "原生音频解码失败：";

class MicCaptureSession {
 public:
  // `input` must outlive the session.
  explicit MicCaptureSession(platform::AudioInput& input);
  // Stops a running recording first, so no block arrives afterwards.
  ~MicCaptureSession();
  MicCaptureSession(const MicCaptureSession&) = delete;
  MicCaptureSession& operator=(const MicCaptureSession&) = delete;

  // Clears the buffer and starts recording; a second start discards what was recorded. On a
  // `clock` (a meeting's, shared with its other track) every stretch the input does not deliver
  // becomes silence and stop() answers the samples up to the clock's end; without one (a
  // dictation) the blocks as they came. The error is what the user sees: the converter's failure
  // or the sound system's own text. Main thread.
  Status start(std::shared_ptr<const MeetingClock> clock = nullptr);
  // The samples recorded since the last start() that were not released, from the position of
  // the first (all of them, from 0, when nothing was released); the buffer is left empty. Main
  // thread.
  TrackTail stop();
  // Appends to `out` the samples recorded since start() from position `from` on; on a clock, once
  // the track is brought up to it. Nothing of what was released. `revised` and `limit` as
  // CaptureTrack::copy. Any thread.
  void copy_recorded(std::size_t from, std::vector<float>& out, std::vector<TrackRevision>* revised = nullptr,
                     std::size_t limit = SIZE_MAX) const;
  // The samples before position `upto` are kept elsewhere (a meeting's file): they leave memory.
  // Only what copy_recorded() has handed out can be released. Any thread.
  void release_recorded(std::size_t upto);
  // Receives the RMS of each converted block; called on the audio thread. Any thread.
  void set_on_rms_level(std::function<void(float)> callback);
  // Receives why the running recording ended by itself, in the user's words: no input left to
  // follow to (platform::kNoMicrophone) or the sound server gone (platform::kSoundServerLost).
  // Called once, on the audio thread. What was recorded stays: the owner still calls stop() on
  // the main thread, and says the reason instead of taking it as the end of speech. Any thread.
  void set_on_failure(std::function<void(const std::string&)> callback);
  // The reason the recording since the last start() ended by itself, if it did. Any thread.
  std::optional<std::string> failure() const;
  bool is_running() const { return running_; }
  // The input the next start() records from, by the sound system's name; empty for the
  // default input. A name the system no longer has records the default too. Main thread.
  void set_device(std::string name) { device_ = std::move(name); }
  const std::string& device() const { return device_; }

 private:
  struct Shared;
  platform::AudioInput& input_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<MonoResampler> converter_;  // the running recording's, flushed by stop()
  bool running_ = false;
  std::string device_;
};

}  // namespace corvane::app
