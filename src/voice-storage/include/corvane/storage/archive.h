// Dialogue archives under the data root: one folder per dialogue in dialogue-archives,
// holding archive.json. The same store object serves the dictation session records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/json.h"
#include "corvane/common/result.h"
#include "corvane/common/time.h"
#include "corvane/storage/safe_file.h"

namespace corvane::storage {

inline constexpr std::size_t kDialogueArchiveMaxBytes = 16'777'216;

namespace detail {
struct ArchiveCaches;
}

// The data root and the parsed records kept between calls (shared by copies of the store; a
// store without them reads every file on every call). Touches no file until an operation runs.
struct ArchiveStore {
  fs::path data_root;
  std::shared_ptr<detail::ArchiveCaches> caches = nullptr;
};

// A store on `data_root` with caches of its own.
ArchiveStore open_archive_store(const fs::path& data_root);
// For tests: the clock by which a store's caches check every file's identity at most every
// 10 s, the only way they learn of an edit through a name made elsewhere after the reading.
void testing_set_record_sweep_clock(const ArchiveStore& s, std::function<std::chrono::nanoseconds()> now);

struct DialogueTurn {
  uint64_t index = 0;
  float start_s = 0;
  float end_s = 0;
  std::string speaker_id;
  std::string role;
  std::string text;
  std::string status;
};

struct DialogueSummary {
  std::string title;
  std::string description;
  std::string category;
};

struct DialogueArchive {
  std::string archive_id;
  UtcTime created_at_utc;
  std::string title;
  std::string source_kind;
  float duration_s = 0;
  std::string category;
  std::map<std::string, std::string> speaker_names;
  std::vector<DialogueTurn> turns;
  std::optional<DialogueSummary> summary;
  bool ensemble_used = false;
  float bleed_suppressed_ratio = 0;
  std::map<std::string, json::Value> speaker_centroids;  // kept exactly as read
  json::Value insights;                                  // null when there is no report
  bool trashed = false;
};

// ASCII letters, digits, '-' and '_' of `id`, at most 64 of them; "session" when none remain.
std::string sanitize_id(std::string_view id);

// The file form: pretty JSON, keys in record order, one final newline.
std::string dialogue_archive_file_text(const DialogueArchive& a);
// The record as an RPC answer: the same fields, keys in byte order, floats widened.
json::Value dialogue_archive_to_value(const DialogueArchive& a);
// Reads the file form; the error carries the reader's message.
Result<DialogueArchive> parse_dialogue_archive(std::string_view text);

// Nothing when the file is missing, too large or unreadable.
std::optional<DialogueArchive> load_dialogue_archive(const ArchiveStore& s, std::string_view archive_id);
IoStatus save_dialogue_archive(const ArchiveStore& s, const DialogueArchive& a);
// Newest first, stable for equal times; unreadable folders are left out.
std::vector<DialogueArchive> list_dialogue_archives(const ArchiveStore& s, bool include_trashed);
// true: now in the trash; false: no such archive.
IoResult<bool> trash_dialogue_archive(const ArchiveStore& s, std::string_view archive_id);
// Sets (or, for a blank name, removes) a speaker's display name; nothing when no such archive.
IoResult<std::optional<DialogueArchive>> set_speaker_name(const ArchiveStore& s, std::string_view archive_id,
                                                          std::string_view speaker_id, std::string_view new_name);

}  // namespace corvane::storage
