/*
 * Provides the storage layer's file primitives: finding the data and models folders from the
 * environment or platform defaults, joining caller-given relative paths without leaving the root
 * or passing through symlinks, bounded reading of regular UTF-8 files, and atomic replacement of a
 * file. Replacement writes a sibling temporary, syncs it, closes it and renames it over the
 * target. The RAII Fd closes any descriptor it still holds, so every early return in the read and
 * write paths closes its file. Errors come back as IoError values: os_error wraps an errno with
 * its message, and fixed carries a kind and text with code 0.
 */
#include "corvane/storage/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "corvane/brand/brand.h"
#include "corvane/common/private_files.h"
#include "corvane/common/time.h"
#include "corvane/common/utf8.h"

namespace corvane::storage {
namespace {

// Errors that have no OS cause; the 0 in the code slot sets them apart from os_error results.
IoError fixed(IoErrorKind kind, const char* text) { return IoError{kind, 0, text}; }

// Owns one descriptor. release hands it back and leaves -1, so the destructor does not close it a
// second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Write, then sync, then close, in that order. Closing through release returns a close failure
// instead of losing it in the destructor. On a write or sync failure f still owns the descriptor,
// and its destructor closes it.
IoStatus write_sync_close(Fd& f, std::string_view bytes) {
  if (const int err = corvane::write_all(f.fd, bytes); err != 0) return os_error(err);
  if (full_sync(f.fd) != 0) return os_error(errno);
  if (::close(f.release()) != 0) return os_error(errno);
  return {};
}

// For example, tv_sec 2 and tv_nsec 5 give 2000000005.
int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Gathers device, inode, size, both times at nanosecond precision, and link count: fields that a
// replacement or rewrite of the file normally changes.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      nanos(st.st_mtim),
                      nanos(st.st_ctim),
                      static_cast<uint64_t>(st.st_nlink)};
}

}  // namespace

// One left behind by a writer that died is removed once it is a minute old, never sooner, so no
// live writer is disturbed; the data root's one clean-up, the meeting files' among them.
void remove_stale_temporaries(const fs::path& dir) {
  corvane::remove_dead_temporaries(dir, corvane::TemporaryFolder::data_root);
}

