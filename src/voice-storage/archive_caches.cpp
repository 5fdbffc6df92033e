#include "archive_caches.h"

#include "corvane/common/unicode.h"
#include "corvane/common/utf8.h"
#include "corvane/storage/record_io.h"

namespace corvane::storage::detail {
namespace {

// What fs::path::extension says is ".json": a name of only ".json" is a stem, not an extension.
bool json_name(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }
// A hidden name is a new dialogue's folder being written (its ids never begin with a dot).
bool visible_name(std::string_view name) { return !name.starts_with('.'); }

std::shared_ptr<const ListedRecord> parse_listed_record(std::string_view text) {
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
}

std::shared_ptr<const ListedArchive> parse_listed_archive(std::string_view text) {
  auto a = parse_dialogue_archive(text);
  if (!a) return nullptr;
  auto listed = std::make_shared<ListedArchive>();
  for (const auto& t : a->turns) listed->turn_chars += utf8::char_count(t.text);
  listed->archive = std::move(a).value();
  return listed;
}

UtcTime record_time(const ListedRecord& r) { return r.record.created_at_utc; }
UtcTime archive_time(const ListedArchive& a) { return a.archive.created_at_utc; }

// A store made without its caches reads everything afresh.
ArchiveCaches& caches_of(const ArchiveStore& s, std::unique_ptr<ArchiveCaches>& fresh) {
  if (s.caches) return *s.caches;
  fresh = std::make_unique<ArchiveCaches>();
  return *fresh;
}

}  // namespace

ArchiveCaches::ArchiveCaches()
    : session_records(json_name, "", kSessionRecordMaxBytes, parse_listed_record, record_time),
      dialogue_archives(visible_name, "/archive.json", kDialogueArchiveMaxBytes, parse_listed_archive, archive_time) {}

SessionRecords cached_session_records(const ArchiveStore& s) {
  std::unique_ptr<ArchiveCaches> fresh;
  return caches_of(s, fresh).session_records.list(s.data_root / "output-archive");
}

std::vector<std::shared_ptr<const ListedArchive>> cached_dialogue_archives(const ArchiveStore& s,
                                                                           bool include_trashed) {
  std::unique_ptr<ArchiveCaches> fresh;
  auto listed = caches_of(s, fresh).dialogue_archives.list(s.data_root / "dialogue-archives");
  std::vector<std::shared_ptr<const ListedArchive>> out = *listed;
  // Leaving some out keeps the order of the rest, as leaving them out before sorting would.
  if (!include_trashed)
    std::erase_if(out, [](const std::shared_ptr<const ListedArchive>& a) { return a->archive.trashed; });
  return out;
}

}  // namespace corvane::storage::detail

namespace corvane::storage {

void testing_set_record_sweep_clock(const ArchiveStore& s, std::function<std::chrono::nanoseconds()> now) {
  if (!s.caches) return;
  auto ns = [now] { return now().count(); };
  s.caches->session_records.set_sweep_clock(ns);
  s.caches->dialogue_archives.set_sweep_clock(ns);
}

}  // namespace corvane::storage
