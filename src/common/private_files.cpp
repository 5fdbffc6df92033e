/*
 * Creates folders private to the user and writes files whole: the content goes into an unnamed
 * O_TMPFILE or a hidden, randomly named sibling, is synced, and only then gets its final name
 * through a link that fails if the name is taken, falling back to an exclusive rename and lastly
 * to an exclusive copy. Named siblings follow one pattern, which remove_dead_temporaries
 * recognises so it can delete those a writer left behind, but only when no writer holds their lock
 * and they are old enough. Functions return 0 or an errno value.
 */
#include "corvane/common/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "corvane/common/gcc_string_alarm.h"
#include "corvane/common/random.h"

namespace corvane {

// A symbolic link at path is refused with ELOOP rather than followed, and only the last folder is
// set to 0700, not parents that create_directories made.
int ensure_private_dir(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return ec.value();
  if (::chmod(path.c_str(), 0700) != 0) return errno;
  return 0;
}

// On Apple systems F_FULLFSYNC is used because fsync there may leave data in the drive's cache.
// Returns 0, or -1 with errno set, retrying on EINTR.
int full_sync(int fd) {
  int r;
#ifdef __APPLE__
  do r = ::fcntl(fd, F_FULLFSYNC);
  while (r != 0 && errno == EINTR);
#else
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
#endif
  return r;
}

int sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = full_sync(fd);
  // errno is kept across close so the caller sees the sync's error.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return r;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

// The last resort where a folder has neither second names nor an exclusive rename: the content
// goes into a file created exclusively, which a crash may leave partly written.
int copy_to_new(int fd, const std::filesystem::path& target) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) return errno;
  std::string buf(64 * 1024, '\0');
  int err = 0;
  for (off_t at = 0; err == 0;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    err = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  if (err == 0 && full_sync(out) != 0) err = errno;
  ::close(out);
  if (err != 0) ::unlink(target.c_str());
  return err;
}

bool no_second_names(int err) { return err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS; }

}  // namespace

int link_new_file(int fd, const std::string& temp, const std::filesystem::path& target) {
  // An empty temp means fd is an O_TMPFILE with no name; it gets one through its /proc link, which
  // linkat follows, failing with EEXIST if target exists.
  if (temp.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  int err = ::link(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
  // Where hard links are refused, an exclusive rename moves the temporary into place; where that
  // flag is refused, the content is copied instead.
  if (no_second_names(err)) {
    err = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (err == EINVAL || err == ENOSYS) err = copy_to_new(fd, target);
  }
  ::unlink(temp.c_str());
  return err;
}

CORVANE_GCC12_STRING_ALARM_OFF
std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return dir / ("." + path.filename().string() + "." + hex_lower(thread_random_u64(), 16) + ".tmp");
}
CORVANE_GCC12_STRING_ALARM_ON

bool is_temporary_name(std::string_view n) {
  // Matches temp_sibling's names: a dot, at least one character, a dot, 16 lowercase hex digits
  // and .tmp, so the shortest match is 23 characters.
  constexpr std::size_t kSuffix = 1 + 16 + 4;  // ".<hex>.tmp"
  if (n.size() < 2 + kSuffix || n[0] != '.' || !n.ends_with(".tmp")) return false;
  const std::string_view tail = n.substr(n.size() - kSuffix);
  return tail[0] == '.' && std::all_of(tail.begin() + 1, tail.begin() + 17,
                                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// Only considered in the meetings folder: .new- followed by exactly six ASCII letters or digits.
bool is_old_meeting_temporary(std::string_view n) {
  constexpr std::string_view kOld = ".new-";
  return n.size() == kOld.size() + 6 && n.starts_with(kOld) &&
         std::all_of(n.begin() + kOld.size(), n.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

int64_t mtime_ns(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec; }

// A filesystem's answer that it keeps no locks at all, as opposed to another holder's.
bool locks_refused(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == EBADF;
}

}  // namespace

// flock can be swapped out and defaults to the system's. Only the name patterns above qualify;
// folders are removed once older than margins.locked, except in the users folder.
void remove_dead_temporaries(const std::filesystem::path& dir, TemporaryFolder whose, TemporaryMargins margins,
                             int (*flock)(int, int)) {
  if (!flock) flock = ::flock;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  // True when mtime plus margin is at or before now: with a one-hour margin, a file last written
  // at 10:00 qualifies from 11:00 on.
  const auto older = [&](const struct stat& st, std::chrono::seconds margin) {
    return mtime_ns(st) + std::chrono::nanoseconds(margin).count() <= now_ns;
  };
  const int at = ::dirfd(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    if (!is_temporary_name(e->d_name) && !(whose == TemporaryFolder::meetings && is_old_meeting_temporary(e->d_name)))
      continue;
    struct stat named {};
    if (::fstatat(at, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(named.st_mode)) {
      if (whose == TemporaryFolder::users) continue;  // no writer of ours makes folders there
      std::error_code ec;
      if (older(named, margins.locked)) std::filesystem::remove_all(dir / e->d_name, ec);
      continue;
    }
    if (!S_ISREG(named.st_mode)) continue;
    // Opened for writing where it can be: NFS locks only such descriptors.
    int fd = ::openat(at, e->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
      fd = ::openat(at, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    int err = 0;
    // Non-blocking and retried only on EINTR; EWOULDBLOCK from a live writer leaves the file in
    // place.
    while ((err = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno) == EINTR) {
    }
    struct stat held {};
    // A live writer holds its lock; the name may also have gone, or been made again, meanwhile.
    const bool dead = (err == 0 || locks_refused(err)) && ::fstat(fd, &held) == 0 &&
                      ::fstatat(at, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
                      held.st_ino == named.st_ino && older(held, err == 0 ? margins.locked : margins.unlocked);
    // With our lock held margins.locked applies; where the filesystem keeps no locks,
    // margins.unlocked decides alone. The unlink comes before close, while our lock still holds.
    if (dead) ::unlinkat(at, e->d_name, 0);
    ::close(fd);
  }
}

// An existing file is not replaced: each way of naming the result fails when path is taken.
// Without O_TMPFILE a hidden sibling is created exclusively instead and is unlinked if writing or
// syncing fails; mode is subject to the umask.
int create_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    temp = temp_sibling(path).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errno;
  }
  int err = write_all(fd, bytes);
  if (err == 0 && full_sync(fd) != 0) err = errno;
  if (err == 0) {
    err = link_new_file(fd, temp, path);
  } else if (!temp.empty()) {
    ::unlink(temp.c_str());
  }
  ::close(fd);
  return err;
}

}  // namespace corvane
