#include "corvane/storage/archive.h"

#include "archive_caches.h"

namespace corvane::storage {

ArchiveStore open_archive_store(const fs::path& data_root) {
  // What writers that died left in the data root's folders goes at start; the stores' own writes
  // clean up only the folder they write in.
  for (const fs::path& dir :
       {data_root, data_root / "output-archive", data_root / "dialogue-archives", data_root / "Private" / "archive"})
    remove_stale_temporaries(dir);
  return ArchiveStore{data_root, std::make_shared<detail::ArchiveCaches>()};
}

}  // namespace corvane::storage
