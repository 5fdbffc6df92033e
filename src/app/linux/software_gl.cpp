#include "corvane/app/linux/software_gl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "corvane/common/utf8.h"

// Last: Xlib's macros (None, Bool, Status) would rename names in the headers above.
#include <gdk/gdkx.h>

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
  if ((node.kernel_driver == "virtio_gpu" || node.kernel_driver == "vmwgfx") && !node.host_3d) return false;
  return std::ranges::any_of(mesa_drivers_for(node.kernel_driver),
                             [&](std::string_view mesa) { return std::ranges::count(installed, mesa) > 0; });
}

// vmwgfx's DRM_VMW_GET_PARAM with DRM_VMW_PARAM_3D, as Mesa's svga driver asks before giving up
// on a device without 3D (the kernel's header for it is not installed everywhere).
struct VmwGetParam {
  std::uint64_t value = 0;
  std::uint32_t param = 0;
  std::uint32_t pad = 0;
};
constexpr unsigned long kVmwGetParam = _IOWR('d', 0x40 + 0, VmwGetParam);
constexpr std::uint32_t kVmwParam3d = 2;

bool vmw_host_3d(int fd) {
  VmwGetParam ask;
  ask.param = kVmwParam3d;
  return ::ioctl(fd, kVmwGetParam, &ask) == 0 && ask.value != 0;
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
  if (facts.x_server && !facts.x_server->dri3 && !facts.x_server->dri2) return true;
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
    RenderNode node;
    const fs::path device = sys_drm / name / "device";
    std::error_code link_ec;
    const fs::path driver = fs::read_symlink(device / "driver", link_ec);
    if (!link_ec) node.kernel_driver = driver.filename().string();
    // The virtio device's feature bits as 0s and 1s, lowest first; the first is 3D (virgl).
    if (node.kernel_driver == "virtio_gpu") node.host_3d = std::ifstream(device / "features").get() == '1';
    // A VMware or VirtualBox guest whose host gives no 3D says so only when asked.
    if (node.kernel_driver == "vmwgfx") node.host_3d = vmw_host_3d(fd);
    ::close(fd);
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

XDirectRendering x_direct_rendering(_XDisplay* display) {
  const auto offers = [&](const char* name) {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(display, name, &opcode, &event, &error) != 0;
  };
  return {.dri3 = offers("DRI3"), .dri2 = offers("DRI2")};
}

bool gl_renders_in_software() {
  GlFacts facts = gather_gl_facts("/dev/dri", "/sys/class/drm", mesa_driver_dirs(std::getenv("LIBGL_DRIVERS_PATH")),
                                  std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display))
    facts.x_server = x_direct_rendering(gdk_x11_display_get_xdisplay(display));
  return gl_renders_in_software(facts);
}

}  // namespace corvane::app::linux_desktop
