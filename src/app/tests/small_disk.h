// A small tmpfs of a test's own, to fill and empty: a disk that refuses writes, then has room.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "corvane/testing/support.h"

namespace corvane::app::testing_disk {

// Mounted at `at` (made when missing) with tmpfs's `options` ("size=1m"), unmounted when the
// object goes, or by a process of its own when the test is killed first: that one waits for the
// end of a pipe only the test holds. Needs root: `mounted` says whether it is.
struct SmallDisk {
  std::filesystem::path at;
  bool mounted = false;
  SmallDisk(std::filesystem::path where, const char* options) : at(std::move(where)) {
    std::filesystem::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
    int fds[2];
    if (!mounted || ::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const std::string path = at.string();
    const char* argv[] = {"sh", "-c", "cat >/dev/null; exec umount -l \"$0\"", path.c_str(), nullptr};
    if (posix_spawnp(&unmounter_, "sh", &actions, nullptr, const_cast<char* const*>(argv), environ) == 0)
      release_ = fds[1];
    else
      ::close(fds[1]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
  }
  ~SmallDisk() {
    if (!mounted) return;
    int status = -1;
    if (release_ >= 0) {
      ::close(release_);
      ::waitpid(unmounter_, &status, 0);
    } else {
      status = ::umount2(at.c_str(), MNT_DETACH) == 0 ? 0 : -1;
    }
    if (status != 0) corvane::testing::report_cleanup_failure("cannot unmount the small disk at " + at.string());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Fills it up to `left` free bytes with the file "filler".
  void fill_leaving(std::size_t left) const {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(at.c_str(), &st), 0);
    const std::size_t free_bytes = st.f_bavail * st.f_frsize;
    ASSERT_GT(free_bytes, left);
    corvane::testing::write_file(at / "filler", std::string(free_bytes - left, 'x'));
  }
  // Gives the room back.
  void empty() const { std::filesystem::remove(at / "filler"); }

 private:
  pid_t unmounter_ = -1;
  int release_ = -1;  // closed, by the destructor or the kernel, the mount goes
};

}  // namespace corvane::app::testing_disk
