#include "corvane/core/engine.h"

#include "corvane/common/utf8.h"
#include "corvane/storage/obsidian_export.h"

namespace corvane::core {

std::string path_text(const fs::path& p) { return utf8::repair(p.native()); }

std::unique_ptr<Engine> create_engine(std::optional<std::string> data_root, std::optional<std::string> models_dir,
                                      std::optional<std::string> asr_lib, std::optional<std::string> worker_bin,
                                      std::optional<std::string> sherpa_lib) {
  auto e = std::make_unique<Engine>();
  e->data_root = data_root ? fs::path(*data_root) : storage::default_data_root();
  e->models_dir = models_dir ? fs::path(*models_dir) : storage::default_models_dir(e->data_root);
  {
    MutexLock lock(e->settings_mutex);  // no one else has the engine yet
    e->settings = storage::load_config_setting_aside(e->data_root, e->unreadable_settings);
  }
  e->archive_store = storage::open_archive_store(e->data_root);
  e->hotword_store = storage::open_hotword_store(e->data_root, &e->executor);
  e->voiceprint_store = diarization::open_voiceprint_store(e->data_root);
  e->asr_lib = asr_lib.value_or("");
  e->worker_bin = worker_bin.value_or("");
  e->sherpa_lib = sherpa_lib.value_or("");
  return e;
}

namespace {

// A download ends at its next check of the flag; pending learning is written.
void stop_background_work(Engine& e) EXCLUDES(e.download_mutex) {
  {
    MutexLock lock(e.download_mutex);
    if (e.download) e.download->cancel->store(true, std::memory_order_relaxed);
  }
  e.executor.shutdown();
}

}  // namespace

Engine::~Engine() { stop_background_work(*this); }

void destroy_engine(Engine* e) {
  // The background work ends first: none of it runs once the engine's parts start to go.
  stop_background_work(*e);
  // The loaded parts go first, in declaration order, while the lock keeps a last request out;
  // the other members then go as members do.
  {
    MutexLock lock(e->runtime_mutex);
    e->runtime_state.ensemble.reset();
    e->runtime_state.detector.reset();
    e->runtime_state.worker_client.reset();
    note_runtime_seen(*e);
  }
  delete e;
}

storage::AppConfig settings_snapshot(Engine& e) {
  MutexLock lock(e.settings_mutex);
  return e.settings;
}

Result<storage::AppConfig> update_settings(Engine& e, const json::Value& patch) {
  bool asr_changed = false, llm_changed = false;
  storage::AppConfig updated;
  {
    MutexLock lock(e.settings_mutex);
    json::Value merged = storage::app_config_to_json(e.settings);
    if (patch.is_object()) {
      for (auto it = patch.begin(); it != patch.end(); ++it)
        if (merged.contains(it.key())) merged[it.key()] = it.value();
    }
    auto read = storage::app_config_from_value(merged);
    if (!read) return read.error();
    // Refused when given, so no caller stores a folder the export would refuse later; a value
    // already stored (a hand edit) does not block changing other settings.
    if (patch.is_object() && patch.contains("obsidian_inbox_subdir"))
      if (auto inbox = storage::check_inbox_subdir(read->obsidian_vault_path, read->obsidian_inbox_subdir); !inbox)
        return inbox.error();
    if (auto saved = storage::save_config(e.data_root, *read); !saved) return saved.error();
    asr_changed = read->offline_tier != e.settings.offline_tier;
    llm_changed = read->llm_tier != e.settings.llm_tier;
    e.settings = *read;
    updated = std::move(read).value();
  }
  if (asr_changed || llm_changed) {
    MutexLock lock(e.runtime_mutex);
    if (asr_changed) {
      e.runtime_state.ensemble.reset();
      e.runtime_state.loaded_variant = AsrVariant::None;
    }
    if (llm_changed) {
      e.runtime_state.worker_client.reset();  // shuts the worker down
      e.runtime_state.loaded_tier = LlmTier::None;
    }
    note_runtime_seen(e);
  }
  return updated;
}

void note_runtime_seen(Engine& e, std::optional<bool> llm_ready) {
  e.runtime_seen.asr_loaded = e.runtime_state.ensemble != nullptr;
  e.runtime_seen.vad_loaded = e.runtime_state.detector != nullptr;
  // A worker just started answered its load; one that went is not ready.
  e.runtime_seen.llm_ready =
      e.runtime_state.worker_client != nullptr && llm_ready.value_or(e.runtime_seen.llm_ready.load());
}

RuntimeStatus runtime_status(Engine& e) {
  storage::AppConfig s = settings_snapshot(e);
  RuntimeStatus r;
  for (int i = 0; i < modelsync::kPackCount; ++i)
    r.packs.push_back(
        modelsync::pack_install_status(e.models_dir, modelsync::model_pack(static_cast<modelsync::PackId>(i))));
  // A meeting holds the engine lock for minutes: the page's status does not wait for it, it says
  // what was seen last, and the worker is not asked while it is busy.
  if (e.runtime_mutex.try_lock()) {
    MutexLock lock(e.runtime_mutex, std::adopt_lock);
    const bool llm_ready = e.runtime_state.worker_client && llm::worker_health(*e.runtime_state.worker_client);
    note_runtime_seen(e, llm_ready);
  }
  r.asr_loaded = e.runtime_seen.asr_loaded;
  r.vad_loaded = e.runtime_seen.vad_loaded;
  r.llm_ready = e.runtime_seen.llm_ready;
  r.active_asr_tier = s.offline_tier;
  r.active_llm_tier = s.llm_tier;
  r.active_tier = s.offline_tier;
  r.data_root = path_text(e.data_root);
  r.models_dir = path_text(e.models_dir);
  std::error_code marker_error;
  r.demo_models = fs::is_regular_file(e.models_dir / kDemonstrationModelsMarker, marker_error);
  auto mem = modelsync::physical_memory_bytes();
  r.ram_gb = modelsync::ram_gb_from(mem);
  r.recommended_tier = modelsync::recommend_lite_tier_from(mem) ? "lite" : "pro";
  r.recommended_llm_tier = std::string(modelsync::llm_tier_name(modelsync::recommend_llm_tier_from(mem)));
  return r;
}

std::optional<modelsync::DownloadStatus> download_status(Engine& e) {
  MutexLock lock(e.download_mutex);
  if (!e.download) return std::nullopt;
  return e.download->status->snapshot();
}

}  // namespace corvane::core
