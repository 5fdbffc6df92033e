// Whether OpenGL here would be drawn by the processor (Mesa's llvmpipe, as under Xvfb, in most
// virtual machines and remote desktops). The rule works on facts the machine and its display are
// asked for once, without creating an OpenGL context, so that it can be checked without them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display, whose header's macros would leak into every includer

namespace corvane::app::linux_desktop {

// A render node this user can open.
struct RenderNode {
  std::string kernel_driver;  // its device's driver: "i915", "amdgpu", "virtio_gpu"; empty when unknown
  // For "virtio_gpu" and "vmwgfx" (VMware, and VirtualBox's VMSVGA adapter): whether the host
  // offers 3D, without which Mesa gives up on the node.
  bool host_3d = true;
  bool operator==(const RenderNode&) const = default;
};

// The X server's ways for a client to draw on the GPU itself. Mesa reaches the GPU from an X
// client only through one of them; without both (Xvnc, Xephyr, Xvfb) it draws with llvmpipe
// whatever the machine has.
struct XDirectRendering {
  bool dri3 = false;
  bool dri2 = false;
  bool operator==(const XDirectRendering&) const = default;
};

struct GlFacts {
  std::optional<std::string> always_software;  // LIBGL_ALWAYS_SOFTWARE as set
  std::vector<RenderNode> nodes;
  std::vector<std::string> mesa_drivers;     // installed DRI drivers by name ("iris" for iris_dri.so)
  std::optional<XDirectRendering> x_server;  // absent when the display is not an X server's (Wayland)
};

// A boolean variable as Mesa reads it: 1, y, yes, t, true and 0, n, no, f, false, letters in any
// case; `otherwise` for anything else and when unset.
bool mesa_boolean(const std::optional<std::string>& value, bool otherwise);

// Software when Mesa's switch says so, when the X server offers no direct rendering, or when no
// node has an installed Mesa driver that can drive it (NVIDIA's own kernel driver counts as one:
// it comes with an OpenGL of its own).
bool gl_renders_in_software(const GlFacts& facts);

// The facts of this machine: the render nodes under `dev_dri` that open, their drivers from
// `sys_drm` (as /sys/class/drm) and, for virtual GPUs, whether their host offers 3D, and the DRI
// drivers in `mesa_dirs`.
GlFacts gather_gl_facts(const std::filesystem::path& dev_dri, const std::filesystem::path& sys_drm,
                        const std::vector<std::filesystem::path>& mesa_dirs, const char* always_software);

// The direct rendering `display`'s server offers, from its list of extensions.
XDirectRendering x_direct_rendering(_XDisplay* display);

// The folders Mesa loads its drivers from: those of `drivers_path` (LIBGL_DRIVERS_PATH) when
// set, else the one beside the system's libraries.
std::vector<std::filesystem::path> mesa_driver_dirs(const char* drivers_path);

// The same from /dev/dri, /sys/class/drm, the folders Mesa loads its drivers from, the
// environment and GTK's display (the one WebKit draws on), which must be open.
bool gl_renders_in_software();

}  // namespace corvane::app::linux_desktop
