// The parsed dictation records and dialogue archives an archive store keeps between calls, one
// cache per record folder, owned by the store and shared by its copies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/storage/archive.h"
#include "corvane/storage/session_records.h"
#include "record_cache.h"

namespace corvane::storage::detail {

// A listed dictation record (private ones and stubs without text) with its lower-cased text.
struct ListedRecord {
  ArchiveRecord record;
  std::string lowered_text;
};

// A listed dialogue archive with the number of characters in its turns.
struct ListedArchive {
  DialogueArchive archive;
  uint64_t turn_chars = 0;
};

struct ArchiveCaches {
  ArchiveCaches();
  ParsedFileCache<ListedRecord> session_records;
  ParsedFileCache<ListedArchive> dialogue_archives;
};

// The records of output-archive, newest first (stable over the listing order); the list is
// shared and never changes.
using SessionRecords = ParsedFileCache<ListedRecord>::Snapshot;
SessionRecords cached_session_records(const ArchiveStore& s);
// The readable dialogue archives, newest first (stable over the listing order).
std::vector<std::shared_ptr<const ListedArchive>> cached_dialogue_archives(const ArchiveStore& s, bool include_trashed);

}  // namespace corvane::storage::detail
