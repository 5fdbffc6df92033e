// A meeting's tracks on disk as WAV files: written while the meeting records, so a crash, a
// kill or a power cut costs at most the last seconds; kept while the core works on them;
// removed once the meeting is saved, left for a later transcription when it is not.
//
// Several instances of the application may share one data root (one per X display). Every file
// of a meeting is held with an advisory lock (file_locks.h) by the process that writes or
// transcribes it, from its creation until the meeting is saved or the process ends; the others
// leave a locked file alone. A dead process holds nothing, so its files are offered again. Where
// the filesystem refuses locks, an owner note beside the files names the process using them;
// a meeting whose owner is gone is offered, marked as one nobody can vouch for.
// A saved meeting's note records its dialogue before its files go, so files a quit left behind
// then are removed, never offered again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/app/meeting/file_locks.h"
#include "corvane/app/meeting/track_clock.h"
#include "corvane/app/meeting/track_file.h"
#include "corvane/common/mutex.h"
#include "corvane/common/result.h"

namespace corvane::app {

// Where meeting tracks go: "meeting-recordings" under the core's data root.
std::filesystem::path meeting_recordings_dir(const std::filesystem::path& data_root);

// The files of one meeting this process holds: its tracks, its note and, where locks are refused,
// the owner note beside them.
struct MeetingFiles {
  std::vector<std::pair<std::string_view, HeldFile>> tracks;  // by name, "microphone" first
  HeldFile note;        // the meeting's mode and start; once saved, the dialogue it became
  HeldFile owner_file;  // an owner note found beside them
  OwnerNote owner;      // this process's own, where locks are refused
  // The held track named `name`, or none.
  const HeldFile* track(std::string_view name) const;
  // Unlinks every track, then, once none is left, the notes: tracks left without their note
  // would be offered again as a meeting never saved. With an `archive_id` the note first records
  // that the meeting was saved as that dialogue. Lets everything go.
  void remove(const std::string& archive_id = {});
};

// One track of a stopped meeting on disk.
struct KeptTrack {
  std::string_view track;  // "microphone" or "system-audio"
  std::filesystem::path file;
  double seconds = 0;   // what the file holds
  bool whole = true;    // false: a write failed, the file holds only its first `seconds`
  std::string failure;  // why it is not whole
  // What the file holds in samples, as the header its writer synced counts.
  std::size_t samples = 0;
};

// The files of a meeting whose core call has not yet succeeded; held until discarded or
// destroyed.
class KeptRecording {
 public:
  KeptRecording() = default;
  KeptRecording(std::vector<KeptTrack> tracks, MeetingFiles files, std::string failure)
      : tracks_(std::move(tracks)), files_(std::move(files)), failure_(std::move(failure)) {}

  // Writes each non-empty track (16 kHz mono samples) into `folder`, created private when
  // missing, as a microphone meeting ("offline_single") or, with a system track, an online one.
  // Blocks on the disk.
  static KeptRecording keep(const std::filesystem::path& folder, std::chrono::system_clock::time_point start,
                            std::span<const float> microphone, std::optional<std::span<const float>> system);

  const std::vector<KeptTrack>& tracks() const { return tracks_; }
  // The samples kept of the track named `track` ("microphone" or "system-audio"), read back from
  // its held file (all its writer synced, or an error); none when it has no file.
  std::optional<Result<std::vector<float>>> read(std::string_view track) const;
  std::vector<std::filesystem::path> files() const;
  // Why a track could not be kept at all, empty when every recorded track has a file.
  const std::string& failure() const { return failure_; }
  // The meeting is saved (as the dialogue `archive_id`, which its note then records first):
  // the files go.
  void discard(const std::string& archive_id = {});
  // Notes in the meeting's note the seconds of it that could not be kept, for the next start to
  // say. In place where the note has room, as a disk that refused the tracks has no block left.
  void note_loss(double seconds);

