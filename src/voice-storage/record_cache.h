// Parsed record files kept between calls. A watch on each record folder names what changed, so
// an unchanged folder costs no listing; where no watch can be had, or its events were lost,
// every call lists the folder and checks each file's identity. Either way any change made by
// anyone before a call is seen by it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/storage/archive.h"
#include "corvane/storage/session_records.h"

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

// The records of output-archive, newest first (stable over the listing order); the list is
// shared and never changes.
using SessionRecords = std::shared_ptr<const std::vector<std::shared_ptr<const ListedRecord>>>;
SessionRecords cached_session_records(const ArchiveStore& s);
// The readable dialogue archives, newest first (stable over the listing order).
std::vector<std::shared_ptr<const ListedArchive>> cached_dialogue_archives(const ArchiveStore& s,
                                                                           bool include_trashed);

}  // namespace corvane::storage::detail
