#include "corvane/app/meeting/file_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane/common/mutex.h"
#include "corvane/common/private_files.h"

namespace corvane::app {
namespace fs = std::filesystem;

namespace {

int system_open_unnamed(const char* folder) { return ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }

const LockCalls kSystemCalls{::flock, system_open_unnamed, ::link, system_rename_noreplace, system_fstat};
std::atomic<const LockCalls*> calls_in_use{&kSystemCalls};

const LockCalls& calls() { return *calls_in_use.load(); }

// Locks `fd`, waiting only when `wait`; 0, or the errno (EWOULDBLOCK: another holder).
int lock(int fd, bool wait) {
  for (;;) {
    if (calls().flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// A file of `content` to become `path`, not yet named, locked where the filesystem keeps locks:
// unnamed (`temp` empty) when `unnamed` and the filesystem allows, else under a fresh temporary
// name beside it (the data root's one scheme). -1 with errno on failure.
int make_locked(const fs::path& path, std::string_view content, bool unnamed, std::string& temp, bool& locked) {
  temp.clear();
  const fs::path folder = path.parent_path();
  int fd = unnamed ? calls().open_unnamed(folder.c_str()) : -1;
  if (!unnamed) errno = EOPNOTSUPP;
  if (fd < 0) {
    // Only a filesystem without unnamed files falls back; any other failure is the answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) return -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      temp = temp_sibling(path).string();
      fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
  }
  // A named temporary may be held for an instant by a clean-up that found it too young: wait.
  int err = lock(fd, !temp.empty());
  locked = err == 0;
  if (err != 0 && locks_refused(err)) err = 0;
  if (err == 0) err = write_all(fd, content);
  if (err == 0 && full_sync(fd) != 0) err = errno;
  if (err != 0) {
    if (!temp.empty()) ::unlink(temp.c_str());
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Whether `fd` is the file `path` names.
bool names(int fd, const fs::path& path) {
  struct stat held {
  }, named{};
  return calls().fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino && S_ISREG(named.st_mode);
}

bool no_second_names(int err) { return err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS; }

// The answer of name_new_file where the folder has neither second names nor an exclusive rename.
constexpr int kNoSafeName = -1;

// Gives the file made by make_locked the name `path`, never over another file: 0, the failing
// call's errno, or kNoSafeName (the temporary is then gone).
int name_new_file(int fd, const std::string& temp, const fs::path& path) {
  if (temp.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  int err = calls().link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  if (no_second_names(err)) {
    // Renamed, the descriptor holds the named file; nothing is left under the temporary name.
    err = calls().rename_noreplace(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (err == 0) return 0;
    if (err == EINVAL || err == ENOSYS) err = kNoSafeName;
  }
  ::unlink(temp.c_str());
  return err;
}

// Makes `path` exclusively under its own name, locked, holding `content`: the last resort where
// a copy under the name would leave the descriptor on a deleted temporary. A listing that takes
// the new, still empty file for one a dead writer left may remove it before it is locked here:
// it is made again then. Its descriptor, or -1 with errno.
int make_in_place(const fs::path& path, std::string_view content, bool& locked) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int err = lock(fd, true);
    locked = err == 0;
    if (err != 0 && locks_refused(err)) err = 0;
    if (err == 0 && !names(fd, path)) {
      ::close(fd);
      continue;
    }
    if (err == 0) err = write_all(fd, content);
    if (err == 0 && full_sync(fd) != 0) err = errno;
    if (err == 0 && sync_dir(path.parent_path()) != 0) err = errno;
    if (err == 0) return fd;
    ::unlink(path.c_str());
    ::close(fd);
    errno = err;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

// Puts a new file of `content` in place of `path`, renamed over it once written and locked. Its
// descriptor, or -1 with errno.
int replace_locked(const fs::path& path, std::string_view content, bool& locked) {
  const fs::path folder = path.parent_path();
  std::string temp;
  // Named: only a name can be renamed over another.
  const int fd = make_locked(path, content, false, temp, locked);
  if (fd < 0) return -1;
  if (::rename(temp.c_str(), path.c_str()) != 0 || sync_dir(folder) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::string read_small(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str().substr(0, 4096);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string boot_id() { return trimmed(read_small("/proc/sys/kernel/random/boot_id")); }

// The process's start, in clock ticks after boot (field 22 of its stat); none when it is gone.
std::optional<unsigned long long> process_start(long pid) {
  const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces and parentheses: the fields follow the last one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return std::nullopt;
}

nlohmann::json this_process() {
  const long pid = ::getpid();
  return {{"host", host_name()}, {"boot_id", boot_id()}, {"pid", pid}, {"start", process_start(pid).value_or(0)}};
}

// The note's owner as written, when it is a note at all.
std::optional<nlohmann::json> read_owner(const fs::path& path) {
  auto note = nlohmann::json::parse(read_small(path), nullptr, false);
  if (!note.is_object() || !note.contains("host") || !note.contains("boot_id") || !note.contains("pid") ||
      !note.contains("start") || !note["pid"].is_number_integer() || !note["start"].is_number_unsigned())
    return std::nullopt;
  return note;
}

}  // namespace

int system_rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

Error os_error(int err) {
  return make_error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

int system_fstat(int fd, struct stat* st) {
  struct statx fresh {};
  // A kernel before statx (glibc's stand-in then refuses the flag: EINVAL) or a sandbox whose
  // filter predates it (EPERM, ENOSYS) leaves the attributes the kernel has: the file's identity
  // still holds, and a track's header still counts what its writer synced.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh) != 0 && errno != EINVAL &&
      errno != EPERM && errno != ENOSYS)
    return -1;
  return ::fstat(fd, st);
}

const LockCalls& system_lock_calls() { return kSystemCalls; }

const LockCalls& use_lock_calls(const LockCalls& calls) { return *calls_in_use.exchange(&calls); }

const LockCalls& lock_calls() { return calls(); }

bool locks_refused(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == EBADF;
}

// ---- HeldFile ------------------------------------------------------------------------------

HeldFile::Outcome HeldFile::take(const fs::path& path, HeldFile& out) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A file the user made read-only is still listed; its lock may then be refused (NFS).
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? Outcome::gone : Outcome::in_use;
  const int err = lock(fd, false);
  if (err == EWOULDBLOCK) {
    ::close(fd);
    return Outcome::in_use;
  }
  // Any other failure says nothing of another holder: the file is offered, unsure.
  const bool locked = err == 0;
  // The name may have been removed (or made again) by whoever held it before us: the lock then
  // holds a file that is no longer the listed one.
  if (!names(fd, path)) {
    ::close(fd);
    return Outcome::gone;
  }
  out = HeldFile(fd, path, locked);
  return locked ? Outcome::held : Outcome::unlockable;
}

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    locked_ = std::exchange(o.locked_, false);
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status HeldFile::replace(std::string_view content) {
  if (fd_ < 0) return os_error(EBADF);
  bool locked = false;
  const int fd = replace_locked(path_, content, locked);
  if (fd < 0) return os_error(errno);
  ::close(fd_);
  fd_ = fd;
  locked_ = locked;
  return {};
}

bool HeldFile::named() const {
  if (fd_ < 0) return false;
  struct stat held {
  }, named{};
  if (::lstat(path_.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  // A FUSE filesystem may no longer describe a descriptor opened under a name since removed (the
  // temporary this file was made under), though it writes through it: the name's presence is
  // then all there is to check.
  if (calls().fstat(fd_, &held) != 0) return true;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool HeldFile::remove() {
  if (fd_ < 0) return true;
  const bool removed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
  ::close(fd_);
  fd_ = -1;
  return removed;
}

// ---- Files being made ----------------------------------------------------------------------

Result<HeldFile> create_held(const fs::path& folder, const std::string& name, std::string_view content, int* failed) {
  const auto failure = [&](int err) {
    if (failed) *failed = err;
    return os_error(err);
  };
  std::string temp;
  bool locked = false;
  const fs::path path = folder / name;
  int fd = make_locked(path, content, true, temp, locked);
  if (fd < 0) return failure(errno);
  int err = name_new_file(fd, temp, path);
  if (err == kNoSafeName) {
    ::close(fd);
    fd = make_in_place(path, content, locked);
    if (fd < 0) return failure(errno);
    return HeldFile(fd, path, locked);
  }
  if (err == 0 && sync_dir(folder) != 0) {
    err = errno;
    ::unlink(path.c_str());
  }
  if (err != 0) {
    ::close(fd);
    return failure(err);
  }
  return HeldFile(fd, path, locked);
}

bool locks_kept(const fs::path& folder) {
  std::string temp;
  bool locked = false;
  const int fd = make_locked(folder / "locks", "", true, temp, locked);
  if (fd < 0) return true;  // nothing to tell by; what is made next will fail on its own
  if (!temp.empty()) ::unlink(temp.c_str());
  ::close(fd);
  return locked;
}

void remove_dead_temporaries(const fs::path& folder, std::chrono::seconds margin, std::chrono::seconds unlocked) {
  corvane::remove_dead_temporaries(folder, TemporaryFolder::meetings, {margin, unlocked}, calls().flock);
}

// ---- OwnerNote -----------------------------------------------------------------------------

namespace {
std::atomic<int64_t> fresh_ms{OwnerNoteTiming{}.fresh.count()};
std::atomic<int64_t> renew_ms{OwnerNoteTiming{}.renew.count()};
}  // namespace

OwnerNoteTiming use_owner_note_timing(OwnerNoteTiming timing) {
  return {std::chrono::milliseconds(fresh_ms.exchange(timing.fresh.count())),
          std::chrono::milliseconds(renew_ms.exchange(timing.renew.count()))};
}

// Renews a note's time until stopped: whoever holds the note may do nothing with its files for
// long stretches (waiting on the core, on the disk), and another host must still see it alive.
struct OwnerNote::Renewer {
  Mutex mu;
  std::condition_variable wake;
  bool stop GUARDED_BY(mu) = false;
  std::thread thread;

  explicit Renewer(fs::path path) {
    thread = std::thread([this, path = std::move(path)] {
      MutexLock lock(mu);
      while (!stop) {
        if (mu.wait_until(wake, std::chrono::steady_clock::now() + std::chrono::milliseconds(renew_ms.load())))
          continue;
        if (!stop) (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      }
    });
  }
  ~Renewer() {
    {
      MutexLock lock(mu);
      stop = true;
    }
    wake.notify_all();
    thread.join();
  }
};

OwnerNote::OwnerNote(fs::path path) : path_(std::move(path)), renewer_(std::make_shared<Renewer>(path_)) {}

OwnerNote::OwnerNote(OwnerNote&& o) noexcept : path_(std::exchange(o.path_, {})), renewer_(std::move(o.renewer_)) {}

Result<OwnerNote> OwnerNote::claim(const fs::path& path, bool replace) {
  const std::string me = this_process().dump();
  if (!replace) {
    // Made as any other file of the meeting, so the listing's clean-up knows its temporary.
    std::string temp;
    bool locked = false;
    int fd = make_locked(path, me, true, temp, locked);
    if (fd < 0) return os_error(errno);
    int err = name_new_file(fd, temp, path);
    ::close(fd);
    if (err == kNoSafeName) {
      fd = make_in_place(path, me, locked);
      err = fd < 0 ? errno : 0;
      if (fd >= 0) ::close(fd);
    }
    if (err != 0) return os_error(err);
    return OwnerNote(path);
  }
  bool locked = false;
  const int fd = replace_locked(path, me, locked);
  if (fd < 0) return os_error(errno);
  ::close(fd);
  return OwnerNote(path);
}

OwnerNote& OwnerNote::operator=(OwnerNote&& o) noexcept {
  if (this != &o) {
    let_go();
    path_ = std::exchange(o.path_, {});
    renewer_ = std::move(o.renewer_);
  }
  return *this;
}

OwnerNote::~OwnerNote() { let_go(); }

void OwnerNote::let_go() {
  renewer_.reset();
  if (path_.empty()) return;
  const fs::path path = std::exchange(path_, {});
  // Another session may have found this one dead (a host that stopped renewing) and claimed the
  // files since: its note stays.
  const auto note = read_owner(path);
  const nlohmann::json me = this_process();
  if (note && (*note)["pid"] == me["pid"] && (*note)["boot_id"] == me["boot_id"] && (*note)["host"] == me["host"])
    ::unlink(path.c_str());
}

OwnerNote::Owner OwnerNote::check(const fs::path& path) {
  const auto note = read_owner(path);
  if (!note) return Owner::none;
  if ((*note)["host"] != host_name()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Owner::none;
    // Its time as touch() sets it.
    const int64_t renewed = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    const std::chrono::nanoseconds fresh = std::chrono::milliseconds(fresh_ms.load());
    return renewed + fresh.count() > now_ns() ? Owner::alive : Owner::dead;
  }
  if ((*note)["boot_id"] != boot_id()) return Owner::dead;
  const auto start = process_start((*note)["pid"].get<long>());
  return start && *start == (*note)["start"].get<unsigned long long>() ? Owner::alive : Owner::dead;
}

}  // namespace corvane::app
