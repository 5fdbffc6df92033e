// Whether OpenGL here would be drawn by the processor (Mesa's llvmpipe, as under Xvfb, in most
// virtual machines and remote desktops). The rule works on facts the machine is asked for once,
// so that it can be checked without the machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app::linux_desktop {

// A render node this user can open.
struct RenderNode {
  std::string kernel_driver;  // its device's driver: "i915", "amdgpu", "virtio_gpu"; empty when unknown
  bool host_3d = true;        // for "virtio_gpu": whether the host offers 3D, without which Mesa gives up
  bool operator==(const RenderNode&) const = default;
};

struct GlFacts {
  std::optional<std::string> always_software;  // LIBGL_ALWAYS_SOFTWARE as set
  std::vector<RenderNode> nodes;
  std::vector<std::string> mesa_drivers;  // installed DRI drivers by name ("iris" for iris_dri.so)
};

// A boolean variable as Mesa reads it: 1, y, yes, t, true and 0, n, no, f, false, letters in any
// case; `otherwise` for anything else and when unset.
bool mesa_boolean(const std::optional<std::string>& value, bool otherwise);

// Software when Mesa's switch says so, or when no node has an installed Mesa driver that can drive
// it (NVIDIA's own kernel driver counts as one: it comes with an OpenGL of its own).
bool gl_renders_in_software(const GlFacts& facts);

// The facts of this machine: the render nodes under `dev_dri` that open, their drivers from
// `sys_drm` (as /sys/class/drm), and the DRI drivers in `mesa_dirs`.
GlFacts gather_gl_facts(const std::filesystem::path& dev_dri, const std::filesystem::path& sys_drm,
                        const std::vector<std::filesystem::path>& mesa_dirs, const char* always_software);

// The folders Mesa loads its drivers from: those of `drivers_path` (LIBGL_DRIVERS_PATH) when
// set, else the one beside the system's libraries.
std::vector<std::filesystem::path> mesa_driver_dirs(const char* drivers_path);

// The same from /dev/dri, /sys/class/drm, the folders Mesa loads its drivers from and the environment.
bool gl_renders_in_software();

}  // namespace corvane::app::linux_desktop
