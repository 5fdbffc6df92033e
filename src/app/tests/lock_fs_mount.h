// A real mount whose locks answer as NFS or as a filesystem that refuses them, that may have no
// second names nor rename flags, may keep attributes in the kernel's cache for long, and may stop
// answering while a gate file exists: the passthrough FUSE filesystem lock_fs
// (tests/fixtures/lock_fs.c, which removes as hard_remove mounts do) over a folder of its own.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "corvane/app/meeting/file_locks.h"

namespace corvane::app::testing_locks {

// The lock calls in use while the object lives.
class UsingCalls {
 public:
  explicit UsingCalls(const LockCalls& calls) : before_(use_lock_calls(calls)) {}
  ~UsingCalls() { use_lock_calls(before_); }
  UsingCalls(const UsingCalls&) = delete;
  UsingCalls& operator=(const UsingCalls&) = delete;

 private:
  const LockCalls& before_;
};

// NFS and most FUSE mounts have no unnamed files.
inline int no_unnamed(const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

class LockFsMount {
 public:
  // `kind`: lock_fs's options, e.g. "nfs" (an exclusive lock on a read-only descriptor fails with
  // EBADF), "refuse" (every lock fails with ENOLCK), "local,nolink" (no link(), no rename flags),
  // "nfs,cache=20" (names and attributes cached for 20 s).
  // With ",gate" every call waits while hold() holds it. Mounted at `at` (by default `dir`/mount)
  // over `dir`/backing.
  LockFsMount(const std::filesystem::path& dir, const char* kind, std::optional<std::filesystem::path> at = {})
      : backing_(dir / "backing"), at_(at.value_or(dir / "mount")), gate_(dir / "gate") {
#ifdef LOCK_FS
    std::filesystem::create_directories(backing_);
    std::filesystem::create_directories(at_);
    std::string program = LOCK_FS, from = backing_.string(), to = at_.string(), how = kind;
    if (const auto at = how.find(",gate"); at != std::string::npos) how.insert(at + 5, "=" + gate_.string());
    char* argv[] = {program.data(), from.data(), to.data(), how.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      why_ = "cannot start lock_fs";
      return;
    }
    // A hang timeout: the mount appears within milliseconds where FUSE works.
    for (int i = 0; i < 1000 && !mounted_; ++i) {
      struct statfs st {};
      mounted_ = ::statfs(at_.c_str(), &st) == 0 && static_cast<uint32_t>(st.f_type) == 0x65735546;
      int status = 0;
      if (!mounted_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (!mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!mounted_) why_ = "lock_fs could not mount (no /dev/fuse, or no right to mount)";
#else
    (void)kind;
    why_ = "built without libfuse3";
#endif
  }
  ~LockFsMount() {
    release();
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  LockFsMount(const LockFsMount&) = delete;
  LockFsMount& operator=(const LockFsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why there is no mount.
  const std::string& why() const { return why_; }
  const std::filesystem::path& at() const { return at_; }
  // From now on every call on the mount waits, until release().
  void hold() const { std::fclose(std::fopen(gate_.c_str(), "w")); }
  void release() const { ::unlink(gate_.c_str()); }

 private:
  std::filesystem::path backing_, at_, gate_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace corvane::app::testing_locks
