// The data root and the file helpers through which every store reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/result.h"

namespace corvane::storage {

namespace fs = std::filesystem;

enum class IoErrorKind { PermissionDenied, InvalidInput, InvalidData, Os };

// A helper's failure: one of the fixed texts, or the operating system's error.
struct IoError {
  IoErrorKind kind = IoErrorKind::Os;
  int os_errno = 0;
  std::string message;
  Error to_error() const { return Error{message}; }
};

template <class T>
using IoResult = Result<T, IoError>;
using IoStatus = Result<void, IoError>;

IoError os_error(int err);

// KESTRUNE_DATA_DIR when set, else the per-user data folder joined with the product's folder name.
fs::path default_data_root();
// KESTRUNE_MODELS_DIR when set (models kept apart from the user's data, as the demonstration's
// are), else `models` in the data root.
fs::path default_models_dir(const fs::path& data_root);

// Why `relative` would lead out of any folder it is joined under (an absolute path, a ".." part),
// or nothing; the part of safe_join's rule that needs no file system.
std::optional<IoError> subpath_escape(std::string_view relative);
// Joins a relative path under `root`, refusing absolute paths, "..", and symlinked segments.
IoResult<fs::path> safe_join(const fs::path& root, std::string_view relative);
// What tells one version of a file from another without reading it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t links = 0;  // names the file has
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of a regular file at `relative` to an open folder, not following a symlink
// at the end; none for anything else.
std::optional<FileIdentity> regular_file_identity_at(int dir_fd, const char* relative);

// Reads a regular file without following a symlink; at most `max_bytes`, valid UTF-8.
// `read_identity`, when given, receives the identity of the file actually opened.
IoResult<std::string> read_private_file(const fs::path& path, std::size_t max_bytes,
                                        FileIdentity* read_identity = nullptr);
// Creates the folder (and parents) and sets it to 0700; refuses a symlink.
IoStatus ensure_private_dir(const fs::path& path);
// Replaces the file whole through a synced hidden temporary sibling (mode 0600); hidden
// siblings of that pattern in the folder older than a minute, left by a writer that died, go.
IoStatus write_file_atomic(const fs::path& path, std::string_view bytes);
// Creates a new file exclusively with `mode`, whole or not at all (written unnamed, or under a
// hidden temporary name, then linked in place); never replaces an existing one.
IoStatus write_new_file(const fs::path& path, std::string_view bytes, unsigned mode);
// Removes from `dir` what writers that died left: hidden ".<name>.<16 hex>.tmp" files and
// folders older than a minute (younger ones may be a live writer's).
void remove_stale_temporaries(const fs::path& dir);

// Moves a file that exists but could not be read or parsed to "<name>.bad-<UTC time>" (with
// "-N" when that is taken) before a save replaces it; a missing path, a link or a folder stays.
// `moved_to`, when given, receives the new name of a file that was moved.
IoStatus set_aside_unreadable(const fs::path& path, fs::path* moved_to = nullptr);

// lstat says symbolic link; a missing path is none.
bool is_symlink_path(const fs::path& path);
// Flushes a file to stable storage, retried while interrupted.
int full_sync(int fd);

}  // namespace corvane::storage
