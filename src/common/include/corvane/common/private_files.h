// Folders and files only the user may read, and flushing a file to stable storage: shared by the
// core's stores and the application's meeting tracks.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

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

// Gives the file open as `fd` the name `target`, never replacing a file there (EEXIST then).
// `temp` is the file's temporary name in the same folder, empty for an unnamed (O_TMPFILE) file;
// a named one loses its temporary name either way. Where the filesystem has no second names,
// the temporary is renamed without replacing, or, lacking that too, the content is copied into
// a file created exclusively. 0, or the failing call's errno.
int link_new_file(int fd, const std::string& temp, const std::filesystem::path& target);

// A hidden name beside `path` to write its bytes under before they take its name:
// ".<name>.<16 hex>.tmp" in the same folder, the one temporary name of every writer in the data
// root, which remove_dead_temporaries() removes once its writer is gone.
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// A writer's temporary: ".<name>.<16 hex>.tmp" as temp_sibling() makes it.
bool is_temporary_name(std::string_view name);

// Whose folder a clean-up runs in, which decides what it may take there as a temporary.
enum class TemporaryFolder {
  // A folder the user keeps files in (a vault's inbox): only files named as temp_sibling() names them.
  users,
  // A folder of the data root: such files, and such folders (a dialogue being published).
  data_root,
  // The meetings folder: as the data root, and ".new-" and six letters or digits, the names
  // mkostemp gave its files in earlier versions.
  meetings,
};

// How old a temporary must be before it is taken for a dead writer's.
struct TemporaryMargins {
  std::chrono::seconds locked{60};  // a file whose lock could be taken, and a folder
  // A file on a filesystem that refuses locks: nothing tells a live writer's apart but its age.
  std::chrono::seconds unlocked{3600};
};
// Removes from `dir`, a folder of `whose`, what writers that died left (never following a link):
// a temporary file once its lock can be taken (a writer that locks its temporary keeps it for as
// long as it lives) and its last change is older than `margins.locked`, or older than
// `margins.unlocked` where the filesystem refuses locks; a temporary folder once older than
// `margins.locked`. `flock` answers the locks (tests answer as other filesystems do). Failures are
// dropped: whoever called this succeeded or failed on its own.
void remove_dead_temporaries(const std::filesystem::path& dir, TemporaryFolder whose, TemporaryMargins margins = {},
                             int (*flock)(int fd, int operation) = nullptr);

// Creates `path` holding `bytes` with `mode`, whole or not at all, never replacing a file: the
// bytes go to an unnamed file (where the filesystem has none, a hidden ".<name>.<16 hex>.tmp"
// sibling), are flushed, then linked in place. 0, or the failing call's errno.
int create_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Writes all of `bytes` at the descriptor's offset; 0, or the errno.
int write_all(int fd, std::string_view bytes);

}  // namespace corvane