std::optional<FileIdentity> regular_file_identity_at(int dir_fd, const char* relative) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW stats a link itself, so a link fails S_ISREG and gives nullopt, the same
  // as a missing name or a folder.
  if (::fstatat(dir_fd, relative, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

IoError os_error(int err) {
  char buf[256];
  // The result is used as a char pointer, as with the GNU strerror_r form; the text becomes
  // "<message> (os error N)".
  const char* msg = strerror_r(err, buf, sizeof buf);
  return IoError{IoErrorKind::Os, err, fmt::format("{} (os error {})", msg, err)};
}

int full_sync(int fd) { return corvane::full_sync(fd); }

bool is_symlink_path(const fs::path& path) {
  struct stat st;
  // lstat does not follow the last component, so only a path that is itself a link answers true; a
  // missing path answers false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// A folder named by the environment: set, valid UTF-8 and not blank.
std::optional<fs::path> folder_from_environment(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!utf8::is_valid(s) || utf8::trim(s).empty()) return std::nullopt;
  return fs::path(std::string(s));
}

}  // namespace

fs::path default_data_root() {
  // The environment override is used exactly as given; the brand's folder name is appended only to
  // the platform defaults below.
  if (auto given = folder_from_environment("KESTRUNE_DATA_DIR")) return *given;
  fs::path base;
  const char* home = std::getenv("HOME");
  bool home_ok = home && utf8::is_valid(home);
#ifdef __APPLE__
  base = fs::path(home_ok ? home : ".") / "Library" / "Application Support";
#else
  // Per-user data follows the XDG convention on Linux.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored. Without a valid HOME the Linux base becomes the relative
  // ".local/share".
  if (xdg && xdg[0] == '/' && utf8::is_valid(xdg)) {
    base = fs::path(xdg);
  } else {
    base = (home_ok ? fs::path(home) : fs::path()) / ".local" / "share";
  }
#endif
  return base / brand::get_brand_config().app_support_dir;
}

fs::path default_models_dir(const fs::path& data_root) {
  return folder_from_environment("KESTRUNE_MODELS_DIR").value_or(data_root / "models");
}

namespace {

// The parts of `relative` between slashes, without the empty and "." ones.
std::vector<std::string_view> subpath_parts(std::string_view relative) {
  // For example, "a//./b/" gives {"a","b"}. The loop runs while pos <= size so the part after the
  // last slash is read, and "" gives no parts.
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view part = relative.substr(pos, slash - pos);
    pos = slash + 1;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::optional<IoError> subpath_escape(std::string_view relative) {
  // Any ".." part rejects, even one like "a/../a" that would stay inside the root.
  if (relative.starts_with('/')) return fixed(IoErrorKind::PermissionDenied, "absolute subpath rejected");
  for (std::string_view part : subpath_parts(relative))
    if (part == "..") return fixed(IoErrorKind::PermissionDenied, "path traversal rejected");
  return std::nullopt;
}

IoResult<fs::path> safe_join(const fs::path& root, std::string_view relative) {
  if (is_symlink_path(root)) return fixed(IoErrorKind::PermissionDenied, "root directory cannot be a symlink");
  if (auto escape = subpath_escape(relative)) return *escape;
  fs::path out = root;
  // Each prefix is checked after it is appended, so a link at any depth, the last part included,
  // rejects the join; parts that do not exist yet are not links and pass.
  for (std::string_view part : subpath_parts(relative)) {
    out /= std::string(part);
    if (is_symlink_path(out)) return fixed(IoErrorKind::PermissionDenied, "symlink segment rejected");
  }
  return out;
}

IoResult<std::string> read_private_file(const fs::path& path, std::size_t max_bytes, FileIdentity* read_identity) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return os_error(errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fixed(IoErrorKind::InvalidInput, "not a regular file");
  if (read_identity) *read_identity = identity_of(st);
  std::string data;
  // The extra byte is what tells an over-long file apart: max_bytes 10 and a 20-byte file fill 11
  // bytes, the loop stops, and the size check fails. A 4-byte file gets a 5-byte buffer and stops
  // when read returns 0.
  std::size_t want = max_bytes + 1;
  data.resize(std::min<std::size_t>(want, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      if (data.size() >= want) break;
      // A file that grew after fstat keeps being read, growing the buffer by doubling plus 4096
      // but never past want.
      data.resize(std::min(want, data.size() * 2 + 4096));
    }
    ssize_t n = ::read(f.fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  if (have > max_bytes) return fixed(IoErrorKind::InvalidData, "private file exceeds max_bytes limit");
  if (auto bad = utf8::validation_error(data)) return IoError{IoErrorKind::InvalidData, 0, *bad};
  return data;
}

IoStatus ensure_private_dir(const fs::path& path) {
  const int err = corvane::ensure_private_dir(path);
  // The ELOOP case is reported as a refusal with its own text rather than as an OS error.
  if (err == ELOOP) return fixed(IoErrorKind::PermissionDenied, "refusing symlink directory");
  if (err != 0) return os_error(err);
  return {};
}

IoStatus write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto st = ensure_private_dir(parent); !st) return st;
  }
  if (is_symlink_path(path)) return fixed(IoErrorKind::PermissionDenied, "refusing to overwrite symlink");
  std::string name = path.filename().string();
  // This fallback only names the temporary; the rename still targets path.
  if (name.empty() || !utf8::is_valid(name)) name = "file";
  const fs::path tmp = corvane::temp_sibling(parent / name);
  // O_EXCL with mode 0600 creates a fresh private temporary and never reuses an existing name.
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return os_error(errno);
  IoStatus st = write_sync_close(f, bytes);
  // The rename replaces the target in one step. On any failure the temporary is unlinked and the
  // old file stays in place.
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = os_error(errno);
  if (!st) ::unlink(tmp.c_str());  // removal errors ignored: the first error is the one that matters
  // Runs after every write, failed ones included; an empty parent means the current folder.
  remove_stale_temporaries(parent.empty() ? fs::path(".") : parent);
  return st;
}

IoStatus write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (const int err = corvane::create_whole_file(path, bytes, mode); err != 0) return os_error(err);
  return {};
}

// A hand-edited file that no longer parses is kept, so one typo never costs the user the
// whole record.
IoStatus set_aside_unreadable(const fs::path& path, fs::path* moved_to) {
  struct stat st {};
  // A missing file counts as success, and moved_to is left untouched.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? IoStatus{} : IoStatus{os_error(errno)};
  if (!S_ISREG(st.st_mode)) return {};  // a link or folder is left where it is; the write refuses it
  std::string stamp = format_rfc3339_z(utc_now());
  // Colons in the time stamp become dashes in the new name.
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  fs::path base = path;
  base += ".bad-" + stamp;
  fs::path target = base;
  // When the stamped name is taken, -1, -2 and so on are tried until lstat finds no entry.
  for (int n = 1; ::lstat(target.c_str(), &st) == 0; ++n) {
    target = base;
    target += "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return os_error(errno);
  if (moved_to != nullptr) *moved_to = std::move(target);
  return {};
}

}  // namespace corvane::storage
