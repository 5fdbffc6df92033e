// The user's hotwords in user_hotwords.json, held in memory by the engine's handle. Every
// operation sees the file as it is now (a change made by hand is read again) plus what was
// learned since the last write; editing operations write the whole record before they answer,
// while learning is written by a job on the owner's executor so a dictation never waits for the
// disk. Learning that cannot be written stays pending, never more than kMaxPendingLearnings of
// it: past that the older half is dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/executor.h"
#include "corvane/common/json.h"
#include "corvane/guards/hotwords.h"
#include "corvane/storage/safe_file.h"

namespace corvane::storage {

inline constexpr std::size_t kHotwordFileLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxLearnedCandidates = 1000;
inline constexpr std::size_t kMaxPendingLearnings = 64;

// The engine's handle: the record as last read or written and the learning not yet written.
// Destroying it waits for its write job and writes what is still pending.
struct HotwordStoreHandle {
  // Without an executor learning is written at once, on the learning thread.
  HotwordStoreHandle(fs::path file, Executor* executor);
  HotwordStoreHandle(const HotwordStoreHandle&) = delete;
  HotwordStoreHandle& operator=(const HotwordStoreHandle&) = delete;
  ~HotwordStoreHandle();

  const fs::path path;
  Executor* const executor;  // outlives the handle, or is shut down before it goes
  struct State;
  const std::unique_ptr<State> state;
};

// Handle for data_root/user_hotwords.json; touches no file.
std::unique_ptr<HotwordStoreHandle> open_hotword_store(const fs::path& data_root, Executor* executor = nullptr);

// The record when no file exists: version 1, the fixed description, the product seed as only entry.
guards::HotwordStore default_hotword_store();
// A context carrying only the product seed's pairs, with an empty store, limit 60 and threshold 3.
guards::HotwordContext seed_hotword_context();
// "user": the source of an entry whose file record names none.
std::string default_hotword_source();

// The file's record, read with the record rules (unknown keys skipped, repeats and a missing term refused).
Result<guards::HotwordStore> parse_hotword_store(std::string_view text);
// The file's text: pretty JSON, two-space indent, keys in record order, one final line feed.
std::string hotword_store_file_text(const guards::HotwordStore& store);
// The record as a generic value (keys in byte order at every depth, a missing window as null).
json::Value hotword_store_to_value(const guards::HotwordStore& store);

// The record now (the file and learning not yet in it); a missing file writes the default, an
// unreadable one gives it.
guards::HotwordStore load_hotword_store(HotwordStoreHandle& handle);
// Replaces the record, learning not yet written included, through the atomic write.
IoStatus save_hotword_store(HotwordStoreHandle& handle, const guards::HotwordStore& store);

// The record now ("hotwords.list").
guards::HotwordStore hotword_snapshot(HotwordStoreHandle& handle);
// The longest term or alias a user adds, in characters as a reader counts them (grapheme
// clusters): a phrase. A store edited by hand may hold longer ones.
inline constexpr std::size_t kMaxHotwordTermChars = 64;
// Adds the term or updates the entry with its key, drops candidates with that key ("hotwords.add");
// a term or alias longer than kMaxHotwordTermChars is refused ("hotword too long: ...") and
// nothing written.
IoResult<guards::HotwordStore> add_hotword(HotwordStoreHandle& handle, std::string_view term,
                                           const std::vector<std::string>& aliases,
                                           const std::vector<std::string>& strict_aliases);
// Drops every active entry with the term's key ("hotwords.delete").
IoResult<guards::HotwordStore> remove_hotword(HotwordStoreHandle& handle, std::string_view term);
// Drops every candidate with the term's key ("hotwords.dismiss_candidate").
IoResult<guards::HotwordStore> dismiss_hotword_candidate(HotwordStoreHandle& handle, std::string_view term);
// Counts hotwords seen in a delivered dictation and learns candidates, at once in memory; the
// file follows from a write job, whose error is kept for hotword_learning_error (the next
// learning retries).
void learn_hotwords_from_text(HotwordStoreHandle& handle, std::string_view text, bool is_private,
                              bool learning_enabled);
// Why learning could not be written the last time it was tried; nothing once a write succeeds.
std::optional<std::string> hotword_learning_error(HotwordStoreHandle& handle);
// The seed context with the store as it is now and `enabled` as given.
guards::HotwordContext hotword_context(HotwordStoreHandle& handle, bool enabled);

// For tests: writes the learning not yet in the file now, waiting for a write under way.
IoStatus testing_flush_hotword_learning(HotwordStoreHandle& handle);

}  // namespace corvane::storage
