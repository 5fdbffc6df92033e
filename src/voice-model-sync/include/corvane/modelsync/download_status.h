// The state of the one model download job, as the page sees it.
#pragma once

#include <cstdint>
#include <string>

#include "corvane/modelsync/packs.h"

namespace corvane::modelsync {

struct DownloadStatus {
  PackId pack_id = PackId::Pro;
  std::string state = "idle";
  std::string mirror_url;
  std::string current_file;
  uint64_t completed_files = 0;
  uint64_t total_files = 0;
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t speed_bytes_per_sec = 0;
  std::string error_message;
};

}  // namespace corvane::modelsync
