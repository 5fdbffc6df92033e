#include "corvane/storage/archive.h"

#include "archive_caches.h"

namespace corvane::storage {

ArchiveStore open_archive_store(const fs::path& data_root) {
  return ArchiveStore{data_root, std::make_shared<detail::ArchiveCaches>()};
}

}  // namespace corvane::storage
