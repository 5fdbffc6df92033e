// A meeting's tracks kept as WAV files while the core works on them: removed once the meeting
// is saved, left for a later import when it is not, so an error never loses the recording.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/result.h"

namespace corvane::app {

// Where kept recordings go: "meeting-recordings" under the data root given to the core, or
// under the default data root when none was given.
std::filesystem::path meeting_recordings_dir(const std::optional<std::string>& data_root);

class KeptRecording {
 public:
  // Writes each non-empty track (16 kHz mono samples) into `folder`, created private when
  // missing, as a 16-bit WAV file of mode 0600: "<start, local time>_microphone.wav" and
  // "<start>_system-audio.wav". A track that cannot be written leaves no file and its reason
  // is kept. Blocks on the disk: background thread.
  static KeptRecording keep(const std::filesystem::path& folder, std::chrono::system_clock::time_point start,
                            std::span<const float> microphone, std::optional<std::span<const float>> system);

  const std::vector<std::filesystem::path>& files() const { return files_; }
  // Why a track could not be kept, empty when every track was written.
  const std::string& failure() const { return failure_; }
  // The meeting is saved: the files go.
  void discard();
  // The page's text for a failed meeting: the core's answer, then where its recording is kept
  // or why it could not be.
  std::string failure_text(std::string_view answer) const;

 private:
  std::vector<std::filesystem::path> files_;
  std::string failure_;
};

}  // namespace corvane::app
