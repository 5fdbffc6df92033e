/*
 * Runs the engine's single model download slot. start_job builds a fresh job with a shared status,
 * cancel flag and thread-active flag, and installs it under the download lock unless the current
 * job is busy. It then hands a body to a thread starter. The body captures only shared pointers
 * and copies, so it keeps running safely even if a later job replaces the slot. Every outcome,
 * including a thread that never started, ends up in the job's status.
 */
#include "corvane/core/download_jobs.h"

#include <system_error>

#include <fmt/format.h>

#include "corvane/common/reason.h"

namespace corvane::core {
namespace {

// A job is busy while it runs, and also while its thread exists without having left
// "idle": two threads on one ".part" file would interleave their writes.
bool job_busy(const DownloadJob& job) {
  std::string state = job.status->snapshot().state;
  if (modelsync::is_running_state(state)) return true;
  return state == modelsync::kStateIdle && job.thread_active->load();
}

// The job's body: every outcome lands in `status`.
void run_download_job(const fs::path& models_dir, const modelsync::ModelPack& pack,
                      const std::optional<std::string>& mirror, modelsync::SharedDownloadStatus& status,
                      const std::atomic<bool>& cancel, const modelsync::DownloaderOptions& options) {
  // The outcome is already in the status; nothing else reads it.
  (void)modelsync::download_pack(models_dir, pack, mirror, status, cancel, options);
}

Result<modelsync::DownloadStatus> start_job(Engine& e, modelsync::PackId pack, std::optional<std::string> mirror,
                                            const ThreadStarter& start_thread) EXCLUDES(e.download_mutex) {
  modelsync::ModelPack entry = modelsync::model_pack(pack);
  DownloadJob job;
  // The status is filled before the lock is taken; the job is not visible to anyone else until it
  // is assigned to e.download.
  job.status->reset(modelsync::new_download_status(pack, entry.files.size(), entry.total_bytes));
  modelsync::DownloaderOptions options;
  {
    MutexLock lock(e.download_mutex);
    // The busy check and the replacement happen within one hold of the lock, so two callers cannot
    // both install a job. A finished job is simply replaced, and its status is dropped.
    if (e.download && job_busy(*e.download)) return make_error(std::string(kDownloadBusy));
    e.download = job;
    options = e.download_options;
  }
  // The options are read under the download lock and copied into the body, so the thread never
  // touches e.download or download_options. Clearing active after the run is what lets job_busy
  // release the slot.
  auto body = [models_dir = e.models_dir, entry, mirror, status = job.status, cancel = job.cancel,
               active = job.thread_active, options] {
    run_download_job(models_dir, entry, mirror, *status, *cancel, options);
    active->store(false);
  };
  try {
    start_thread(std::move(body));
  } catch (const std::exception& ex) {
    // The body never ran, so thread_active is cleared here. Without this, the job would stay
    // "idle" with an active thread and count as busy forever.
    job.thread_active->store(false);
    MutexLock lock(job.status->mutex);
    job.status->status.state = modelsync::kStateError;
    job.status->status.error_message = fmt::format("download thread could not be started: {}", ex.what());
    job.status->status.error_reason = "下载无法开始：" + failure_words(ex.what());
  }
  return job.status->snapshot();
}

}  // namespace

Result<modelsync::DownloadStatus> start_model_download(Engine& e, modelsync::PackId pack,
                                                       std::optional<std::string> mirror) {
  // A refused post is turned into std::system_error, so start_job's catch records it as a start
  // failure.
  return start_job(e, pack, std::move(mirror), [&e](std::function<void()> body) {
    if (!e.executor.post(std::move(body)))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
}

Result<modelsync::DownloadStatus> testing_start_model_download(Engine& e, modelsync::PackId pack,
                                                               std::optional<std::string> mirror,
                                                               const ThreadStarter& start_thread) {
  return start_job(e, pack, std::move(mirror), start_thread);
}

bool cancel_model_download(Engine& e) {
  MutexLock lock(e.download_mutex);
  if (!e.download) return false;
  // The flag is set even if the current job has already finished.
  e.download->cancel->store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace corvane::core
