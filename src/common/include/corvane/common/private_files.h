// Folders and files only the user may read, and flushing a file to stable storage: shared by the
// core's stores and the application's meeting tracks.
#pragma once

#include <filesystem>

namespace corvane {

// Creates the folder (and its parents) and sets it to 0700. 0 on success, ELOOP when the path
// itself is a symbolic link (it is refused, never followed), else the failing call's errno.
int ensure_private_dir(const std::filesystem::path& path);

// Flushes a file's data and metadata to stable storage (on macOS past the drive's cache),
// retried while interrupted; 0, or -1 with errno set.
int full_sync(int fd);

// Flushes the folder's entries, so a file just created in it survives a power cut; 0, or -1
// with errno set.
int sync_dir(const std::filesystem::path& dir);

}  // namespace corvane
