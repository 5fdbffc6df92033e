// The engine's one model download job: start, cancel, and the thread that runs it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/result.h"
#include "corvane/core/engine.h"
#include "corvane/modelsync/download_status.h"
#include "corvane/modelsync/downloader.h"
#include "corvane/modelsync/packs.h"

namespace corvane::core {

inline constexpr std::string_view kDownloadBusy = "已有正在进行的模型下载任务，请先等待或取消。";

// Runs a job body in the background; throws std::system_error when it cannot.
using ThreadStarter = std::function<void(std::function<void()> body)>;

// Puts a new job for `pack` in the slot and runs it on the engine's executor (or the given
// starter); refuses while the current job runs.
// Returns a copy of the new job's status (already "error" when no thread could be started).
Result<modelsync::DownloadStatus> start_model_download(Engine& e, modelsync::PackId pack,
                                                       std::optional<std::string> mirror) EXCLUDES(e.download_mutex);
// Asks the current job to stop; false only when no download was ever started.
bool cancel_model_download(Engine& e) EXCLUDES(e.download_mutex);

// For tests: start_model_download with the job run by `start_thread` instead of the executor.
Result<modelsync::DownloadStatus> testing_start_model_download(Engine& e, modelsync::PackId pack,
                                                               std::optional<std::string> mirror,
                                                               const ThreadStarter& start_thread)
    EXCLUDES(e.download_mutex);

}  // namespace corvane::core
