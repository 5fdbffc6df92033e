// Dialogue archives and dictation session records under the data root.
#pragma once

#include "corvane/storage/safe_file.h"

namespace corvane::storage {

// Paths only; touches no file until an operation runs.
struct ArchiveStore {
  fs::path data_root;
};

ArchiveStore open_archive_store(const fs::path& data_root);

}  // namespace corvane::storage
