#include <gio/gio.h>

#include <gtest/gtest.h>

#include <string>

#include "corvane/app/linux/instance_name.h"

namespace corvane::app::linux_desktop {
namespace {

constexpr char kBase[] = "app.corvane.Corvane";

// Each X server has one name, every spelling of it the same one, and every name is one that
// GApplication takes (an invalid one would end the start-up).
TEST(InstanceName, OneNamePerDisplayAndAlwaysValid) {
  struct Case {
    std::string display;
    std::string id;
  } cases[] = {
      {":0", "app.corvane.Corvane.x11_0"},
      {":0.0", "app.corvane.Corvane.x11_0"},
      {"unix:0", "app.corvane.Corvane.x11_0"},
      {":1", "app.corvane.Corvane.x11_1"},
      {"localhost:10.0", "app.corvane.Corvane.x11_localhost_10"},
      {"remote-host.example:2.1", "app.corvane.Corvane.x11_remote_host_example_2"},
      {"/tmp/launch-Ab3/org.xquartz:0", "app.corvane.Corvane.x11__tmp_launch_Ab3_org_xquartz_0"},
      {"主机:3", "app.corvane.Corvane.x11________3"},
      {":4.x", "app.corvane.Corvane.x11_4_x"},
      {"", kBase},
  };
  for (const auto& c : cases) {
    const std::string id = application_id_for_display(kBase, c.display);
    EXPECT_EQ(id, c.id) << c.display;
    EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << c.display;
  }
  const std::string huge = application_id_for_display(kBase, std::string(400, 'h') + ":0");
  EXPECT_LE(huge.size(), 255u);
  EXPECT_TRUE(g_application_id_is_valid(huge.c_str()));
}

}  // namespace
}  // namespace corvane::app::linux_desktop
