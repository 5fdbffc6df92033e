// Enrolled speakers in voiceprints.json.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace corvane::diarization {

// The file's path and its own lock; touches no file until an operation runs.
struct VoiceprintStore {
  std::filesystem::path path;
  std::mutex mutex;
};

std::unique_ptr<VoiceprintStore> open_voiceprint_store(const std::filesystem::path& data_root);

}  // namespace corvane::diarization
