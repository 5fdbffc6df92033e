// A meeting's tracks on disk as WAV files: written while the meeting records, so a crash, a
// kill or a power cut costs at most the last seconds; kept while the core works on them;
// removed once the meeting is saved, left for a later transcription when it is not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/common/result.h"

namespace corvane::app {

// Where meeting tracks go: "meeting-recordings" under the core's data root.
std::filesystem::path meeting_recordings_dir(const std::filesystem::path& data_root);

// One track as a 16 kHz mono 16-bit WAV file (mode 0600), written as its samples arrive. Its
// header counts the samples written up to the last sync(), so the file is a valid WAV file
// whenever the process ends. Not thread-safe: one writer at a time.
class TrackFile {
 public:
  // Creates "<stamp>_<track>.wav", or "<stamp>-<n>_<track>.wav" when a meeting started within
  // the same second has that name, in `folder` (which must exist); the header and the
  // folder's entry are on disk when it returns.
  static Result<std::unique_ptr<TrackFile>> create(const std::filesystem::path& folder, const std::string& stamp,
                                                   std::string_view track);
  ~TrackFile();
  TrackFile(const TrackFile&) = delete;
  TrackFile& operator=(const TrackFile&) = delete;

  // Appends the samples as 16-bit PCM; nothing is flushed.
  Status append(std::span<const float> samples);
  // Writes the header for every sample appended so far and flushes the file to the disk.
  Status sync();
  // Syncs and closes; the file stays.
  Status close();
  std::size_t samples() const { return samples_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  TrackFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  std::size_t samples_ = 0;
};

// The tracks of a meeting whose core call has not yet succeeded.
class KeptRecording {
 public:
  KeptRecording() = default;
  KeptRecording(std::vector<std::filesystem::path> files, std::string failure)
      : files_(std::move(files)), failure_(std::move(failure)) {}

  // Writes each non-empty track (16 kHz mono samples) into `folder`, created private when
  // missing: "<start, local time>_microphone.wav" and "<start>_system-audio.wav". A track
  // that cannot be written leaves no file and its reason is kept. Blocks on the disk.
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

// A recording meeting's tracks written to disk as they grow: a thread takes what each capture
// recorded since its last look and appends and syncs it every `period`.
class MeetingTracks {
 public:
  // Appends to `out` what the capture recorded from sample `from` on. Runs on the writer thread.
  using Source = std::function<void(std::size_t from, std::vector<float>& out)>;
  struct Track {
    std::string_view name;  // "microphone" or "system-audio"
    Source source;
  };
  // At most this much audio is lost when the process dies.
  static constexpr std::chrono::milliseconds kSyncPeriod{1000};

  // Makes `folder` (private) and one file per track, and starts the writer. A track whose file
  // cannot be made stays in memory only; the reason is kept for finish().
  static std::unique_ptr<MeetingTracks> start(const std::filesystem::path& folder,
                                              std::chrono::system_clock::time_point started, std::vector<Track> tracks,
                                              std::chrono::milliseconds period = kSyncPeriod);
  // Stops the writer; files not finished stay as the last sync left them.
  ~MeetingTracks();
  MeetingTracks(const MeetingTracks&) = delete;
  MeetingTracks& operator=(const MeetingTracks&) = delete;

  // The files being written.
  std::vector<std::filesystem::path> files() const;
  // Stops the writer: no source is read afterwards. Before the captures are started again.
  void stop_writer();
  // Stops the writer, completes each track's file with what `recorded[i]` (track i's whole
  // recording, as its capture handed it over) holds beyond what was written, syncs and closes.
  // A track that recorded nothing or could not be written leaves no file. Blocks on the disk.
  KeptRecording finish(std::span<const std::span<const float>> recorded);

 private:
  struct Writing {
    std::string_view name;
    Source source;
    std::unique_ptr<TrackFile> file;
    std::string failure;  // set once a write failed: the file is no longer written
  };
  MeetingTracks() = default;
  void run(std::chrono::milliseconds period);

  mutable std::mutex mu_;  // guards stop_ and the tracks' files against finish()
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<Writing> tracks_;
  std::string folder_failure_;
  std::thread writer_;
};

// A track left on disk by a meeting that was never saved.
struct UnfinishedRecording {
  std::string name;     // the file's name in the recordings folder
  std::string started;  // when its meeting began, local time: "2026-03-05 14:30:00"
  std::string track;    // "microphone" or "system-audio"
  double seconds = 0;   // the audio the file holds
};
// The tracks in `folder`, oldest first, except `skip` (the files of the meeting recording now).
std::vector<UnfinishedRecording> list_unfinished_recordings(const std::filesystem::path& folder,
                                                            const std::vector<std::filesystem::path>& skip = {});
// The file of the listed track `name` in `folder`; nothing for a name that is not a track's
// file name (a name from the page is never a path) or not a regular file there.
std::optional<std::filesystem::path> unfinished_recording_path(const std::filesystem::path& folder,
                                                               std::string_view name);

}  // namespace corvane::app
