// Parsed record files kept between calls, for a store that hands in how its files are named,
// read and parsed; the cache knows no record type. A watch on each record folder names what
// changed, so an unchanged folder costs no listing; where no watch can be had, or its events
// were lost, every call lists the folder and checks each file's identity. Either way any change
// made by anyone before a call through a name in the record folders is seen by it: an event for
// one name of a file also sends the cache to the other names it has there.
// Watches are a per-user resource shared with every other program, so files get none of
// their own unless they already have a second name when read (and then only up to a cap). An
// edit through a name outside the record folders that has no watch raises no event here: an
// identity sweep of every file catches it. A sweep begins at most every 10 s and is spread over
// the answers, each checking a small share, so second names cost no answer more than that.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/mutex.h"
#include "corvane/common/time.h"
#include "corvane/storage/safe_file.h"

namespace corvane::storage::detail {

// A file changed within this long of its reading may change again without its times moving
// (file times tick coarsely), so it is read again next time rather than trusted.
constexpr int64_t kRacyWindowNs = 1'000'000'000;
// Folders remembered at once; the least recently listed one is forgotten first.
constexpr std::size_t kMaxFolders = 8;
// Watches on single files a cache may hold: edits through a second name elsewhere of a file
// beyond it wait for the sweep.
constexpr std::size_t kMaxFileWatches = 256;
// How often a sweep may begin: an edit through an unwatched name elsewhere is answered at most
// this long, and the answers its sweep takes, after it was made.
constexpr int64_t kSweepIntervalNs = 10'000'000'000;
// The files an answer checks of a sweep under way: a few hundred microseconds, a small part of
// what searching the records costs. 100,000 records are swept in some 400 answers.
constexpr std::size_t kSweepShare = 256;

// What a watch reports: names coming, going and changing, and the watched folder itself going.
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// A name came or went: the folder may list in another order now.
constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// What a watch on one record file reports: its bytes or its attributes changing, the number
// of its names among them, through whichever name.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// The watch no longer follows what the path names.
constexpr uint32_t kGoneEvents = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// The wall clock in nanoseconds, as file times are kept.
int64_t realtime_ns();
// A clock that never steps, for the sweep's interval.
int64_t monotonic_ns();
// Changes made on another machine or behind a user-space file system raise no event here,
// so folders on those are listed whole on every call.
bool events_see_every_change(int dir_fd);

// One inotify instance and who listens to each of its watches: a folder, or one entry's own
// folder inside it. Two spellings of one folder share the kernel's watch.
class Watcher {
 public:
  struct Owner {
    std::string folder;
    std::string entry;  // empty: the folder itself
    friend bool operator==(const Owner&, const Owner&) = default;
  };

  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  // A watch on the folder `path` names (not followed when a link) for `owner`; -1 when none
  // can be set: no inotify instance, the watch limit, or not a folder.
  int add(const std::string& path, bool follow_link, Owner owner);
  // A watch on the file `path` names (never followed) for `owner`; -1 when none can be set.
  int add_file(const std::string& path, Owner owner);
  // The owner stops listening; the kernel's watch goes with its last owner.
  void remove(int wd, const Owner& owner);

  // Hands every queued event to its owners, `on_event(owner, wd, mask, name)`; true when the queue
  // overflowed, so events were lost. Never waits.
  template <class OnEvent>
  bool drain(OnEvent&& on_event) {
    if (fd_ < 0) return false;
    bool overflowed = false;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: nothing more queued
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          overflowed = true;
          continue;
        }
        auto it = owners_.find(ev->wd);
        if (it == owners_.end()) continue;  // a watch already removed
        std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
        for (const Owner& o : it->second) on_event(o, ev->wd, ev->mask, name);
        if (ev->mask & IN_IGNORED) owners_.erase(it);
      }
    }
    return overflowed;
  }

 private:
  int fd_ = -1;
  std::unordered_map<int, std::vector<Owner>> owners_;
};

// Owns the descriptor of an opened folder.
struct FolderFd {
  int fd = -1;
  explicit FolderFd(int f) : fd(f) {}
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd();
};

// Finds entries by a name's view without making a string of it.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The cache's work, of no record type: every value is kept as an untyped shared pointer.
class RecordFolders {
 public:
  using Value = std::shared_ptr<const void>;
  using Parse = std::function<Value(std::string_view text)>;
  // The snapshot handed out for the values of a listing, in the folder's order.
  using Snapshot = std::function<std::shared_ptr<const void>(std::vector<Value> values)>;

  RecordFolders(bool (*wanted)(std::string_view name), std::string_view suffix, std::size_t max_bytes, Parse parse,
                Snapshot snapshot);
  ~RecordFolders();
  RecordFolders(const RecordFolders&) = delete;
  RecordFolders& operator=(const RecordFolders&) = delete;

  std::shared_ptr<const void> list(const fs::path& dir) EXCLUDES(mutex_);
  void set_sweep_clock(std::function<int64_t()> now_ns) EXCLUDES(mutex_);

 private:
  struct State;
  Mutex mutex_;
  std::unique_ptr<State> state_ GUARDED_BY(mutex_);
};

template <class T>
class ParsedFileCache {
 public:
  using Ptr = std::shared_ptr<const T>;
  using Snapshot = std::shared_ptr<const std::vector<Ptr>>;
  // The parsed value of a file's text; null leaves the file out.
  using Parse = std::function<Ptr(std::string_view text)>;

  // Lists the entries of a folder whose name `wanted` admits and whose `name + suffix` is a
  // readable, parsable regular file; a suffix "/file" reads one file in each entry's folder.
  ParsedFileCache(bool (*wanted)(std::string_view name), std::string_view suffix, std::size_t max_bytes, Parse parse,
                  UtcTime (*when)(const T&))
      : folders_(
            wanted, suffix, max_bytes, [parse = std::move(parse)](std::string_view text) { return parse(text); },
            [when](std::vector<RecordFolders::Value> values) -> std::shared_ptr<const void> {
              std::vector<Ptr> sorted;
              sorted.reserve(values.size());
              for (auto& v : values) sorted.push_back(std::static_pointer_cast<const T>(std::move(v)));
              std::stable_sort(sorted.begin(), sorted.end(),
                               [&](const Ptr& x, const Ptr& y) { return when(*x) > when(*y); });
              return std::make_shared<const std::vector<Ptr>>(std::move(sorted));
            }) {}

  // The values of `dir`, newest first by `when` (stable over the listing order), as a fresh
  // read of every file would give them. A folder under watch is listed again only where its
  // events say something changed; without a watch every file's identity is checked.
  // An unchanged folder answers the very list it answered last time.
  Snapshot list(const fs::path& dir) { return std::static_pointer_cast<const std::vector<Ptr>>(folders_.list(dir)); }

  // Tests move the sweeps' clock rather than sleep through the interval.
  void set_sweep_clock(std::function<int64_t()> now_ns) { folders_.set_sweep_clock(std::move(now_ns)); }

 private:
  RecordFolders folders_;
};

}  // namespace corvane::storage::detail
