#include "corvane/common/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

}  // namespace corvane
