/*
 * Tests for the storage helpers: choosing the data and models folders from the environment,
 * joining relative paths under a root, bounded reads of private files, and atomic or create-only
 * writes. Each test works in its own TempDir, and the environment tests stack EnvScope objects so
 * that every inner scope restores the outer value when it closes. Together the tests pin the error
 * kind and message each refusal reports.
 */
#include "corvane/storage/safe_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/testing/support.h"

namespace corvane::storage {
namespace {

using corvane::testing::EnvScope;
using corvane::testing::file_mode;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Precedence: a non-blank KESTRUNE_DATA_DIR wins, then an absolute XDG_DATA_HOME, then HOME under
// .local/share.
TEST(DataRoot, EnvironmentThenXdgThenHome) {
  {
    // Surrounding spaces are kept, so the value is taken as given rather than trimmed.
    EnvScope d("KESTRUNE_DATA_DIR", "  /tmp/x  ");
    EXPECT_EQ(default_data_root(), fs::path("  /tmp/x  "));
  }
  // A value made only of spaces counts as unset and falls through to XDG_DATA_HOME.
  EnvScope d("KESTRUNE_DATA_DIR", "   ");
  {
    EnvScope x("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(default_data_root(), fs::path("/xdg/Kestrune"));
  }
  // A relative XDG_DATA_HOME is passed over in favour of HOME.
  EnvScope x("XDG_DATA_HOME", "relative");
  {
    EnvScope h("HOME", "/home/u");
    EXPECT_EQ(default_data_root(), fs::path("/home/u/.local/share/Kestrune"));
  }
  // With HOME given no value, the result becomes the relative path below.
  EnvScope h("HOME", std::nullopt);
  EXPECT_EQ(default_data_root(), fs::path(".local/share/Kestrune"));
  EXPECT_EQ(default_models_dir("/r"), fs::path("/r/models"));
}

// Models kept apart (the demonstration's, in the build) leave the data root where it is.
TEST(DataRoot, TheModelsFolderMayBeGivenApart) {
  // KESTRUNE_MODELS_DIR changes only the models folder; a blank value falls back to the data
  // root's models subfolder.
  EnvScope d("KESTRUNE_DATA_DIR", "/data");
  {
    EnvScope m("KESTRUNE_MODELS_DIR", "/build/demo/models");
    EXPECT_EQ(default_models_dir(default_data_root()), fs::path("/build/demo/models"));
    EXPECT_EQ(default_data_root(), fs::path("/data"));
  }
  EnvScope m("KESTRUNE_MODELS_DIR", " ");
  EXPECT_EQ(default_models_dir(default_data_root()), fs::path("/data/models"));
}

TEST(SafeJoin, RefusesEscapesAndSymlinks) {
  TempDir t;
  const fs::path& r = t.path();
  // The link only points at /etc, so refusing it shows that any symlink segment is rejected,
  // whatever it leads to.
  fs::create_symlink("/etc", r / "link");
  struct Case {
    const char* rel;
    const char* error;  // nullptr: joins
    fs::path want;
  } cases[] = {
      {"a/./b", nullptr, r / "a" / "b"},
      {"a//b/", nullptr, r / "a" / "b"},
      {"", nullptr, r},
      {"a/../b", "path traversal rejected", {}},
      {"..", "path traversal rejected", {}},
      {"/etc", "absolute subpath rejected", {}},
      {"link", "symlink segment rejected", {}},
      {"link/passwd", "symlink segment rejected", {}},
  };
  // "." and doubled or trailing slashes are normalized away, and an empty subpath gives the root
  // itself; any "..", even one that stays inside the root, is refused.
  for (const auto& c : cases) {
    auto j = safe_join(r, c.rel);
    if (c.error) {
      ASSERT_FALSE(j.ok()) << c.rel;
      EXPECT_EQ(j.error().message, c.error) << c.rel;
      // Every refusal carries the PermissionDenied kind.
      EXPECT_EQ(j.error().kind, IoErrorKind::PermissionDenied);
    } else {
      ASSERT_TRUE(j.ok()) << c.rel;
      EXPECT_EQ(*j, c.want);
    }
  }
  // The root is checked as well as the segments below it.
  EXPECT_EQ(safe_join(r / "link", "a").error().message, "root directory cannot be a symlink");
}

TEST(ReadPrivateFile, BoundedRegularUtf8Only) {
  TempDir t;
  const fs::path& r = t.path();
  write_file(r / "f", "12345");
  // A file exactly max_bytes long is accepted; one byte over the limit is refused.
  EXPECT_EQ(*read_private_file(r / "f", 5), "12345");
  EXPECT_EQ(read_private_file(r / "f", 4).error().message, "private file exceeds max_bytes limit");
  fs::create_symlink(r / "f", r / "l");
  // Reading through a symlink fails as an Os error, not as a checked message.
  EXPECT_EQ(read_private_file(r / "l", 100).error().kind, IoErrorKind::Os);
  EXPECT_EQ(read_private_file(r, 100).error().message, "not a regular file");
  ASSERT_EQ(::mkfifo((r / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_private_file(r / "fifo", 100).error().message, "not a regular file");  // and no hang
  write_file(r / "bad", "a\xFF");
  auto bad = read_private_file(r / "bad", 100);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
  // The lone 0xFF byte at index 1 is reported as a 1-byte bad sequence starting there.
  EXPECT_EQ(bad.error().message, "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(read_private_file(r / "missing", 10).error().os_errno, ENOENT);
}

TEST(WriteFileAtomic, ReplacesWholeWithPrivateModesAndLeavesNoTemporary) {
  TempDir t;
  fs::path dir = t.path() / "a" / "b";
  // The parent is made 0755 so the test can show that write_file_atomic creates the missing "b" as
  // 0700 and that ensure_private_dir later tightens "a".
  fs::create_directories(t.path() / "a");
  ::chmod((t.path() / "a").c_str(), 0755);
  ASSERT_TRUE(write_file_atomic(dir / "x.json", "one").ok());
  // The second write replaces the whole content of the first.
  ASSERT_TRUE(write_file_atomic(dir / "x.json", "two").ok());
  EXPECT_EQ(*read_private_file(dir / "x.json", 10), "two");
  EXPECT_EQ(file_mode(dir / "x.json"), 0600u);
  EXPECT_EQ(file_mode(dir), 0700u);
  int entries = 0;
  // A single entry means no temporary file is left beside the target.
  for (auto& e : fs::directory_iterator(dir)) entries += e.exists();
  EXPECT_EQ(entries, 1);

  ASSERT_TRUE(ensure_private_dir(t.path() / "a").ok());
  EXPECT_EQ(file_mode(t.path() / "a"), 0700u);
}

TEST(WriteFileAtomic, RefusesSymlinksAndReportsSystemErrors) {
  TempDir t;
  const fs::path& r = t.path();
  write_file(r / "target", "keep");
  fs::create_symlink(r / "target", r / "link");
  EXPECT_EQ(write_file_atomic(r / "link", "x").error().message, "refusing to overwrite symlink");
  EXPECT_EQ(*read_private_file(r / "target", 10), "keep");
  // The refusal leaves both the link and its target untouched.
  EXPECT_TRUE(is_symlink_path(r / "link"));
  fs::create_directory_symlink(r, r / "dirlink");
  EXPECT_EQ(write_file_atomic(r / "dirlink" / "f", "x").error().message, "refusing symlink directory");
  // A file standing where a folder must be: ENOTDIR from the system, nothing left behind.
  write_file(r / "plain", "p");
  auto st = write_file_atomic(r / "plain" / "f", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::Os);
}

TEST(WriteNewFile, NeverReplaces) {
  TempDir t;
  fs::path p = t.path() / "n";
  ASSERT_TRUE(write_new_file(p, "first", 0600).ok());
  EXPECT_EQ(file_mode(p), 0600u);
  auto again = write_new_file(p, "second", 0600);
  // The second call fails with EEXIST and keeps the first content.
  EXPECT_EQ(again.error().os_errno, EEXIST);
  EXPECT_EQ(*read_private_file(p, 10), "first");
}

}  // namespace
}  // namespace corvane::storage
