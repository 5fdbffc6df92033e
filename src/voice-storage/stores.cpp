#include "corvane/storage/archive.h"

namespace corvane::storage {

ArchiveStore open_archive_store(const fs::path& data_root) { return ArchiveStore{data_root}; }

}  // namespace corvane::storage
