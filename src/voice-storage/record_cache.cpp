#include "record_cache.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "corvane/storage/analytics.h"
#include "record_io.h"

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
  // The parsed value of a file's text; null leaves the file out.
  using Parse = std::function<Ptr(std::string_view text)>;

  // Every listed entry of `dir` that `file_of` maps to a readable, parsable file, in listing order.
  std::vector<Ptr> list(const fs::path& dir, const std::function<std::optional<fs::path>(const std::string&)>& file_of,
                        std::size_t max_bytes, const Parse& parse) {
    std::vector<Ptr> out;
    std::lock_guard lock(mutex_);
    Folder& folder = folder_for(dir.string());
    std::unordered_map<std::string, Entry> kept;
    for (auto& name : list_folder(dir)) {
      auto file = file_of(name);
      if (!file) continue;
      auto id = regular_file_identity(*file);
      if (!id) continue;  // missing, a link or not a regular file: never readable
      auto it = folder.entries.find(name);
      if (it != folder.entries.end() && it->second.identity == *id) {
        if (it->second.value) out.push_back(it->second.value);
        kept.emplace(std::move(name), std::move(it->second));
        continue;
      }
      const int64_t before = realtime_ns();
      FileIdentity read_id;
      auto text = read_private_file(*file, max_bytes, &read_id);
      Ptr value;
      if (text) {
        value = parse(*text);
      } else if (text.error().kind != IoErrorKind::InvalidData) {
        continue;  // an operating-system failure may pass: left out now, tried again next time
      }
      if (value) out.push_back(value);
      // Too large or not UTF-8 stays so while the identity holds, like a file that does not parse.
      if (read_id.ctime_ns < before - kRacyWindowNs)
        kept.emplace(std::move(name), Entry{read_id, std::move(value)});
    }
    folder.entries = std::move(kept);
    return out;
  }

 private:
  struct Entry {
    FileIdentity identity;
    Ptr value;  // null: read, and left out
  };
  struct Folder {
    std::unordered_map<std::string, Entry> entries;
    uint64_t last_listed = 0;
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

template <class T, class When>
void newest_first(std::vector<T>& items, When when) {
  std::stable_sort(items.begin(), items.end(), [&](const T& x, const T& y) { return when(*x) > when(*y); });
}

}  // namespace

std::vector<std::shared_ptr<const ListedRecord>> cached_session_records(const ArchiveStore& s) {
  static ParsedFileCache<ListedRecord> cache;
  auto out = cache.list(
      s.data_root / "output-archive",
      [&](const std::string& name) -> std::optional<fs::path> {
        if (fs::path(name).extension() != ".json") return std::nullopt;
        return s.data_root / "output-archive" / name;
      },
      kSessionRecordMaxBytes,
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
      });
  newest_first(out, [](const ListedRecord& r) { return r.record.created_at_utc; });
  return out;
}

std::vector<std::shared_ptr<const DialogueArchive>> cached_dialogue_archives(const ArchiveStore& s,
                                                                             bool include_trashed) {
  static ParsedFileCache<DialogueArchive> cache;
  fs::path dir = s.data_root / "dialogue-archives";
  auto out = cache.list(
      dir, [&](const std::string& name) -> std::optional<fs::path> { return dir / name / "archive.json"; },
      kDialogueArchiveMaxBytes,
      [](std::string_view text) -> std::shared_ptr<const DialogueArchive> {
        auto a = parse_dialogue_archive(text);
        if (!a) return nullptr;
        return std::make_shared<const DialogueArchive>(std::move(a).value());
      });
  if (!include_trashed)
    std::erase_if(out, [](const std::shared_ptr<const DialogueArchive>& a) { return a->trashed; });
  newest_first(out, [](const DialogueArchive& a) { return a.created_at_utc; });
  return out;
}

}  // namespace corvane::storage::detail
