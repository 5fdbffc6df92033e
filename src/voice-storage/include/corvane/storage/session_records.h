// Dictation session records: one file per dictation in output-archive; a private dictation
// keeps its whole record under Private/archive and leaves only a stub without text behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/result.h"
#include "corvane/common/time.h"
#include "corvane/storage/archive.h"

namespace corvane::storage {

inline constexpr std::size_t kSessionRecordMaxBytes = 4'194'304;

struct ArchiveRecord {
  std::string session_id;
  UtcTime created_at_utc;
  std::string mode;
  std::string text;         // empty in a stub
  uint64_t char_count = 0;  // a stub keeps the count of the real text
  bool is_private = false;  // stored as "private"
  bool private_stub = false;
};

// The file form: pretty JSON, keys in record order, one final newline. Text that is not
// valid UTF-8 is written with U+FFFD in place of the bad bytes; writing never throws.
std::string session_record_file_text(const ArchiveRecord& r);
// The record as an RPC answer: the same fields, keys in byte order.
json::Value session_record_to_value(const ArchiveRecord& r);
Result<ArchiveRecord> parse_session_record(std::string_view text);

// An ordinary record goes to output-archive; a private one whole to Private/archive, then
// its stub to output-archive. No stub is written when the private copy fails.
IoStatus save_session_record(const ArchiveStore& s, const ArchiveRecord& r);
// true: private now (or a stub already); false: no such record.
IoResult<bool> move_session_to_private(const ArchiveStore& s, std::string_view session_id);
// Records of output-archive, newest first (stable); private ones and stubs come back without text.
std::vector<ArchiveRecord> list_session_records(const ArchiveStore& s);

}  // namespace corvane::storage
