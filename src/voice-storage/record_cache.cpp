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

namespace corvane::storage::detail {
namespace {

// The file an entry read: names of one file share it.
struct FileKey {
  uint64_t device = 0, inode = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};
struct FileKeyHash {
  std::size_t operator()(const FileKey& k) const { return std::hash<uint64_t>{}(k.inode * 31 + k.device); }
};
FileKey key_of(const FileIdentity& id) { return {id.device, id.inode}; }

}  // namespace

struct RecordFolders::State {
  struct Entry {
    FileIdentity identity;     // of the file read
    Value value;               // null: left out
    int64_t read_at = 0;       // when its reading began
    uint64_t pass = 0;         // the last listing that saw the entry
    uint64_t checked = 0;      // the last listing that checked its identity
    int wd = -1;               // nested: the watch on the entry's own folder
    int file_wd = -1;          // on a file read with a second name: edits through that name tell only it
    bool present = false;      // a regular file was there to read
    bool failed = false;       // its reading failed in a way that may pass: tried again next call
    bool indexed = false;      // listed under its identity's file in `by_file`
    uint64_t unsure_pass = 0;  // the last listing that counted it among the unsure
  };
  using Map = std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>;
  using Slot = Map::value_type;  // stays put while the map grows
  struct Folder {
    Map entries;
    std::vector<Slot*> order;
    std::vector<const void*> sorted_from;  // the listing `sorted` was made from
    std::shared_ptr<const void> sorted;
    uint64_t last_listed = 0;
    uint64_t passes = 0;
    int wd = -1;                     // the folder's watch
    uint64_t device = 0, inode = 0;  // the folder the watch was set on
    bool lost = true;                // events may have been missed: every file is checked
    int64_t swept_at = 0;            // when the last sweep began, on the sweeps' clock
    bool sweeping = false;           // a sweep under way: the next answers check their shares
    std::size_t sweep_next = 0;      // where in `order` the sweep goes on
    std::vector<Slot*> unsure;       // listed entries that events do not cover, checked on every call
    bool names_changed = false;      // listed again, for the order of the names
    std::unordered_set<std::string, NameHash, std::equal_to<>> dirty;      // entries with events since the last call
    std::unordered_map<FileKey, std::vector<Slot*>, FileKeyHash> by_file;  // the entries that read each file
  };
  struct Context {
    const std::string& key;
    const fs::path& dir;
    int fd;
    bool full;
    Folder& folder;
    uint64_t pass;
    std::vector<FileKey> touched;  // files with several names that changed: their other names are checked
    bool changed = false;          // a value came, went or changed
    std::vector<Slot*> visited;    // the entries looked at
  };

  State(bool (*wanted)(std::string_view), std::string_view suffix, std::size_t max_bytes, Parse parse,
        Snapshot snapshot)
      : wanted_(wanted), suffix_(suffix), nested_(suffix.starts_with('/')), max_bytes_(max_bytes),
        parse_(std::move(parse)), snapshot_(std::move(snapshot)) {}