 private:
  std::vector<KeptTrack> tracks_;
  MeetingFiles files_;
  std::string failure_;
};

// A recording meeting's tracks written to disk as they grow: a thread makes the files (those the
// disk has no room for once it has), then takes what each capture recorded since its last look, a
// piece at a time, puts the late sound over what the file holds for its time, appends and syncs
// every `period`, and lets the capture release what is on disk, so a recording's memory does not
// grow with its length. A write the disk refuses (a full disk) keeps what reached the file before
// it and is tried again at the next period; the capture keeps what is not on disk meanwhile, and
// nothing else holds it. The main thread never waits on the disk here.
class MeetingTracks {
 public:
  // Appends to `out` what the capture recorded from sample `from` on, at most `limit` samples, and
  // to `revised` the sound placed since the last call over what an earlier call handed out. Runs
  // on the writer thread.
  using Source = std::function<void(std::size_t from, std::size_t limit, std::vector<float>& out,
                                    std::vector<TrackRevision>& revised)>;
  // Tells the capture that its samples before `upto` are written and flushed: they may leave
  // memory. Runs on the writer thread.
  using Release = std::function<void(std::size_t upto)>;
  struct Track {
    std::string_view name;  // "microphone" or "system-audio"
    Source source;
    Release release = [](std::size_t) {};
  };
  // What a capture still held of its track when it stopped: its samples from position `first` on
  // (all of them, from 0, when it released nothing), and the sound it placed over what the writer
  // had taken since the writer's last look.
  struct Tail {
    std::size_t first = 0;
    std::span<const float> samples;
    std::span<const TrackRevision> revised = {};
  };
  // Runs on the writer thread when the disk begins to refuse the tracks' files or writes (true),
  // and when every track it refused is made and written again (false).
  using DiskNotice = std::function<void(bool refused)>;
  // At most this much audio is lost when the process dies.
  static constexpr std::chrono::milliseconds kSyncPeriod{1000};

  // Starts the writer, which makes `folder` (private), a note of the meeting's mode and one file
  // per track. A track whose file cannot be made yet stays in memory until it can be; the reason
  // is kept for finish(). Does not wait on the disk.
  static std::unique_ptr<MeetingTracks> start(const std::filesystem::path& folder,
                                              std::chrono::system_clock::time_point started, std::string mode,
                                              std::vector<Track> tracks, std::chrono::milliseconds period = kSyncPeriod,
                                              DiskNotice on_disk = {});
  // Stops the writer; files not finished stay as the last sync left them.
  ~MeetingTracks() EXCLUDES(mu_);
  MeetingTracks(const MeetingTracks&) = delete;
  MeetingTracks& operator=(const MeetingTracks&) = delete;

  // The files made so far. Never waits on the disk.
  std::vector<std::filesystem::path> files() const EXCLUDES(mu_);
  // What the disk held at the writer's last look: whether it refused a track (its file or its
  // write), and the samples of the track it holds fewest of. Never waits on the disk.
  struct OnDisk {
    bool refused = false;
    std::size_t samples = 0;
  };
  OnDisk on_disk() const EXCLUDES(mu_);
  // No source is read once this returns (it waits at most for one copy out of a capture).
  // Before the captures are started again.
  void stop_writer() EXCLUDES(mu_);
  // Stops the writer, completes each track's file with what `recorded[i]` (the tail track i's
  // capture handed over at its stop) holds beyond what was written and the late sound not yet
  // written, syncs it and keeps it held. A track that recorded nothing leaves no file; one whose
  // writes still fail keeps what its last sync put on disk. Blocks on the disk.
  KeptRecording finish(std::span<const Tail> recorded) EXCLUDES(mu_);

