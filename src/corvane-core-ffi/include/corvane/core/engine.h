// The engine behind the C handle: paths, settings, stores, loaded models, download slot, and
// the one executor that runs the engine's background work (learning writes, downloads) and lends
// its free threads to the meeting's clustering.
//
// Lock order, stated by the annotations below and checked by clang: the settings lock is never
// held together with the engine lock (a function that takes either excludes both); under the
// engine lock (runtime_state) only the worker client's lock or the recogniser's transcription and
// detector locks are taken, those two inside the recogniser's own calls and in that order; under
// the download lock only the current job's status lock. The hotword and voiceprint stores lock
// for one operation each.
// The engine lock is held across a meeting's recognition and analysis (minutes with real
// models): only calls that use the loaded parts wait for it. The page's reads never do; the
// runtime status then reports what was last seen under it (runtime_seen).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/asr/ensemble.h"
#include "corvane/asr/vad.h"
#include "corvane/common/executor.h"
#include "corvane/common/json.h"
#include "corvane/common/mutex.h"
#include "corvane/common/result.h"
#include "corvane/diarization/voiceprints.h"
#include "corvane/llm/client.h"
#include "corvane/modelsync/download_status.h"
#include "corvane/modelsync/downloader.h"
#include "corvane/modelsync/packs.h"
#include "corvane/storage/archive.h"
#include "corvane/storage/config.h"
#include "corvane/storage/hotword_store.h"

namespace corvane::core {

namespace fs = std::filesystem;

inline constexpr int32_t kWorkerThreads = 4;       // what the engine asks the worker for
inline constexpr int32_t kDiarizationThreads = 4;  // and the speaker toolkit, per track
// A download takes one for its whole run, learning writes another; a long meeting's clustering
// borrows what is free for its first fill. Threads start only when work waits for one.
inline constexpr std::size_t kBackgroundThreads = 4;

enum class AsrVariant : uint8_t { Full = 0, Lite = 1, None = 2 };
enum class LlmTier : uint8_t { Lite = 0, Pro = 1, Ultra = 2, Max = 3, None = 4 };

// Everything loaded, guarded by the engine lock.
struct RuntimeState {
  std::unique_ptr<asr::AsrEnsemble> ensemble;        // present when the recogniser is loaded
  std::shared_ptr<asr::SileroVad> detector;          // the engine's own, for meetings
  std::unique_ptr<llm::WorkerClient> worker_client;  // present while a worker process is held
  AsrVariant loaded_variant = AsrVariant::None;
  LlmTier loaded_tier = LlmTier::None;
};

// One model download: its status under its own lock and a cancel flag, shared with its thread.
// The loaded parts as last seen under the engine lock, for a status asked while it is held.
struct RuntimeSeen {
  std::atomic<bool> asr_loaded{false};
  std::atomic<bool> vad_loaded{false};
  std::atomic<bool> llm_ready{false};  // a worker is held and last answered its health check
};

struct DownloadJob {
  std::shared_ptr<modelsync::SharedDownloadStatus> status = std::make_shared<modelsync::SharedDownloadStatus>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // True until the job's thread has returned or failed to start: an "idle" job whose
  // thread has not begun yet still owns the pack's ".part" files.
  std::shared_ptr<std::atomic<bool>> thread_active = std::make_shared<std::atomic<bool>>(true);
};

struct Engine {
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Cancels the download and waits for the executor's work before any member goes.
  ~Engine();

  // First made, last gone: the stores hand it their work.
  Executor executor{kBackgroundThreads};

  fs::path data_root;
  fs::path models_dir;
  fs::path asr_lib;
  fs::path worker_bin;
  fs::path sherpa_lib;

  Mutex settings_mutex;
  storage::AppConfig settings GUARDED_BY(settings_mutex);
  // Where the settings file the engine could not read at its start now is, until a page took it
  // to tell the user ("bootstrap" with "take_settings_notice").
  std::optional<fs::path> unreadable_settings GUARDED_BY(settings_mutex);

  storage::ArchiveStore archive_store;
  std::unique_ptr<storage::HotwordStoreHandle> hotword_store;
  std::unique_ptr<diarization::VoiceprintStore> voiceprint_store;

  Mutex runtime_mutex ACQUIRED_BEFORE(llm::WorkerClient::mutex);  // the engine lock
  RuntimeState runtime_state GUARDED_BY(runtime_mutex);
  RuntimeSeen runtime_seen;

  Mutex download_mutex ACQUIRED_BEFORE(modelsync::SharedDownloadStatus::mutex);
  std::optional<DownloadJob> download GUARDED_BY(download_mutex);
  // The product's network settings; tests aim them at loopback.
  modelsync::DownloaderOptions download_options GUARDED_BY(download_mutex);
  // Compute threads of each recogniser session, the worker and the speaker toolkit. Their threads
  // spin on each other, so tests on tiny models take one: on a busy machine more only wait.
  int32_t recogniser_threads = asr::kRecogniserThreads;
  int32_t worker_threads = kWorkerThreads;
  int32_t diarization_threads = kDiarizationThreads;
};

// A file the demonstration models' folder holds (written by scripts/run.sh): their random
// weights recognise nothing, which the application and the page say.
inline constexpr char kDemonstrationModelsMarker[] = "demonstration-models.txt";

struct RuntimeStatus {
  bool demo_models = false;  // the models folder holds kDemonstrationModelsMarker
  bool asr_loaded = false;
  bool vad_loaded = false;
  bool llm_ready = false;
  std::string active_asr_tier;
  std::string active_llm_tier;
  std::string active_tier;
  std::string data_root;
  std::string models_dir;
  uint64_t ram_gb = 0;
  std::string recommended_tier;
  std::string recommended_llm_tier;
  std::vector<modelsync::PackStatus> packs;
};

// Builds the engine from the optional paths; reads config.json (defaults on any fault). Never fails.
std::unique_ptr<Engine> create_engine(std::optional<std::string> data_root, std::optional<std::string> models_dir,
                                      std::optional<std::string> asr_lib, std::optional<std::string> worker_bin,
                                      std::optional<std::string> sherpa_lib);
// Cancels the download, waits for the background work, releases the loaded parts under the engine
// lock (the worker is shut down and waited for), then the rest. No thread of the engine is left.
void destroy_engine(Engine* e) EXCLUDES(e->settings_mutex, e->runtime_mutex, e->download_mutex);
storage::AppConfig settings_snapshot(Engine& e) EXCLUDES(e.settings_mutex, e.runtime_mutex);
// Merges a patch over the settings, saves, swaps, and unloads what a tier change invalidates.
// A patch giving an inbox folder the export would refuse is refused whole and nothing is saved.
Result<storage::AppConfig> update_settings(Engine& e, const json::Value& patch)
    EXCLUDES(e.settings_mutex, e.runtime_mutex);
RuntimeStatus runtime_status(Engine& e) EXCLUDES(e.settings_mutex, e.runtime_mutex);
// The current job's status, or nothing when no download was started.
std::optional<modelsync::DownloadStatus> download_status(Engine& e) EXCLUDES(e.download_mutex);

// Records the loaded parts in runtime_seen, after each change of them.
void note_runtime_seen(Engine& e, std::optional<bool> llm_ready = std::nullopt) REQUIRES(e.runtime_mutex);

// Brings the loaded detector, recogniser and worker in line with the settings; an error text on failure.
Status ensure_runtime_loaded(Engine& e) EXCLUDES(e.settings_mutex, e.runtime_mutex);

// Path text with invalid UTF-8 replaced.
std::string path_text(const fs::path& p);

}  // namespace corvane::core
