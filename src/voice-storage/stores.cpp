#include "corvane/storage/archive.h"
#include "corvane/storage/hotword_store.h"

namespace corvane::storage {

ArchiveStore open_archive_store(const fs::path& data_root) { return ArchiveStore{data_root}; }

std::unique_ptr<HotwordStore> open_hotword_store(const fs::path& data_root) {
  auto store = std::make_unique<HotwordStore>();
  store->path = data_root / "user_hotwords.json";
  return store;
}

}  // namespace corvane::storage
