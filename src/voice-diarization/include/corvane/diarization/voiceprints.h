// Enrolled speakers in voiceprints.json: one file, no cache, one lock. Every operation reads the
// file under the lock, works on what it read and, when it changed something, writes it whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/mutex.h"
#include "corvane/common/result.h"
#include "corvane/diarization/types.h"
#include "corvane/storage/safe_file.h"

namespace corvane::diarization {

inline constexpr std::size_t kVoiceprintFileLimit = 16 * 1024 * 1024;
inline constexpr float kVoiceprintMatchThreshold = 0.62f;

// The file's path and its own lock; touches no file until an operation runs.
struct VoiceprintStore {
  std::filesystem::path path;
  Mutex mutex;  // guards the file, not a member: held from an operation's read to its write
};

// One enrolled person with the averaged, L2-normalised embedding(s) of one or two models.
struct VoiceprintProfile {
  std::string profile_id;        // "vp-" and 8 lower-case hexadecimal digits
  std::string display_name;      // trimmed
  std::string relationship_tag;  // trimmed, may be empty
  std::string created_at_utc;    // RFC 3339, "+00:00"
  uint32_t sample_count = 0;     // enrolments merged in
  std::vector<float> primary_embedding;
  std::optional<std::vector<float>> secondary_embedding;
};

// The whole content of voiceprints.json.
struct VoiceprintStoreFile {
  uint32_t schema_version = 1;  // written back as read
  std::vector<VoiceprintProfile> profiles;
};

// What the page lists of one enrolled speaker.
struct VoiceprintSummary {
  std::string profile_id;
  std::string display_name;
  std::string relationship_tag;
  std::string created_at_utc;
  uint32_t sample_count = 0;
  bool has_ensemble_vector = false;
};

// The best profile for one speaker centroid; score rounded to 0.001.
struct VoiceprintMatch {
  std::string profile_id;
  std::string display_name;
  std::string relationship_tag;
  float score = 0;
};

// Handle for data_root/voiceprints.json; touches no file.
std::unique_ptr<VoiceprintStore> open_voiceprint_store(const std::filesystem::path& data_root);

// The file's record: keys in any order (or the values as an array in key order), unknown keys
// skipped, a repeated key, a missing required key or a wrong type refused.
Result<VoiceprintStoreFile> parse_voiceprint_store(std::string_view text);
// Pretty JSON, keys in record order, floats in their shortest f32 text (non-finite as null).
std::string voiceprint_store_file_text(const VoiceprintStoreFile& record);

// The record in the file; a missing, unreadable or unparsable file gives the empty store.
VoiceprintStoreFile load_voiceprint_store(const std::filesystem::path& path);
// Makes the folder private and replaces the file atomically. Lock held by the caller.
storage::IoStatus save_voiceprint_store(VoiceprintStore& store, const VoiceprintStoreFile& record)
    REQUIRES(store.mutex);

// One summary per profile, in file order ("voiceprints.list"). Writes nothing.
std::vector<VoiceprintSummary> list_voiceprints(VoiceprintStore& store) EXCLUDES(store.mutex);
// Removes every profile with that id; true and a save when one was removed ("voiceprints.delete").
storage::IoResult<bool> delete_voiceprint(VoiceprintStore& store, std::string_view profile_id) EXCLUDES(store.mutex);
// The best profile whose cosine score (blended 0.55/0.45 with the second model's when both have
// one) reaches the threshold; nothing for an empty centroid. Writes nothing.
std::optional<VoiceprintMatch> match_voiceprint(VoiceprintStore& store, const std::vector<float>& primary,
                                                const std::optional<std::vector<float>>& secondary, float threshold)
    EXCLUDES(store.mutex);
inline std::optional<VoiceprintMatch> match_voiceprint(VoiceprintStore& store, const SpeakerCentroid& c,
                                                       float threshold) EXCLUDES(store.mutex) {
  return match_voiceprint(store, c.primary_embedding, c.secondary_embedding, threshold);
}
// Refines the profile of that name and embedding length (running mean weighted by
// min(sample_count, 20)) or adds a new one. Error "display_name and primary_embedding required".
storage::IoResult<VoiceprintSummary> enroll_voiceprint(VoiceprintStore& store, std::string_view display_name,
                                                       std::string_view relationship_tag,
                                                       const std::vector<float>& primary,
                                                       const std::optional<std::vector<float>>& secondary)
    EXCLUDES(store.mutex);

}  // namespace corvane::diarization
