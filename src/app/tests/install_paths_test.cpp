/*
 * Checks how install paths are found from an executable's location. A lone bin folder yields
 * neither the private folder nor the helper. Once lib/corvane exists beside bin, it is returned.
 * The helper file beside the executable counts only after its owner-execute bit is set.
 */
#include <gtest/gtest.h>

#include "corvane/app/install_paths.h"
#include "corvane/testing/support.h"

namespace corvane::app {
namespace {
namespace fs = std::filesystem;

TEST(InstallPaths, ThePrivateFolderAndTheHelperAreOnlyFoundWhenPresent) {
  testing::TempDir root("corvane-paths");
  // The executable itself is never created; only its location matters.
  const fs::path exe = root.path() / "bin" / "CorvaneApp";
  EXPECT_EQ(private_frameworks_dir(exe), std::nullopt) << "a build tree has no private folder";
  EXPECT_EQ(tap_helper_path(exe), std::nullopt);

  fs::create_directories(root.path() / "lib" / "corvane");
  testing::write_file(root.path() / "bin" / "corvane-audio-tap", "#!/bin/sh\n");
  EXPECT_EQ(private_frameworks_dir(exe), root.path() / "lib" / "corvane");
  EXPECT_EQ(tap_helper_path(exe), std::nullopt) << "a helper that is not executable is not used";
  // Adding the owner-execute bit alone is enough for the helper to be found.
  fs::permissions(root.path() / "bin" / "corvane-audio-tap", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(tap_helper_path(exe), root.path() / "bin" / "corvane-audio-tap");
  // This asks about the running test binary, not `exe`.
  EXPECT_TRUE(self_executable().has_value());
}

}  // namespace
}  // namespace corvane::app
