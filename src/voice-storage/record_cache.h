// Parsed record files kept between calls, for a store that hands in how its files are named,
// read and parsed; the cache knows no record type. A watch on each record folder names what
// changed, so an unchanged folder costs no listing; where no watch can be had, or its events
// were lost, every call lists the folder and checks each file's identity. Either way any change
// made by anyone before a call through a name in the record folders is seen by it.
// Watches are a per-user resource shared with every other program, so files get none of
// their own unless they already have a second name when read (and then only up to a cap). A
// name made for a file later, elsewhere, raises no event here: an identity sweep of every file
// at most every 10 s catches edits through it.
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
// Watches on single files a cache may hold: files beyond it with a second name are checked
// by identity on every call instead.
constexpr std::size_t kMaxFileWatches = 256;
// How stale an edit through a name made after the file was read may be answered.
constexpr int64_t kSweepIntervalNs = 10'000'000'000;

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
      : wanted_(wanted), suffix_(suffix), nested_(suffix.starts_with('/')), max_bytes_(max_bytes),
        parse_(std::move(parse)), when_(when) {}

  // The values of `dir`, newest first by `when` (stable over the listing order), as a fresh
  // read of every file would give them. A folder under watch is listed again only where its
  // events say something changed; without a watch every file's identity is checked.
  // An unchanged folder answers the very list it answered last time.
  Snapshot list(const fs::path& dir) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return list_locked(dir, false);
  }

  // Tests move the sweeps' clock rather than sleep through the interval.
  void set_sweep_clock(std::function<int64_t()> now_ns) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    sweep_clock_ = std::move(now_ns);
  }

 private:
  Snapshot list_locked(const fs::path& dir, bool must_sweep) REQUIRES(mutex_) {
    // Any change finished before this call has queued its event by now. The analysis cannot see
    // that drain calls this only here, with the lock held.
    auto note_event = [this](const Watcher::Owner& o, int wd, uint32_t mask, std::string_view name)
                          NO_THREAD_SAFETY_ANALYSIS { note(o, wd, mask, name); };
    if (watcher_.drain(note_event)) {
      for (auto& [key, folder] : folders_) folder.lost = true;
    }
    const std::string key = dir.string();
    Folder& folder = folder_for(key);
    const uint64_t pass = ++folder.passes;
    FolderFd opened{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const int fd = opened.fd;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      forget(key, folder);
      return folder.sorted;
    }
    // The path may name another folder now (a parent renamed, a link moved): its watch says nothing then.
    if (folder.wd >= 0 && (uint64_t(st.st_dev) != folder.device || uint64_t(st.st_ino) != folder.inode))
      folder.lost = true;
    const bool full = folder.lost || folder.wd < 0;
    // A full listing checks every identity, which is a sweep too.
    const int64_t now = sweep_clock_();
    const bool sweep = full || must_sweep || now - folder.swept_at >= kSweepIntervalNs;
    if (sweep) folder.swept_at = now;
    if (full) {
      unwatch(key, folder);
      // The watch is set before anything is read: whatever changes from here on has an event.
      if (events_see_every_change(fd)) folder.wd = watcher_.add(fmt::format("/proc/self/fd/{}", fd), true, {key, ""});
      folder.device = st.st_dev;
      folder.inode = st.st_ino;
    }

    // The values found, as places that hold them: copying shared pointers costs a shared
    // write per record, which the common answer (nothing changed) does without.
    std::vector<const Ptr*> out;
    Context c{key, dir, fd, full, sweep, folder};
    if (full || folder.names_changed) {
      std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
      if (!d) {
        forget(key, folder);
        return folder.sorted;
      }
      opened.fd = -1;            // the listing owns it now
      std::vector<Slot*> order;  // this listing's entries, in the order the folder gave them
      // A read error ends the listing; what was delivered so far stands.
      while (const dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || !wanted_(name)) continue;
        // An unchanged folder lists in the same order as last time: try that place before the map.
        Slot* slot = nullptr;
        if (order.size() < folder.order.size() && folder.order[order.size()]->first == name) {
          slot = folder.order[order.size()];
        } else if (auto it = folder.entries.find(name); it != folder.entries.end()) {
          slot = &*it;
        } else {
          slot = &*folder.entries.try_emplace(std::string(name)).first;
        }
        update(c, *slot);
        slot->second.pass = pass;
        order.push_back(slot);
        if (slot->second.value) out.push_back(&slot->second.value);
      }
      // Only now: the places in `out` are entries of the map.
      for (auto it = folder.entries.begin(); it != folder.entries.end();) {
        if (it->second.pass == pass) {
          ++it;
          continue;
        }
        remove_entry_watch(key, *it);
        it = folder.entries.erase(it);
      }
      folder.order = std::move(order);
      folder.unsure.clear();
      for (Slot* slot : folder.order)
        if (unsure(folder, slot->second)) folder.unsure.push_back(slot);
    } else {
      // Only entries with events, and those events do not cover, can have changed; a sweep
      // checks the rest for edits through names made elsewhere after their reading.
      bool changed = false;
      std::vector<Slot*> still_unsure;
      auto check = [&](Slot* slot) REQUIRES(mutex_) {
        if (slot->second.pass == pass) return;  // both named and unsure: once is enough
        slot->second.pass = pass;
        const T* before = slot->second.value.get();
        update(c, *slot);
        changed = changed || slot->second.value.get() != before;
        if (unsure(folder, slot->second)) still_unsure.push_back(slot);
      };
      for (const std::string& name : folder.dirty)
        if (auto it = folder.entries.find(name); it != folder.entries.end()) check(&*it);
      for (Slot* slot : folder.unsure) check(slot);
      if (sweep)
        for (Slot* slot : folder.order) check(slot);
      folder.unsure = std::move(still_unsure);
      folder.dirty.clear();
      if (!changed) return c.shared_read && !sweep ? list_locked(dir, true) : folder.sorted;
      for (Slot* slot : folder.order)
        if (slot->second.value) out.push_back(&slot->second.value);
    }
    folder.dirty.clear();
    folder.names_changed = false;
    folder.lost = folder.wd < 0;  // without a watch, every call checks every file

    // The same values in the same order sort as last time; the previous list keeps every value
    // it holds alive, so a new value never shares an address with one of them.
    bool same = out.size() == folder.sorted_from.size();
    for (std::size_t i = 0; same && i < out.size(); ++i) same = out[i]->get() == folder.sorted_from[i];
    if (!same) {
      std::vector<Ptr> sorted;
      sorted.reserve(out.size());
      folder.sorted_from.clear();
      for (const Ptr* v : out) {
        sorted.push_back(*v);
        folder.sorted_from.push_back(v->get());
      }
      std::stable_sort(sorted.begin(), sorted.end(), [&](const Ptr& x, const Ptr& y) { return when_(*x) > when_(*y); });
      folder.sorted = std::make_shared<const std::vector<Ptr>>(std::move(sorted));
    }
    return c.shared_read && !sweep ? list_locked(dir, true) : folder.sorted;
  }

  struct Entry {
    FileIdentity identity;  // of the file read
    Ptr value;              // null: left out
    int64_t read_at = 0;    // when its reading began
    uint64_t pass = 0;      // the last listing that saw the entry
    int wd = -1;            // nested: the watch on the entry's own folder
    int file_wd = -1;       // on a file read with a second name: edits through that name tell only it
    bool present = false;   // a regular file was there to read
    bool failed = false;    // its reading failed in a way that may pass: tried again next call
  };
  using Map = std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>;
  using Slot = typename Map::value_type;  // stays put while the map grows
  struct Folder {
    Map entries;
    std::vector<Slot*> order;
    std::vector<const T*> sorted_from;  // the listing `sorted` was made from
    Snapshot sorted = std::make_shared<const std::vector<Ptr>>();
    uint64_t last_listed = 0;
    uint64_t passes = 0;
    int wd = -1;                     // the folder's watch
    uint64_t device = 0, inode = 0;  // the folder the watch was set on
    bool lost = true;                // events may have been missed: every file is checked
    int64_t swept_at = 0;            // when every file's identity was last checked, on the sweeps' clock
    std::vector<Slot*> unsure;       // listed entries that events do not cover, checked on every call
    bool names_changed = false;      // listed again, for the order of the names
    std::unordered_set<std::string, NameHash, std::equal_to<>> dirty;  // entries with events since the last call
  };
  struct Context {
    const std::string& key;
    const fs::path& dir;
    int fd;
    bool full;
    bool sweep;  // every identity is checked
    Folder& folder;
    bool shared_read = false;  // a file read had a second name
  };

  // An event from the queue, for the folder or entry that listens.
  void note(const Watcher::Owner& o, int wd, uint32_t mask, std::string_view name) REQUIRES(mutex_) {
    auto it = folders_.find(o.folder);
    if (it == folders_.end()) return;
    Folder& f = it->second;
    if (o.entry.empty()) {
      if (wd != f.wd) return;
      if (mask & kGoneEvents) {
        f.lost = true;
        if (mask & IN_IGNORED) f.wd = -1;
        return;
      }
      if (name.empty()) return;  // the folder's own times: nothing listed changes
      // A name the listing skips may still reorder the rest when it comes or goes.
      if (mask & kNameEvents) f.names_changed = true;
      if (wanted_(name)) f.dirty.emplace(name);
      return;
    }
    auto e = f.entries.find(o.entry);
    if (e == f.entries.end()) return;
    if (wd == e->second.file_wd) {
      if (mask & IN_IGNORED) lose_file_watch(e->second);
      f.dirty.insert(o.entry);
      return;
    }
    if (e->second.wd != wd) return;
    if (mask & IN_IGNORED) e->second.wd = -1;
    if (name.empty() || name == std::string_view(suffix_).substr(1)) f.dirty.insert(o.entry);
  }

  // True when an unchanged entry would have raised an event had it changed through any name it
  // had when read; a name made later is the sweep's.
  bool covered(const Folder& f, const Entry& e) const {
    if (f.wd < 0 || (nested_ && e.wd < 0)) return false;
    // Only the file's own watch hears of edits through a name in another folder.
    return !e.present || e.identity.links == 1 || e.file_wd >= 0;
  }

  bool unsure(const Folder& f, const Entry& e) const { return e.failed || !covered(f, e); }

  // Brings one entry up to what its file holds now.
  void update(Context& c, Slot& slot) REQUIRES(mutex_) {
    Entry& e = slot.second;
    const std::string& name = slot.first;
    const bool dirty = c.folder.dirty.contains(name);
    const bool must_read = dirty || e.failed || e.read_at == 0;
    const bool by_identity = c.full || c.sweep || !covered(c.folder, e);
    if (!must_read && !by_identity) return;
    if (nested_ && c.folder.wd >= 0 && (dirty || e.wd < 0)) {
      // The entry's folder may be another one now; it is watched before its file is read.
      drop_entry_watch(c.key, slot);
      e.wd = watcher_.add(fmt::format("/proc/self/fd/{}/{}", c.fd, name), false, {c.key, name});
    }
    const std::string relative = name + suffix_;
    // Missing, a link or not a regular file: never readable, as the reader refuses links.
    auto id = regular_file_identity_at(c.fd, relative.c_str());
    if (!id) {
      drop_file_watch(c.key, slot);
      e.present = e.failed = false;
      e.value = nullptr;
      e.read_at = realtime_ns();
      return;
    }
    if (!must_read && e.present && *id == e.identity && id->ctime_ns < e.read_at - kRacyWindowNs) return;
    drop_file_watch(c.key, slot);
    if (c.folder.wd >= 0 && id->links > 1 && file_watches_ < kMaxFileWatches) {
      // The file may be another one now; it is watched before it is read.
      e.file_wd = watcher_.add_file(fmt::format("/proc/self/fd/{}/{}", c.fd, relative), {c.key, name});
      if (e.file_wd >= 0) ++file_watches_;
    }
    const int64_t before = realtime_ns();
    FileIdentity read_id;
    auto text = read_private_file(c.dir / relative, max_bytes_, &read_id);
    e.present = true;
    e.read_at = before;
    e.value = nullptr;
    if (!text && text.error().kind != IoErrorKind::InvalidData) {
      e.failed = true;  // an operating-system failure may pass: left out now, tried again next time
      return;
    }
    // Too large or not UTF-8 stays so while the identity holds, like a file that does not parse.
    e.failed = false;
    e.identity = read_id;
    if (read_id.links == 1) drop_file_watch(c.key, slot);  // its other name went before the reading
    // The other name may be an entry read with one name only, which hears nothing of edits
    // made through this one: the call sweeps the folder before it answers.
    if (read_id.links > 1) c.shared_read = true;
    if (text) e.value = parse_(*text);
  }

  void drop_entry_watch(const std::string& key, Slot& slot) REQUIRES(mutex_) {
    if (slot.second.wd >= 0) watcher_.remove(slot.second.wd, {key, slot.first});
    slot.second.wd = -1;
  }

  void lose_file_watch(Entry& e) REQUIRES(mutex_) {
    if (e.file_wd >= 0) --file_watches_;
    e.file_wd = -1;
  }

  void drop_file_watch(const std::string& key, Slot& slot) REQUIRES(mutex_) {
    if (slot.second.file_wd >= 0) watcher_.remove(slot.second.file_wd, {key, slot.first});
    lose_file_watch(slot.second);
  }

  void remove_entry_watch(const std::string& key, Slot& slot) REQUIRES(mutex_) {
    drop_entry_watch(key, slot);
    drop_file_watch(key, slot);
  }

  void unwatch(const std::string& key, Folder& f) REQUIRES(mutex_) {
    if (f.wd >= 0) watcher_.remove(f.wd, {key, ""});
    f.wd = -1;
    for (auto& slot : f.entries) {
      drop_entry_watch(key, slot);
      drop_file_watch(key, slot);
    }
  }

  void forget(const std::string& key, Folder& f) REQUIRES(mutex_) {
    unwatch(key, f);
    uint64_t last_listed = f.last_listed;
    f = Folder{};
    f.last_listed = last_listed;
  }

  Folder& folder_for(const std::string& key) REQUIRES(mutex_) {
    auto it = folders_.find(key);
    if (it == folders_.end()) {
      if (folders_.size() >= kMaxFolders) {
        auto oldest = std::min_element(folders_.begin(), folders_.end(), [](const auto& a, const auto& b) {
          return a.second.last_listed < b.second.last_listed;
        });
        unwatch(oldest->first, oldest->second);
        folders_.erase(oldest);
      }
      it = folders_.emplace(key, Folder{}).first;
    }
    it->second.last_listed = ++clock_;
    return it->second;
  }

  bool (*const wanted_)(std::string_view name);
  const std::string suffix_;
  const bool nested_;
  const std::size_t max_bytes_;
  const Parse parse_;
  UtcTime (*const when_)(const T&);

  Mutex mutex_;
  Watcher watcher_ GUARDED_BY(mutex_);
  std::size_t file_watches_ GUARDED_BY(mutex_) = 0;  // entries whose file_wd is set
  std::function<int64_t()> sweep_clock_ GUARDED_BY(mutex_) = monotonic_ns;
  std::unordered_map<std::string, Folder> folders_ GUARDED_BY(mutex_);
  uint64_t clock_ GUARDED_BY(mutex_) = 0;
};

}  // namespace corvane::storage::detail
