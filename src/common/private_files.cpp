#include "corvane/common/private_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "corvane/common/random.h"

namespace corvane {

int ensure_private_dir(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return ec.value();
  if (::chmod(path.c_str(), 0700) != 0) return errno;
  return 0;
}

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
  if (temp.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  int err = ::link(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (no_second_names(err)) {
    err = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (err == EINVAL || err == ENOSYS) err = copy_to_new(fd, target);
  }
  ::unlink(temp.c_str());
  return err;
}

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return dir / ("." + path.filename().string() + "." + hex_lower(thread_random_u64(), 16) + ".tmp");
}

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
