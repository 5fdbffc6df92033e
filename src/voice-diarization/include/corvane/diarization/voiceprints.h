// Enrolled speakers in voiceprints.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::diarization {

// The file's path and its own lock; touches no file until an operation runs.
struct VoiceprintStore {
  std::filesystem::path path;
  std::mutex mutex;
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

std::unique_ptr<VoiceprintStore> open_voiceprint_store(const std::filesystem::path& data_root);

}  // namespace corvane::diarization
