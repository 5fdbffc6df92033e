// Whether the workbench paints without OpenGL: Mesa's switch, the render nodes, Mesa's drivers
// and the X server's direct rendering.
#include "corvane/app/linux/software_gl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/testing/support.h"

// Last: Xlib's macros (None, Bool, Status) would rename names in the headers above.
#include <X11/Xlib.h>

namespace corvane::app::linux_desktop {
namespace {

namespace fs = std::filesystem;

// mesa_boolean takes the switch's value as an optional string and a default, and answers the
// default for anything it does not read as a boolean.
TEST(SoftwareGl, ReadsBooleansAsMesaDoes) {
  for (const char* yes : {"1", "y", "Y", "yes", "YES", "t", "true", "True"}) {
    EXPECT_TRUE(mesa_boolean(std::string(yes), false)) << yes;
  }
  for (const char* no : {"0", "n", "No", "f", "false", "FALSE"}) {
    EXPECT_FALSE(mesa_boolean(std::string(no), true)) << no;
  }
  // Anything else leaves Mesa's default, either way.
  for (bool otherwise : {false, true}) {
    EXPECT_EQ(mesa_boolean(std::nullopt, otherwise), otherwise);
    // Exact matches only: no surrounding spaces, no prefixes such as "ye", no extra digits such as
    // "01", and no "on" or "off", even though the case of a word does not matter.
    for (const char* other : {"", "2", "on", "off", " 1", "yes ", "ye", "01"}) {
      EXPECT_EQ(mesa_boolean(std::string(other), otherwise), otherwise) << '"' << other << '"';
    }
  }
}

// Each case is a GlFacts built in field order: the switch's raw value, the render nodes (kernel
// driver, optionally whether the host offers 3D), Mesa's driver names and, optionally, what the X
// server offers.
TEST(SoftwareGl, HardwareOnlyWhereMesaHasTheNodesDriver) {
  const std::vector<std::string> all_mesa = {"iris",    "crocus",     "i915",   "radeonsi", "r600",      "r300",
                                             "nouveau", "virtio_gpu", "vmwgfx", "swrast",   "kms_swrast"};
  struct Case {
    const char* what;
    GlFacts facts;
    bool software;
  };
  // The rules these cases pin down: a switch Mesa reads as a boolean decides alone, even "false"
  // with no GPU at all; otherwise one usable node whose driver Mesa has is enough; a virtual GPU
  // needs 3D; an X server offering neither DRI3 nor DRI2 forces software, while no x_server entry
  // leaves it out of the decision.
  const Case cases[] = {
      {"no node", {std::nullopt, {}, all_mesa}, true},
      {"intel", {std::nullopt, {{"i915"}}, all_mesa}, false},
      {"intel, only its older generation's driver", {std::nullopt, {{"i915"}}, {"crocus"}}, false},
      {"intel without its user-space driver", {std::nullopt, {{"i915"}}, {"swrast", "kms_swrast"}}, true},
      {"amd", {std::nullopt, {{"amdgpu"}}, {"radeonsi"}}, false},
      {"amd with only an older chip's driver", {std::nullopt, {{"amdgpu"}}, {"r600", "r300"}}, true},
      {"older amd", {std::nullopt, {{"radeon"}}, {"r300"}}, false},
      {"nouveau", {std::nullopt, {{"nouveau"}}, all_mesa}, false},
      {"virtual GPU with 3D", {std::nullopt, {{"virtio_gpu", true}}, all_mesa}, false},
      {"virtual GPU without 3D", {std::nullopt, {{"virtio_gpu", false}}, all_mesa}, true},
      {"vmware with 3D", {std::nullopt, {{"vmwgfx", true}}, all_mesa}, false},
      {"vmware without 3D", {std::nullopt, {{"vmwgfx", false}}, all_mesa}, true},
      {"virtualbox's VMSVGA adapter, 3D off", {std::nullopt, {{"vmwgfx", false}}, {"vmwgfx", "swrast"}}, true},
      {"virtualbox's own adapter", {std::nullopt, {{"vboxvideo"}}, all_mesa}, true},
      {"memory-only nodes", {std::nullopt, {{"vgem"}, {"vkms"}}, all_mesa}, true},
      {"driver unknown", {std::nullopt, {{""}}, all_mesa}, true},
      {"nvidia's own driver", {std::nullopt, {{"nvidia"}}, {"swrast"}}, false},
      {"any one node will do", {std::nullopt, {{"virtio_gpu", false}, {"i915"}}, all_mesa}, false},
      {"switched to software", {"1", {{"i915"}}, all_mesa}, true},
      {"switched to software, Mesa's way", {"Yes", {{"i915"}}, all_mesa}, true},
      {"switched off", {"no", {{"i915"}}, all_mesa}, false},
      {"switched off, no GPU", {"false", {}, all_mesa}, true},
      {"switch not a boolean", {"on", {{"i915"}}, all_mesa}, false},
      // The display's server: Mesa reaches the GPU from an X client only through DRI3 or DRI2.
      {"Xorg with DRI3 and DRI2", {std::nullopt, {{"i915"}}, all_mesa, XDirectRendering{true, true}}, false},
      {"Xwayland, DRI3 alone", {std::nullopt, {{"amdgpu"}}, all_mesa, XDirectRendering{true, false}}, false},
      {"an older Xorg, DRI2 alone", {std::nullopt, {{"radeon"}}, all_mesa, XDirectRendering{false, true}}, false},
      {"Xvnc on an intel machine", {std::nullopt, {{"i915"}}, all_mesa, XDirectRendering{}}, true},
      {"Xephyr on an amd machine", {std::nullopt, {{"amdgpu"}}, all_mesa, XDirectRendering{}}, true},
      {"Xvnc on nvidia's own driver", {std::nullopt, {{"nvidia"}}, {"swrast"}, XDirectRendering{}}, true},
      {"Xvfb, no node", {std::nullopt, {}, all_mesa, XDirectRendering{}}, true},
      {"Xorg with DRI3 over an undrivable node",
       {std::nullopt, {{"i915"}}, {"swrast"}, XDirectRendering{true, true}},
       true},
      {"vmware without 3D under Xorg",
       {std::nullopt, {{"vmwgfx", false}}, all_mesa, XDirectRendering{true, true}},
       true},
  };
  // The case's label is printed on failure, so a broken rule names its case.
  for (const Case& c : cases) EXPECT_EQ(gl_renders_in_software(c.facts), c.software) << c.what;
}

// A small /dev/dri, /sys/class/drm and Mesa driver folder, as the machine lays them out.
TEST(SoftwareGl, GathersTheNodesThatOpenTheirDriversAndMesasDrivers) {
  corvane::testing::TempDir root{"corvane-gl"};
  const fs::path dev = root.path() / "dev", sys = root.path() / "sys", dri = root.path() / "dri";
  for (const auto& dir : {dev, sys, dri}) fs::create_directories(dir);
  // Builds one node: an openable file under dev and, under sys, a device folder with an optional
  // driver link and an optional features file.
  const auto node = [&](const char* name, const char* driver, const char* features = nullptr) {
    std::ofstream(dev / name).put('\0');
    const fs::path device = sys / name / "device";
    fs::create_directories(device);
    // The link's target need not exist; its last component is the driver name the expected nodes
    // carry.
    if (driver) fs::create_directory_symlink(fs::path("../../../bus/pci/drivers") / driver, device / "driver");
    if (features) std::ofstream(device / "features") << features << '\n';
  };
  // card0 is not a render node, so its i915 appears only once in the expected list, through
  // renderD128.
  node("card0", "i915");  // a display node: Mesa renders through the render node
  node("renderD128", "i915");
  // These two feature strings differ only in their first characters, and the expected list holds
  // one virtio_gpu without 3D and one with it.
  node("renderD129", "virtio_gpu", "0100000000000000000000000000000000000000000000000000000000000000");
  node("renderD130", "virtio_gpu", "1100000000000000000000000000000000000000000000000000000000000000");
  // No driver link: the expected list holds this node with an empty driver and host_3d true.
  node("renderD131", nullptr);
  // Not the kernel's device: asked whether its host offers 3D, it does not answer, as Mesa then
  // takes for no.
  node("renderD133", "vmwgfx");
  // Only a non-root user is refused the file, so the unopenable amdgpu node is only made then, and
  // the expected list holds no amdgpu either way.
  if (geteuid() != 0) {  // root opens any file
    node("renderD132", "amdgpu");
    fs::permissions(dev / "renderD132", fs::perms::none);
  }
  // Only names of the form <driver>_dri.so with a non-empty driver count: "_dri.so", README and
  // the video library are ignored.
  for (const char* file : {"iris_dri.so", "swrast_dri.so", "_dri.so", "README", "iris_drv_video.so"})
    std::ofstream(dri / file).put('\0');

  // The absent folder comes first to show that a missing search folder is skipped without error.
  GlFacts facts = gather_gl_facts(dev, sys, {root.path() / "absent", dri}, "0");
  EXPECT_EQ(facts.always_software, "0");
  // Sorted because directory listing order is not fixed.
  std::ranges::sort(facts.nodes, {}, [](const RenderNode& n) { return std::tie(n.kernel_driver, n.host_3d); });
  const std::vector<RenderNode> nodes = {
      {"", true}, {"i915", true}, {"virtio_gpu", false}, {"virtio_gpu", true}, {"vmwgfx", false}};
  EXPECT_EQ(facts.nodes, nodes);
  std::ranges::sort(facts.mesa_drivers);
  EXPECT_EQ(facts.mesa_drivers, (std::vector<std::string>{"iris", "swrast"}));

  // A null switch gives no value at all, unlike "0" above, and a missing dev folder gives no
  // nodes.
  const GlFacts none = gather_gl_facts(root.path() / "absent", sys, {}, nullptr);
  EXPECT_FALSE(none.always_software.has_value());
  EXPECT_TRUE(none.nodes.empty());
  EXPECT_FALSE(none.x_server.has_value()) << "the display is asked apart";
}

// The private desktop's X server, against the extensions xdpyinfo lists for it.
TEST(SoftwareGl, AsksTheXServerForDirectRendering) {
  // Opens the display named by DISPLAY.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "needs the private desktop's display";
  corvane::testing::TempDir dir{"corvane-gl-x"};
  const fs::path listed = dir.path() / "extensions";
  ASSERT_EQ(corvane::testing::run_command("xdpyinfo -queryExtensions > " + listed.string()), 0);
  const auto lists = [&](const std::string& name) {
    // xdpyinfo indents each extension by four spaces and follows its name with at least two, so a
    // name is not taken for the start of a longer one.
    for (const std::string& line : corvane::testing::read_lines(listed))
      if (line.find("    " + name + "  ") == 0) return true;
    return false;
  };
  // XTEST is expected on the display, so its absence means the listing was empty or its format was
  // not understood.
  ASSERT_TRUE(lists("XTEST")) << "xdpyinfo's listing was not read";
  const XDirectRendering offered = x_direct_rendering(display);
  EXPECT_EQ(offered.dri3, lists("DRI3"));
  EXPECT_EQ(offered.dri2, lists("DRI2"));
  // Xvfb, which the private desktop runs, draws with llvmpipe: neither is offered.
  if (std::getenv("CORVANE_DESKTOP_SESSION")) {
    EXPECT_EQ(offered, XDirectRendering{});
  }
  XCloseDisplay(display);
}

TEST(SoftwareGl, LooksForMesasDriversWhereMesaDoes) {
  // Colon-separated like a search path; the empty part between the double colon is dropped.
  EXPECT_EQ(mesa_driver_dirs("/opt/mesa/dri::/usr/local/dri"),
            (std::vector<fs::path>{"/opt/mesa/dri", "/usr/local/dri"}));
  // An empty string is not the same as nullptr: set but empty gives no folders, while unset falls
  // back to the default.
  EXPECT_TRUE(mesa_driver_dirs("").empty()) << "set but empty, Mesa searches nothing";
  // This machine has Mesa, as WebKit needs it: its software driver is where the folder is looked for.
  const auto dirs = mesa_driver_dirs(nullptr);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(fs::exists(dirs.front() / "swrast_dri.so")) << dirs.front();
}

}  // namespace
}  // namespace corvane::app::linux_desktop
