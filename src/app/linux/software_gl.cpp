#include "corvane/app/linux/software_gl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "corvane/common/utf8.h"

namespace corvane::app::linux_desktop {
namespace {

namespace fs = std::filesystem;

// Mesa names a node's driver after the kernel's, except where one kernel driver serves chips
// Mesa splits between drivers by generation.
std::vector<std::string_view> mesa_drivers_for(std::string_view kernel_driver) {
  if (kernel_driver == "i915") return {"iris", "crocus", "i915", "i965"};
  if (kernel_driver == "xe") return {"iris"};
  if (kernel_driver == "amdgpu") return {"radeonsi"};
  if (kernel_driver == "radeon") return {"r600", "r300", "radeonsi"};
  return {kernel_driver};
}

bool drivable(const RenderNode& node, const std::vector<std::string>& installed) {
  if (node.kernel_driver.empty()) return false;
  // NVIDIA's own kernel driver comes with its own OpenGL, which draws on the GPU without Mesa.
  if (node.kernel_driver == "nvidia") return true;
  if (node.kernel_driver == "virtio_gpu" && !node.host_3d) return false;
  return std::ranges::any_of(mesa_drivers_for(node.kernel_driver),
                             [&](std::string_view mesa) { return std::ranges::count(installed, mesa) > 0; });
}

}  // namespace

bool mesa_boolean(const std::optional<std::string>& value, bool otherwise) {
  if (!value) return otherwise;
  const std::string word = utf8::ascii_lower(*value);
  for (const char* yes : {"1", "y", "yes", "t", "true"})
    if (word == yes) return true;
  for (const char* no : {"0", "n", "no", "f", "false"})
    if (word == no) return false;
  return otherwise;
}

bool gl_renders_in_software(const GlFacts& facts) {
  if (mesa_boolean(facts.always_software, false)) return true;
  return std::ranges::none_of(facts.nodes, [&](const RenderNode& node) { return drivable(node, facts.mesa_drivers); });
}

GlFacts gather_gl_facts(const fs::path& dev_dri, const fs::path& sys_drm, const std::vector<fs::path>& mesa_dirs,
                        const char* always_software) {
  GlFacts facts;
  if (always_software) facts.always_software = always_software;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dev_dri, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("renderD")) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;  // Mesa could not open it either
    ::close(fd);
    RenderNode node;
    const fs::path device = sys_drm / name / "device";
    std::error_code link_ec;
    const fs::path driver = fs::read_symlink(device / "driver", link_ec);
    if (!link_ec) node.kernel_driver = driver.filename().string();
    // The virtio device's feature bits as 0s and 1s, lowest first; the first is 3D (virgl).
    if (node.kernel_driver == "virtio_gpu") node.host_3d = std::ifstream(device / "features").get() == '1';
    facts.nodes.push_back(std::move(node));
  }
  constexpr std::string_view kSuffix = "_dri.so";
  for (const fs::path& dir : mesa_dirs) {
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > kSuffix.size() && name.ends_with(kSuffix))
        facts.mesa_drivers.push_back(name.substr(0, name.size() - kSuffix.size()));
    }
  }
  return facts;
}

// Mesa's loader takes only the user's folders when given (not in a program running with another
// user's rights), otherwise the one it was built for: "dri" beside the system's libraries.
std::vector<fs::path> mesa_driver_dirs(const char* drivers_path) {
  std::vector<fs::path> dirs;
  if (drivers_path && geteuid() == getuid()) {
    for (std::string_view rest = drivers_path; !rest.empty();) {
      const auto colon = rest.find(':');
      if (colon != 0) dirs.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return dirs;
  }
  Dl_info glib{};
  if (dladdr(reinterpret_cast<void*>(&g_free), &glib) && glib.dli_fname)
    dirs.push_back(fs::path(glib.dli_fname).parent_path() / "dri");
  return dirs;
}

bool gl_renders_in_software() {
  return gl_renders_in_software(gather_gl_facts("/dev/dri", "/sys/class/drm",
                                                mesa_driver_dirs(std::getenv("LIBGL_DRIVERS_PATH")),
                                                std::getenv("LIBGL_ALWAYS_SOFTWARE")));
}

}  // namespace corvane::app::linux_desktop
