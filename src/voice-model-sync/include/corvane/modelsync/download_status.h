// The state of one model download job, as the page sees it, and its shared holder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/common/mutex.h"
#include "corvane/modelsync/packs.h"

namespace corvane::modelsync {

// The texts of `DownloadStatus::state`; "probing" and "downloading" mean the job is running.
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateProbing = "probing";
inline constexpr std::string_view kStateDownloading = "downloading";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateCancelled = "cancelled";
inline constexpr std::string_view kStateError = "error";

struct DownloadStatus {
  PackId pack_id = PackId::Pro;
  std::string state{kStateIdle};
  std::string mirror_url;        // empty until chosen
  std::string current_file;      // empty at the start and after completion
  uint64_t completed_files = 0;  // skipped files included
  uint64_t total_files = 0;
  uint64_t downloaded_bytes = 0;  // skipped sizes, resumed and received bytes
  uint64_t total_bytes = 0;
  uint64_t speed_bytes_per_sec = 0;
  std::string error_message;  // set in state "error" only
  std::string error_reason;   // the same failure in the user's words
};

// "probing" or "downloading".
bool is_running_state(std::string_view state);

// A job's first status: "idle", counters 0, the pack's file count and size.
DownloadStatus new_download_status(PackId pack, uint64_t total_files, uint64_t total_bytes);

// A status shared by the job's thread and its readers.
struct SharedDownloadStatus {
  Mutex mutex;
  DownloadStatus status GUARDED_BY(mutex);

  DownloadStatus snapshot() EXCLUDES(mutex) {
    MutexLock lock(mutex);
    return status;
  }
  void reset(DownloadStatus fresh) EXCLUDES(mutex) {
    MutexLock lock(mutex);
    status = std::move(fresh);
  }
};

}  // namespace corvane::modelsync
