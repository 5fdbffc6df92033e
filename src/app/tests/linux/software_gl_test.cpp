// Whether the workbench paints without OpenGL: Mesa's switch, the render nodes and Mesa's drivers.
#include "corvane/app/linux/software_gl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/testing/support.h"

namespace corvane::app::linux_desktop {
namespace {

namespace fs = std::filesystem;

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
    for (const char* other : {"", "2", "on", "off", " 1", "yes ", "ye", "01"}) {
      EXPECT_EQ(mesa_boolean(std::string(other), otherwise), otherwise) << '"' << other << '"';
    }
  }
}

TEST(SoftwareGl, HardwareOnlyWhereMesaHasTheNodesDriver) {
  const std::vector<std::string> all_mesa = {"iris",    "crocus",     "i915",   "radeonsi", "r600",      "r300",
                                             "nouveau", "virtio_gpu", "vmwgfx", "swrast",   "kms_swrast"};
  struct Case {
    const char* what;
    GlFacts facts;
    bool software;
  };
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
      {"vmware", {std::nullopt, {{"vmwgfx"}}, all_mesa}, false},
      {"memory-only nodes", {std::nullopt, {{"vgem"}, {"vkms"}}, all_mesa}, true},
      {"driver unknown", {std::nullopt, {{""}}, all_mesa}, true},
      {"nvidia's own driver", {std::nullopt, {{"nvidia"}}, {"swrast"}}, false},
      {"any one node will do", {std::nullopt, {{"virtio_gpu", false}, {"i915"}}, all_mesa}, false},
      {"switched to software", {"1", {{"i915"}}, all_mesa}, true},
      {"switched to software, Mesa's way", {"Yes", {{"i915"}}, all_mesa}, true},
      {"switched off", {"no", {{"i915"}}, all_mesa}, false},
      {"switched off, no GPU", {"false", {}, all_mesa}, true},
      {"switch not a boolean", {"on", {{"i915"}}, all_mesa}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(gl_renders_in_software(c.facts), c.software) << c.what;
}

// A small /dev/dri, /sys/class/drm and Mesa driver folder, as the machine lays them out.
TEST(SoftwareGl, GathersTheNodesThatOpenTheirDriversAndMesasDrivers) {
  corvane::testing::TempDir root{"corvane-gl"};
  const fs::path dev = root.path() / "dev", sys = root.path() / "sys", dri = root.path() / "dri";
  for (const auto& dir : {dev, sys, dri}) fs::create_directories(dir);
  const auto node = [&](const char* name, const char* driver, const char* features = nullptr) {
    std::ofstream(dev / name).put('\0');
    const fs::path device = sys / name / "device";
    fs::create_directories(device);
    if (driver) fs::create_directory_symlink(fs::path("../../../bus/pci/drivers") / driver, device / "driver");
    if (features) std::ofstream(device / "features") << features << '\n';
  };
  node("card0", "i915");  // a display node: Mesa renders through the render node
  node("renderD128", "i915");
  node("renderD129", "virtio_gpu", "0100000000000000000000000000000000000000000000000000000000000000");
  node("renderD130", "virtio_gpu", "1100000000000000000000000000000000000000000000000000000000000000");
  node("renderD131", nullptr);
  if (geteuid() != 0) {  // root opens any file
    node("renderD132", "amdgpu");
    fs::permissions(dev / "renderD132", fs::perms::none);
  }
  for (const char* file : {"iris_dri.so", "swrast_dri.so", "_dri.so", "README", "iris_drv_video.so"})
    std::ofstream(dri / file).put('\0');

  GlFacts facts = gather_gl_facts(dev, sys, {root.path() / "absent", dri}, "0");
  EXPECT_EQ(facts.always_software, "0");
  std::ranges::sort(facts.nodes, {}, [](const RenderNode& n) { return std::tie(n.kernel_driver, n.host_3d); });
  const std::vector<RenderNode> nodes = {{"", true}, {"i915", true}, {"virtio_gpu", false}, {"virtio_gpu", true}};
  EXPECT_EQ(facts.nodes, nodes);
  std::ranges::sort(facts.mesa_drivers);
  EXPECT_EQ(facts.mesa_drivers, (std::vector<std::string>{"iris", "swrast"}));

  const GlFacts none = gather_gl_facts(root.path() / "absent", sys, {}, nullptr);
  EXPECT_FALSE(none.always_software.has_value());
  EXPECT_TRUE(none.nodes.empty());
}

TEST(SoftwareGl, LooksForMesasDriversWhereMesaDoes) {
  EXPECT_EQ(mesa_driver_dirs("/opt/mesa/dri::/usr/local/dri"),
            (std::vector<fs::path>{"/opt/mesa/dri", "/usr/local/dri"}));
  EXPECT_TRUE(mesa_driver_dirs("").empty()) << "set but empty, Mesa searches nothing";
  // This machine has Mesa, as WebKit needs it: its software driver is where the folder is looked for.
  const auto dirs = mesa_driver_dirs(nullptr);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(fs::exists(dirs.front() / "swrast_dri.so")) << dirs.front();
}

}  // namespace
}  // namespace corvane::app::linux_desktop
