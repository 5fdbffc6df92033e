#include "corvane/app/install_paths.h"

#include <unistd.h>

namespace corvane::app {
namespace fs = std::filesystem;

std::optional<fs::path> self_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<fs::path> private_frameworks_dir(const fs::path& executable) {
  const fs::path dir = (executable.parent_path() / ".." / "lib" / "corvane").lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<fs::path> tap_helper_path(const fs::path& executable) {
  const fs::path helper = executable.parent_path() / "corvane-audio-tap";
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec) || ::access(helper.c_str(), X_OK) != 0) return std::nullopt;
  return helper;
}

}  // namespace corvane::app
