// Advisory file locks between sessions sharing one folder, on whatever filesystem it lies:
// taking, checking, handing over and releasing a file's lock, the life of a file being made
// (locked before any other session can see it), the clean-up of what dead writers left, and,
// where the filesystem refuses locks, a note naming the process that uses a file.
//
// A lock is taken on a descriptor open for reading and writing: NFS emulates flock with
// byte-range locks, and an exclusive one needs a descriptor that may write.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/common/result.h"

namespace corvane::app {

int system_rename_noreplace(const char* from, const char* to);
// fstat with the file's attributes asked of the filesystem afresh (statx with
// AT_STATX_FORCE_SYNC first): a network or FUSE mount may answer from a cache many seconds old,
// and the kernel then ends reads at the length cached too. Where statx or its flag is refused
// (an old kernel, a sandbox's filter), plain fstat.
int system_fstat(int fd, struct stat* st);

// The calls whose answers depend on the filesystem, so a test can answer as another kind would.
struct LockCalls {
  int (*flock)(int fd, int operation);
  // Opens an unnamed file for reading and writing in the folder (O_TMPFILE, mode 0600); -1 with
  // errno where the filesystem has none.
  int (*open_unnamed)(const char* folder);
  // Gives a file a second name (link); -1 with errno EPERM where the filesystem has none.
  int (*link)(const char* from, const char* to) = ::link;
  // Renames a file where no other is (renameat2 with RENAME_NOREPLACE); -1 with errno EINVAL where
  // the filesystem takes no rename flags.
  int (*rename_noreplace)(const char* from, const char* to) = system_rename_noreplace;
  // Describes an open file as the filesystem has it now; -1 with errno. A high-level FUSE
  // filesystem with hard_remove fails it (ESTALE) on a descriptor opened under a name since
  // removed, though it still reads and writes through it.
  int (*fstat)(int fd, struct stat* st) = system_fstat;
};
const LockCalls& system_lock_calls();
// The calls in use from now on (tests); answers those used before.
const LockCalls& use_lock_calls(const LockCalls& calls);
// The calls in use.
const LockCalls& lock_calls();

// A failing call's errno as the application's error: the C library's text and "(os error N)",
// the form the failure words read.
Error os_error(int err);

// A filesystem's answer that it keeps no locks at all (some FUSE and CIFS mounts), as opposed
// to one saying another holder has the lock.
bool locks_refused(int err);

// An open file, held with an exclusive lock where the filesystem keeps locks; the lock goes
// with the object.
class HeldFile {
 public:
  // `unlockable`: the file is open (and `out` holds it) but its filesystem refuses locks, so
  // nothing says whether another session uses it.
  enum class Outcome { held, in_use, unlockable, gone };
  HeldFile() = default;
  // Opens `path` (never through a symbolic link) and locks it without waiting: `in_use` when
  // another open file holds it (in this process or another), `gone` when it is no longer there
  // or was replaced meanwhile.
  static Outcome take(const std::filesystem::path& path, HeldFile& out);
  // Adopts an open descriptor, locked unless `locked` is false.
  HeldFile(int fd, std::filesystem::path path, bool locked = true) : fd_(fd), path_(std::move(path)), locked_(locked) {}
  HeldFile(HeldFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), locked_(std::exchange(o.locked_, false)) {}
  HeldFile& operator=(HeldFile&& o) noexcept;
  ~HeldFile();
  int fd() const { return fd_; }
  bool locked() const { return fd_ >= 0 && locked_; }
  const std::filesystem::path& path() const { return path_; }
  // Replaces the file's content whole (a new file renamed over it, locked before it is); the
  // object then holds the new file.
  Status replace(std::string_view content);
  // Unlinks the file while it is still held, then lets it go; false when the name stays.
  bool remove();
  // Whether its path still names the file held, so what is written to it is what the folder
  // shows.
  bool named() const;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  bool locked_ = false;
};

// Makes `name` in `folder` holding `content` (mode 0600), flushed, locked before its name
// appears: made unnamed and linked in place where the filesystem allows, else under a hidden
// temporary name (".<name>.<16 hex>.tmp"), locked before anything else writes to it, then linked
// or renamed (never over another file) to its name. Where the folder has neither second names nor an exclusive rename
// (some FUSE mounts of cloud and SMB storage), it is made under its own name exclusively and
// written there, so a crash may leave it partly written. Either way the descriptor held is the
// file the name shows. Never replaces a file (EEXIST). On a filesystem that refuses locks the
// file is made all the same, unlocked. `failed` receives the failing call's errno.
Result<HeldFile> create_held(const std::filesystem::path& folder, const std::string& name, std::string_view content,
                             int* failed = nullptr);

// Whether files made in `folder` can be locked: a file is made, tried and removed.
bool locks_kept(const std::filesystem::path& folder);

// Younger than this, a temporary may be one a live writer is making; only older ones go.
inline constexpr std::chrono::seconds kTemporaryMargin{60};
// Where locks are refused a dead writer's temporary cannot be told by its lock: it goes once
// no write can still be under way, this long after its last change.
inline constexpr std::chrono::hours kUnlockedTemporaryMargin{1};
// The data root's one clean-up (corvane::remove_dead_temporaries) through the lock calls in use:
// removes the temporaries in the meetings folder `folder` that dead writers left, the old ".new-"
// ones among them.
void remove_dead_temporaries(const std::filesystem::path& folder, std::chrono::seconds margin = kTemporaryMargin,
                             std::chrono::seconds unlocked = kUnlockedTemporaryMargin);

// How long another host's owner note counts as alive without being renewed, and how often a
// note is renewed.
struct OwnerNoteTiming {
  std::chrono::milliseconds fresh{60'000};
  std::chrono::milliseconds renew{15'000};
};
// The timing in use from now on (tests); answers the one used before.
OwnerNoteTiming use_owner_note_timing(OwnerNoteTiming timing);

// Who uses files on a filesystem that refuses locks: written beside them, removed when the
// object goes. A thread of its own renews its time while it lives, so a process on another host
// is seen alive for as long as it holds the files, whatever it does with them meanwhile.
class OwnerNote {
 public:
  OwnerNote() = default;
  // Writes this process into `path`, replacing a dead owner's note, or, unless `replace`, only
  // where there is none (failing with EEXIST).
  static Result<OwnerNote> claim(const std::filesystem::path& path, bool replace = true);
  OwnerNote(OwnerNote&& o) noexcept;
  OwnerNote& operator=(OwnerNote&& o) noexcept;
  ~OwnerNote();
  bool claimed() const { return !path_.empty(); }

  enum class Owner { none, alive, dead };
  // The note at `path`: `alive` when it names a process that runs (on this host: the same boot,
  // pid and start time; on another: renewed within the timing's `fresh`), `dead` when it names
  // one that does not, `none` without a readable note.
  static Owner check(const std::filesystem::path& path);

 private:
  struct Renewer;
  explicit OwnerNote(std::filesystem::path path);
  void let_go();
  std::filesystem::path path_;
  std::shared_ptr<Renewer> renewer_;  // shared only so its type may stay incomplete here
};

}  // namespace corvane::app