  std::shared_ptr<const void> list(const fs::path& dir) {
    // Any change finished before this call has queued its event by now.
    auto note_event = [this](const Watcher::Owner& o, int wd, uint32_t mask, std::string_view name) {
      note(o, wd, mask, name);
    };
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
    const int64_t now = sweep_clock_();
    if (full) {
      unwatch(key, folder);
      // The watch is set before anything is read: whatever changes from here on has an event.
      if (events_see_every_change(fd)) folder.wd = watcher_.add(fmt::format("/proc/self/fd/{}", fd), true, {key, ""});
      folder.device = st.st_dev;
      folder.inode = st.st_ino;
      // A full listing checks every identity, which is a sweep too.
      folder.swept_at = now;
      folder.sweeping = false;
    } else if (!folder.sweeping && now - folder.swept_at >= kSweepIntervalNs) {
      folder.sweeping = true;
      folder.sweep_next = 0;
      folder.swept_at = now;
    }

    Context c{key, dir, fd, full, folder, pass, {}, false, {}};
    const bool relisted = full || folder.names_changed;
    // Owns the folder's descriptor once listed: it stays open for the checks after the listing.
    std::unique_ptr<DIR, int (*)(DIR*)> d(nullptr, ::closedir);
    if (relisted) {
      d.reset(::fdopendir(fd));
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
        update(c, *slot, full);
        slot->second.pass = pass;
        order.push_back(slot);
      }
      for (auto it = folder.entries.begin(); it != folder.entries.end();) {
        if (it->second.pass == pass) {
          ++it;
          continue;
        }
        if (it->second.value) c.changed = true;
        unindex(folder, *it);
        drop_entry_watch(key, *it);
        drop_file_watch(key, *it);
        it = folder.entries.erase(it);
      }
      c.changed = c.changed || order != folder.order;
      folder.order = std::move(order);
      folder.sweep_next = std::min(folder.sweep_next, folder.order.size());
    } else {
      // Only entries with events, and those events do not cover, can have changed.
      for (const std::string& name : folder.dirty)
        if (auto it = folder.entries.find(name); it != folder.entries.end()) update(c, *it, false);
      for (Slot* slot : folder.unsure) update(c, *slot, false);
    }
    // This answer's share of a sweep, for edits through names elsewhere that no watch hears.
    if (folder.sweeping) {
      const std::size_t n = folder.order.size();
      const std::size_t end = std::min(n, folder.sweep_next + kSweepShare);
      for (std::size_t i = folder.sweep_next; i < end; ++i) update(c, *folder.order[i], true);
      folder.sweep_next = end;
      if (end >= n) folder.sweeping = false;
    }
    // A file changed through one of its names in the folder: its other names there read it too.
    for (std::size_t i = 0; i < c.touched.size(); ++i) {
      auto it = folder.by_file.find(c.touched[i]);
      if (it == folder.by_file.end()) continue;
      const std::vector<Slot*> names = it->second;  // a check may change the index
      for (Slot* slot : names) update(c, *slot, true);
    }
    folder.dirty.clear();
    folder.names_changed = false;
    folder.lost = folder.wd < 0;  // without a watch, every call checks every file
    // Only entries looked at can have become unsure, or stopped being so.
    std::vector<Slot*> still_unsure;
    auto keep_unsure = [&](Slot* slot) {
      if (slot->second.unsure_pass == pass || !unsure(folder, slot->second)) return;
      slot->second.unsure_pass = pass;
      still_unsure.push_back(slot);
    };
    for (Slot* slot : relisted ? folder.order : folder.unsure) keep_unsure(slot);
    if (!relisted)
      for (Slot* slot : c.visited) keep_unsure(slot);
    folder.unsure = std::move(still_unsure);
    if (!c.changed && folder.sorted) return folder.sorted;

    // The same values in the same order sort as last time; the previous list keeps every value
    // it holds alive, so a new value never shares an address with one of them.
    std::vector<const Value*> out;
    out.reserve(folder.order.size());
    for (Slot* slot : folder.order)
      if (slot->second.value) out.push_back(&slot->second.value);
    bool same = folder.sorted && out.size() == folder.sorted_from.size();
    for (std::size_t i = 0; same && i < out.size(); ++i) same = out[i]->get() == folder.sorted_from[i];
    if (!same) {
      std::vector<Value> values;
      values.reserve(out.size());
      folder.sorted_from.clear();
      for (const Value* v : out) {
        values.push_back(*v);
        folder.sorted_from.push_back(v->get());
      }
      folder.sorted = snapshot_(std::move(values));
    }
    return folder.sorted;
  }

