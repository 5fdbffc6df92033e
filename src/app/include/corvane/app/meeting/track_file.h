// A meeting track on disk: a 16 kHz mono 16-bit PCM WAV file, written as its samples arrive and
// valid whenever the process ends, and read back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvane/app/meeting/file_locks.h"
#include "corvane/common/result.h"

namespace corvane::app {

inline constexpr uint32_t kTrackRate = 16000;

// One track file (mode 0600). Its header counts the samples written up to the last sync(), so
// the file is a valid WAV file whenever the process ends. Held (locked) while the object lives.
// Not thread-safe.
class TrackFile {
 public:
  // Creates `name` in `folder` (which must exist), already locked when its name appears; the
  // header and the folder's entry are on disk when it returns. Fails with EEXIST when the name
  // is taken.
  static Result<std::unique_ptr<TrackFile>> create(const std::filesystem::path& folder, const std::string& name);
  ~TrackFile() = default;
  TrackFile(const TrackFile&) = delete;
  TrackFile& operator=(const TrackFile&) = delete;

  // Appends the samples as 16-bit PCM; nothing is flushed. When the disk refuses part of them,
  // what reached the file before the refusal stays appended (samples() counts it).
  Status append(std::span<const float> samples);
  // Puts the samples over those appended from position `at` on; what would go beyond them is
  // left out. Nothing is flushed.
  Status write_at(std::size_t at, std::span<const float> samples);
  // Writes the header for every sample appended so far and flushes the file to the disk; fails
  // when the file's name no longer shows it (what reached it is kept nowhere).
  Status sync();
  // After a failed write: cuts what the header does not count, so the file is the valid prefix
  // that the last sync left, and appends go on from there. Best effort.
  void keep_synced();
  std::size_t samples() const { return samples_; }
  std::size_t synced() const { return synced_; }
  const std::filesystem::path& path() const { return file_.path(); }
  int fd() const { return file_.fd(); }
  // Whether its name in the folder still shows this file.
  bool named() const { return file_.named(); }
  // The lock, handed on to whoever keeps the file.
  HeldFile release() { return std::move(file_); }

 private:
  explicit TrackFile(HeldFile file) : file_(std::move(file)) {}
  HeldFile file_;
  std::size_t samples_ = 0;
  std::size_t synced_ = 0;
};

// What a track file holds by its header and by its length.
struct TrackFileSize {
  std::size_t counted = 0;  // what its header counts (what its data holds, for a header not a track's)
  std::size_t samples = 0;  // of those, what the file holds: fewer when it was cut short after its header
};
// The size of the track file open as `fd` (found on disk, opened by its name): its length asked of
// the filesystem afresh (LockCalls::fstat). An error when the length or the header cannot be read,
// never an empty file.
Result<TrackFileSize> track_file_size(int fd);
// Reads the first `samples` samples of the track file open as `fd`, as the 16-bit samples scaled
// to [-1, 1); fails when the file holds fewer. Asks nothing of the file's length, so a descriptor
// whose name was removed (the temporary a track was made under) reads as well as any.
Result<std::vector<float>> read_track_file(int fd, std::size_t samples);
// Reads all it holds (track_file_size's `samples`).
Result<std::vector<float>> read_track_file(int fd);

}  // namespace corvane::app
