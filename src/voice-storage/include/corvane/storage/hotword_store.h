// The user's hotwords in user_hotwords.json.
#pragma once

#include <memory>
#include <mutex>

#include "corvane/storage/safe_file.h"

namespace corvane::storage {

// Holds the file path and the one lock every store operation takes.
struct HotwordStore {
  fs::path path;
  std::mutex mutex;
};

std::unique_ptr<HotwordStore> open_hotword_store(const fs::path& data_root);

}  // namespace corvane::storage
