#include <fmt/format.h>

#include "corvane/asr/dynamic_library.h"
#include "corvane/core/engine.h"

namespace corvane::core {
namespace {

struct TierFile {
  LlmTier tier;
  const char* file;
  uint32_t n_ctx;
};
constexpr TierFile kTierFiles[] = {
    {LlmTier::Lite, "llm_lite.bin", 4096},
    {LlmTier::Pro, "llm_pro.bin", 4096},
    {LlmTier::Ultra, "llm_ultra.bin", 8192},
    {LlmTier::Max, "llm_max.bin", 8192},
};
constexpr int32_t kWorkerGpuLayers = 99;

const TierFile& tier_file(LlmTier t) { return kTierFiles[static_cast<int>(t)]; }

bool regular(const fs::path& p) { return asr::is_regular_file(p.string()); }

LlmTier wanted_tier(std::string_view text) {
  switch (asr::parse_llm_tier(text)) {
    case asr::LlmTierCode::kLite: return LlmTier::Lite;
    case asr::LlmTierCode::kUltra: return LlmTier::Ultra;
    case asr::LlmTierCode::kMax: return LlmTier::Max;
    default: return LlmTier::Pro;
  }
}

// A missing tier file falls back to pro, then lite; the tier actually started is recorded.
LlmTier choose_tier(const fs::path& models_dir, LlmTier wanted) {
  if (regular(modelsync::resolve_model_file(models_dir, tier_file(wanted).file))) return wanted;
  if (regular(modelsync::resolve_model_file(models_dir, "llm_pro.bin"))) return LlmTier::Pro;
  if (regular(modelsync::resolve_model_file(models_dir, "llm_lite.bin"))) return LlmTier::Lite;
  return wanted;
}

// Not given: the bare name, which the checks and the loader take from the working folder.
fs::path library_path(const fs::path& given, std::string_view file_name) {
  return asr::choose_library_path(given.string(), file_name);
}

}  // namespace

Status ensure_runtime_loaded(Engine& e) {
  storage::AppConfig s = settings_snapshot(e);
  AsrVariant variant =
      asr::parse_offline_tier(s.offline_tier) == asr::OfflineTier::kLite ? AsrVariant::Lite : AsrVariant::Full;
  LlmTier tier = choose_tier(e.models_dir, wanted_tier(s.llm_tier));

  MutexLock lock(e.runtime_mutex);
  RuntimeState& rt = e.runtime_state;
  // Whatever is loaded on every way out, failures included, is what the status says. Made after
  // `lock`, it runs while the lock is still held, which the analysis does not follow into it.
  struct Seen {
    Engine& e;
    bool started_worker = false;
    ~Seen() { note_runtime_seen(e, started_worker ? std::optional<bool>(true) : std::nullopt); }
  } seen{e};
  if (rt.loaded_variant != AsrVariant::None && rt.loaded_variant == variant && rt.loaded_tier == tier && rt.ensemble &&
      rt.worker_client)
    return {};

  fs::path sherpa = library_path(e.sherpa_lib, asr::kSpeechToolkitLibraryFile);
  fs::path recogniser = library_path(e.asr_lib, asr::kRecogniserLibraryFile);
  fs::path vad_model = modelsync::resolve_model_file(e.models_dir, asr::kVadModelFile);
  if (!rt.detector && regular(sherpa) && regular(vad_model)) {
    auto vad = asr::load_silero_vad(sherpa.string(), vad_model.string());
    if (vad) rt.detector = std::make_shared<asr::SileroVad>(std::move(vad).value());
    // A detector that fails to load is dropped silently: only meetings use it.
  }

  if (!rt.ensemble || rt.loaded_variant == AsrVariant::None || rt.loaded_variant != variant) {
    if (!regular(recogniser)) return make_error(fmt::format("ASR library missing at {}", path_text(recogniser)));
    if (!regular(sherpa)) return make_error(fmt::format("VAD runtime missing at {}", path_text(sherpa)));
    auto ensemble = asr::load_asr_ensemble(recogniser.string(), sherpa.string(), e.models_dir.string(),
                                           variant == AsrVariant::Lite, e.recogniser_threads);
    if (!ensemble) return make_error(fmt::format("failed to load ASR ensemble: {}", ensemble.error().message));
    rt.ensemble = std::move(ensemble).value();
    rt.loaded_variant = variant;
  }

  if (!rt.worker_client || rt.loaded_tier != tier) {
    if (!regular(e.worker_bin))
      return make_error(fmt::format("LLM worker binary missing at {}", path_text(e.worker_bin)));
    fs::path weights = modelsync::resolve_model_file(e.models_dir, tier_file(tier).file);
    if (!regular(weights)) return make_error(fmt::format("LLM weight file missing: {}", path_text(weights)));
    auto client = llm::spawn_worker(e.worker_bin, weights, tier_file(tier).n_ctx, e.worker_threads, kWorkerGpuLayers);
    if (!client) return make_error(fmt::format("failed to spawn isolated LLM worker: {}", client.error().message));
    rt.worker_client = std::move(client).value();
    rt.loaded_tier = tier;
    seen.started_worker = true;
  }
  return {};
}

}  // namespace corvane::core
