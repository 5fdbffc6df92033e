/*
 * Finds the running executable through the /proc/self/exe link, and the install's library folder,
 * resource folder and audio-tap helper relative to it. Each lookup gives nothing when the path is
 * missing, of the wrong kind or, for the helper, not executable. Filesystem errors also give
 * nothing.
 */
#include "corvane/app/install_paths.h"

#include <unistd.h>

namespace corvane::app {
namespace fs = std::filesystem;
namespace {

// `relative` under the executable's parent folder, when that folder exists.
std::optional<fs::path> folder_beside(const fs::path& executable, const fs::path& relative) {
  // lexically_normal folds the "..": an executable in /usr/bin with "../lib/corvane" gives
  // /usr/lib/corvane.
  const fs::path dir = (executable.parent_path() / relative).lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace

std::optional<fs::path> self_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<fs::path> private_frameworks_dir(const fs::path& executable) {
  return folder_beside(executable, "../lib/corvane");
}

std::optional<fs::path> resource_dir(const fs::path& executable) {
  return folder_beside(executable, "../share/corvane");
}

std::optional<fs::path> tap_helper_path(const fs::path& executable) {
  const fs::path helper = executable.parent_path() / "corvane-audio-tap";
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec) || ::access(helper.c_str(), X_OK) != 0) return std::nullopt;
  return helper;
}

}  // namespace corvane::app
