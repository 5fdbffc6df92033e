// A small tmpfs of a test's own, to fill and empty: a disk that refuses writes, then has room.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "corvane/testing/support.h"

namespace corvane::app::testing_disk {

// Mounted at `at` (made when missing) with tmpfs's `options` ("size=1m"), unmounted when the
// object goes. Needs root: `mounted` says whether it is.
struct SmallDisk {
  std::filesystem::path at;
  bool mounted = false;
  SmallDisk(std::filesystem::path where, const char* options) : at(std::move(where)) {
    std::filesystem::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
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
};

}  // namespace corvane::app::testing_disk
