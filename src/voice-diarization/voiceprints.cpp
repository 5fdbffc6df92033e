#include "corvane/diarization/voiceprints.h"

namespace corvane::diarization {

std::unique_ptr<VoiceprintStore> open_voiceprint_store(const std::filesystem::path& data_root) {
  auto store = std::make_unique<VoiceprintStore>();
  store->path = data_root / "voiceprints.json";
  return store;
}

}  // namespace corvane::diarization
