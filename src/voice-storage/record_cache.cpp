#include "record_cache.h"

#include <sys/statfs.h>
#include <time.h>

namespace corvane::storage::detail {

int64_t realtime_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

bool events_see_every_change(int dir_fd) {
  struct statfs s {};
  if (::fstatfs(dir_fd, &s) != 0) return false;
  switch (static_cast<uint32_t>(s.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x7461636F:  // OCFS2
    case 0x01161970:  // GFS2
      return false;
    default: return true;
  }
}

Watcher::~Watcher() {
  if (fd_ >= 0) ::close(fd_);
}

int Watcher::add(const std::string& path, bool follow_link, Owner owner) {
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);  // tried again on each call until it works
  if (fd_ < 0) return -1;
  const int wd =
      ::inotify_add_watch(fd_, path.c_str(), kWatchedEvents | IN_ONLYDIR | (follow_link ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) return -1;
  auto& owners = owners_[wd];
  if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(std::move(owner));
  return wd;
}

int Watcher::add_file(const std::string& path, Owner owner) {
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return -1;
  const int wd = ::inotify_add_watch(fd_, path.c_str(), kFileEvents | IN_DONT_FOLLOW);
  if (wd < 0) return -1;
  auto& owners = owners_[wd];
  if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(std::move(owner));
  return wd;
}

void Watcher::remove(int wd, const Owner& owner) {
  auto it = owners_.find(wd);
  if (it == owners_.end()) return;
  std::erase(it->second, owner);
  if (!it->second.empty()) return;
  owners_.erase(it);
  (void)::inotify_rm_watch(fd_, wd);  // already gone with its folder is fine
}

FolderFd::~FolderFd() {
  if (fd >= 0) ::close(fd);
}

}  // namespace corvane::storage::detail
