#include "record_cache.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "corvane/common/utf8.h"
#include "corvane/storage/analytics.h"
#include "corvane/storage/record_io.h"

namespace corvane::storage::detail {
namespace {

// A file changed within this long of its reading may change again without its times moving
// (file times tick coarsely), so it is read again next time rather than trusted.
constexpr int64_t kRacyWindowNs = 1'000'000'000;
// Folders remembered at once; the least recently listed one is forgotten first.
constexpr std::size_t kMaxFolders = 8;

int64_t realtime_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

template <class T>
class ParsedFileCache {
 public:
  using Ptr = std::shared_ptr<const T>;
  using Snapshot = std::shared_ptr<const std::vector<Ptr>>;
  // The parsed value of a file's text; null leaves the file out.
  using Parse = std::function<Ptr(std::string_view text)>;

  // Every entry of `dir` whose name `wanted` admits and whose `name + suffix` is a readable,
  // parsable regular file, newest first by `when` (stable over the listing order).
  // An unchanged folder answers the very list it answered last time.
  Snapshot list(const fs::path& dir, bool (*wanted)(std::string_view name), std::string_view suffix,
                std::size_t max_bytes, const Parse& parse, UtcTime (*when)(const T&)) {
    std::lock_guard lock(mutex_);
    Folder& folder = folder_for(dir.string());
    const uint64_t pass = ++folder.passes;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
      folder = Folder{};
      return folder.sorted;
    }
    // The values found, as places that hold them: copying shared pointers costs a shared
    // write per record, which the common answer (nothing changed) does without.
    std::vector<const Ptr*> out;
    std::deque<Ptr> transient;  // values read now but not kept
    std::vector<Slot*> order;  // this listing's entries, in the order the folder gave them
    std::string relative;
    // A read error ends the listing; what was delivered so far stands.
    while (const dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || !wanted(name)) continue;
      relative.assign(name).append(suffix);
      // Missing, a link or not a regular file: never readable, as the reader refuses links.
      auto id = regular_file_identity_at(::dirfd(d.get()), relative.c_str());
      if (!id) continue;
      // An unchanged folder lists in the same order as last time: try that place before the map.
      Slot* slot = nullptr;
      if (order.size() < folder.order.size() && folder.order[order.size()]->first == name) {
        slot = folder.order[order.size()];
      } else if (auto it = folder.entries.find(name); it != folder.entries.end()) {
        slot = &*it;
      }
      if (slot && slot->second.identity == *id) {
        slot->second.pass = pass;
        if (slot->second.value) out.push_back(&slot->second.value);
        order.push_back(slot);
        continue;
      }
      const int64_t before = realtime_ns();
      FileIdentity read_id;
      auto text = read_private_file(dir / relative, max_bytes, &read_id);
      Ptr value;
      if (text) {
        value = parse(*text);
      } else if (text.error().kind != IoErrorKind::InvalidData) {
        continue;  // an operating-system failure may pass: left out now, tried again next time
      }
      // Too large or not UTF-8 stays so while the identity holds, like a file that does not parse.
      if (read_id.ctime_ns < before - kRacyWindowNs) {
        auto [it, added] = folder.entries.insert_or_assign(std::string(name), Entry{read_id, std::move(value), pass});
        order.push_back(&*it);
        if (it->second.value) out.push_back(&it->second.value);
      } else {
        if (slot) slot->second.pass = 0;  // dropped with the unseen ones below
        if (value) out.push_back(&transient.emplace_back(std::move(value)));
      }
    }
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
      std::stable_sort(sorted.begin(), sorted.end(), [&](const Ptr& x, const Ptr& y) { return when(*x) > when(*y); });
      folder.sorted = std::make_shared<const std::vector<Ptr>>(std::move(sorted));
    }
    // Only now: the places in `out` are entries of the map.
    std::erase_if(folder.entries, [&](const auto& entry) { return entry.second.pass != pass; });
    folder.order = std::move(order);
    return folder.sorted;
  }

 private:
  struct Entry {
    FileIdentity identity;
    Ptr value;  // null: read, and left out
    uint64_t pass = 0;  // the last listing that saw the file
  };
  // Finds entries by a name's view without making a string of it.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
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
  };

  Folder& folder_for(const std::string& key) {
    auto it = folders_.find(key);
    if (it == folders_.end()) {
      if (folders_.size() >= kMaxFolders) {
        auto oldest = std::min_element(folders_.begin(), folders_.end(), [](const auto& a, const auto& b) {
          return a.second.last_listed < b.second.last_listed;
        });
        folders_.erase(oldest);
      }
      it = folders_.emplace(key, Folder{}).first;
    }
    it->second.last_listed = ++clock_;
    return it->second;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Folder> folders_;
  uint64_t clock_ = 0;
};

}  // namespace

SessionRecords cached_session_records(const ArchiveStore& s) {
  static ParsedFileCache<ListedRecord> cache;
  return cache.list(
      s.data_root / "output-archive",
      // What fs::path::extension says is ".json": a name of only ".json" is a stem, not an extension.
      [](std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }, "", kSessionRecordMaxBytes,
      [](std::string_view text) -> std::shared_ptr<const ListedRecord> {
        auto r = parse_session_record(text);
        if (!r) return nullptr;
        if (r->is_private || r->private_stub) {
          // Text written beside a private flag never leaves this store.
          r->text.clear();
          r->is_private = true;
          r->private_stub = true;
        }
        auto listed = std::make_shared<ListedRecord>();
        listed->lowered_text = unicode_lower(r->text);
        listed->record = std::move(r).value();
        return listed;
      },
      [](const ListedRecord& r) { return r.record.created_at_utc; });
}

std::vector<std::shared_ptr<const ListedArchive>> cached_dialogue_archives(const ArchiveStore& s,
                                                                           bool include_trashed) {
  static ParsedFileCache<ListedArchive> cache;
  auto listed = cache.list(
      s.data_root / "dialogue-archives", [](std::string_view) { return true; }, "/archive.json",
      kDialogueArchiveMaxBytes,
      [](std::string_view text) -> std::shared_ptr<const ListedArchive> {
        auto a = parse_dialogue_archive(text);
        if (!a) return nullptr;
        auto listed = std::make_shared<ListedArchive>();
        for (const auto& t : a->turns) listed->turn_chars += utf8::char_count(t.text);
        listed->archive = std::move(a).value();
        return listed;
      },
      [](const ListedArchive& a) { return a.archive.created_at_utc; });
  std::vector<std::shared_ptr<const ListedArchive>> out = *listed;
  // Leaving some out keeps the order of the rest, as leaving them out before sorting would.
  if (!include_trashed)
    std::erase_if(out, [](const std::shared_ptr<const ListedArchive>& a) { return a->archive.trashed; });
  return out;
}

}  // namespace corvane::storage::detail