 private:
  struct Writing {
    std::string_view name;
    Source source;
    Release release;
    std::unique_ptr<TrackFile> file;
    std::vector<TrackRevision> revised;  // late sound taken from the capture, not yet on disk
    std::string failure;                 // why the disk refused the last write; empty once one succeeded
  };
  MeetingTracks() = default;
  // Puts the late sound over the file, appends `fresh` and syncs what reached the file; a failure
  // keeps what did, and the late sound for the next try.
  static Status write_down(Writing& w, std::span<const float> fresh);
  // Writes what the capture holds beyond the file a piece at a time, syncing every few pieces and
  // where the disk stopped taking them, and releases what is on disk; `st` is the disk's refusal.
  // False once the writer is stopped.
  bool write_backlog(Writing& w, std::vector<float>& piece, Status& st) EXCLUDES(mu_);
  // Claims the meeting's name with its note; false (the reason in folder_failure_) when it cannot.
  bool make_note();
  // Makes the note and the track files still missing; false while one is.
  bool make_files() EXCLUDES(mu_);
  void run(std::chrono::milliseconds period) EXCLUDES(mu_);

  // Only the writer thread touches these until it is joined.
  std::vector<Writing> tracks_;
  std::filesystem::path folder_;
  std::chrono::system_clock::time_point started_;
  std::string mode_;
  std::string key_;  // the meeting's name, once its note is made
  HeldFile note_;
  OwnerNote owner_;
  std::string folder_failure_;
  bool folder_unusable_ = false;  // the folder itself could not be made or used
  DiskNotice on_disk_;            // set before the writer starts
  mutable Mutex mu_;              // also held for each use of a source; never held across I/O
  std::condition_variable wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::filesystem::path> paths_ GUARDED_BY(mu_);
  OnDisk state_ GUARDED_BY(mu_);
  std::thread writer_;
};

// A meeting left on disk that was never saved: its tracks, one row.
struct UnfinishedRecording {
  std::string name;                 // the meeting's name in the folder: "<stamp>[-n]"
  std::string started;              // when it began, local time: "2026-03-05 14:30:00"
  std::vector<std::string> tracks;  // "microphone", "system-audio", in that order
  double seconds = 0;               // the longest track
  bool transcribing = false;        // being transcribed by this process
  bool unsure = false;              // its filesystem keeps no locks: another session may be using it
  double lost_seconds = 0;          // what a quit could not keep of it, until said (take_untold_losses)
};
// The meetings in `folder` whose files no process holds, oldest first. Tracks that hold no
// audio, the files of a meeting already saved and temporaries of dead writers are removed,
// with a line on standard error.
std::vector<UnfinishedRecording> list_unfinished_recordings(const std::filesystem::path& folder);

// A listed meeting, held for its transcription or removal.
struct HeldMeeting {
  UnfinishedRecording listed;
  std::optional<std::string> mode;  // from its note; none for a track kept before notes existed
  std::chrono::system_clock::time_point started;
  MeetingFiles files;  // its tracks in `listed.tracks` order
  // The samples of track `i`, read from the held file.
  Result<std::vector<float>> read_track(std::size_t i) const;
  // As MeetingFiles::remove.
  void remove(const std::string& archive_id = {}) { files.remove(archive_id); }
};
enum class HoldOutcome { held, in_use, not_found, removed };
// Takes the locks of the meeting `name` (a name from the page is never a path); `in_use` when
// another process (or this one) holds one of its files, or its owner note names a live one;
// `removed` when what was left of it could not be offered and was removed (its notes without a
// track, tracks without audio, a meeting already saved); `not_found` when nothing of it was there.
HoldOutcome hold_unfinished_recording(const std::filesystem::path& folder, std::string_view name, HeldMeeting& out);

// What a quit could not keep of a meeting: its seconds, and whether nothing of it was kept.
struct MeetingLoss {
  double seconds = 0;
  bool whole = false;
};
// The losses noted beside the meetings in `folder` that were not told yet, oldest first; each is
// marked told, and a meeting of which nothing was kept goes with its note.
std::vector<MeetingLoss> take_untold_losses(const std::filesystem::path& folder);

// The core's default dialogue title for a meeting that began at `start`: "会议记录 " and the
// UTC time as "%Y-%m-%d %H:%M".
std::string meeting_title(std::chrono::system_clock::time_point start);

}  // namespace corvane::app