  // An event from the queue, for the folder or entry that listens.
  void note(const Watcher::Owner& o, int wd, uint32_t mask, std::string_view name) {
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

  // True when a change through a name in the record folders would raise an event for the
  // entry or for a name sharing its file; edits elsewhere are the sweep's.
  bool covered(const Folder& f, const Entry& e) const { return f.wd >= 0 && (!nested_ || e.wd >= 0); }
  bool unsure(const Folder& f, const Entry& e) const { return e.failed || !covered(f, e); }

  void index(Folder& f, Slot& slot) {
    f.by_file[key_of(slot.second.identity)].push_back(&slot);
    slot.second.indexed = true;
  }
  void unindex(Folder& f, Slot& slot) {
    if (!slot.second.indexed) return;
    slot.second.indexed = false;
    auto it = f.by_file.find(key_of(slot.second.identity));
    if (it == f.by_file.end()) return;
    std::erase(it->second, &slot);
    if (it->second.empty()) f.by_file.erase(it);
  }

  // Brings one entry up to what its file holds now; `by_identity` checks its identity even
  // where events would have told of a change.
  void update(Context& c, Slot& slot, bool by_identity) {
    Entry& e = slot.second;
    const std::string& name = slot.first;
    c.visited.push_back(&slot);
    if (by_identity) {
      if (e.checked == c.pass) return;  // once a call is enough
      e.checked = c.pass;
    }
    const bool dirty = c.folder.dirty.contains(name);
    const bool must_read = dirty || e.failed || e.read_at == 0;
    if (!must_read && !by_identity && covered(c.folder, e)) return;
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
      forget_file(c, slot);
      if (e.value) c.changed = true;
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
    forget_file(c, slot);
    const int64_t before = realtime_ns();
    FileIdentity read_id;
    auto text = read_private_file(c.dir / relative, max_bytes_, &read_id);
    const void* was = e.value.get();
    e.present = true;
    e.read_at = before;
    e.value = nullptr;
    if (!text && text.error().kind != IoErrorKind::InvalidData) {
      e.failed = true;  // an operating-system failure may pass: left out now, tried again next time
      c.changed = c.changed || was;
      return;
    }
    // Too large or not UTF-8 stays so while the identity holds, like a file that does not parse.
    e.failed = false;
    e.identity = read_id;
    index(c.folder, slot);
    if (read_id.links == 1) drop_file_watch(c.key, slot);  // its other name went before the reading
    // Other names of this file in the folder hear nothing of an edit through this one.
    if (read_id.links > 1) c.touched.push_back(key_of(read_id));
    if (text) e.value = parse_(*text);
    c.changed = c.changed || was || e.value;
  }

  // The entry no longer stands for the file it read; that file's other names in the folder,
  // if it had any, may have changed with it.
  void forget_file(Context& c, Slot& slot) {
    if (!slot.second.indexed) return;
    if (slot.second.identity.links > 1) c.touched.push_back(key_of(slot.second.identity));
    unindex(c.folder, slot);
  }

  void drop_entry_watch(const std::string& key, Slot& slot) {
    if (slot.second.wd >= 0) watcher_.remove(slot.second.wd, {key, slot.first});
    slot.second.wd = -1;
  }

  void lose_file_watch(Entry& e) {
    if (e.file_wd >= 0) --file_watches_;
    e.file_wd = -1;
  }

  void drop_file_watch(const std::string& key, Slot& slot) {
    if (slot.second.file_wd >= 0) watcher_.remove(slot.second.file_wd, {key, slot.first});
    lose_file_watch(slot.second);
  }

  void unwatch(const std::string& key, Folder& f) {
    if (f.wd >= 0) watcher_.remove(f.wd, {key, ""});
    f.wd = -1;
    for (auto& slot : f.entries) {
      drop_entry_watch(key, slot);
      drop_file_watch(key, slot);
    }
  }

  void forget(const std::string& key, Folder& f) {
    unwatch(key, f);
    const uint64_t last_listed = f.last_listed;
    f = Folder{};
    f.last_listed = last_listed;
    f.sorted = snapshot_({});
  }

  Folder& folder_for(const std::string& key) {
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
      it->second.sorted = snapshot_({});
    }
    it->second.last_listed = ++clock_;
    return it->second;
  }

  bool (*const wanted_)(std::string_view name);
  const std::string suffix_;
  const bool nested_;
  const std::size_t max_bytes_;
  const Parse parse_;
  const Snapshot snapshot_;

  Watcher watcher_;
  std::size_t file_watches_ = 0;  // entries whose file_wd is set
  std::function<int64_t()> sweep_clock_ = monotonic_ns;
  std::unordered_map<std::string, Folder> folders_;
  uint64_t clock_ = 0;
};

RecordFolders::RecordFolders(bool (*wanted)(std::string_view), std::string_view suffix, std::size_t max_bytes,
                             Parse parse, Snapshot snapshot)
    : state_(std::make_unique<State>(wanted, suffix, max_bytes, std::move(parse), std::move(snapshot))) {}

RecordFolders::~RecordFolders() = default;

std::shared_ptr<const void> RecordFolders::list(const fs::path& dir) {
  MutexLock lock(mutex_);
  return state_->list(dir);
}

void RecordFolders::set_sweep_clock(std::function<int64_t()> now_ns) {
  MutexLock lock(mutex_);
  state_->sweep_clock_ = std::move(now_ns);
}

}  // namespace corvane::storage::detail
