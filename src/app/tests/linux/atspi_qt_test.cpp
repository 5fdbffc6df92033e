// Text put into a Qt program's field over AT-SPI. Qt reads InsertText's length as UTF-16 units
// and pads a longer count with stray memory, so the length must count a character outside the
// basic plane as two and a Chinese character as one, not as its bytes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "corvane/app/linux/desktop_text.h"
#include "corvane/app/linux/glib_dispatch.h"
#include "corvane/testing/support.h"
#include "desktop_fixture.h"
#include "third_party_desktop.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;

TEST(AtspiQt, TextWithCharactersOutsideTheBasicPlaneArrivesWhole) {
  if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
  gtk_init(nullptr, nullptr);
  testing_desktop::AccessibleDesktop switches;
  ASSERT_TRUE(switches.ok());
  corvane::testing::TempDir dir;
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const testing_desktop::FocusedProgram editor(dpy, dir / "featherpad-home",
                                               "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec featherpad --standalone",
                                               dir / "featherpad.log");
  XCloseDisplay(dpy);
  if (HasFatalFailure()) return;

  auto dispatch = linux_desktop::make_glib_dispatch();
  auto ax = linux_desktop::make_atspi_accessibility(*dispatch);
  std::unique_ptr<platform::FocusedElement> field;
  ASSERT_TRUE(testing_desktop::pump_until(
      [&] {
        field = ax->focused_element();
        return field && field->can_set_selected_text();
      },
      20s));
  // Written as a delivery writes, off the main thread.
  const std::string text = "表情😀完，𠀀字";
  std::optional<platform::AccessibleWrite> written;
  ax->write_focused(text, std::nullopt, [&](platform::AccessibleWrite w) { written = w; });
  ASSERT_TRUE(testing_desktop::pump_until([&] { return written.has_value(); }, 30s));
  EXPECT_EQ(*written, platform::AccessibleWrite::inserted);
  EXPECT_EQ(field->value(), text);
}

}  // namespace
}  // namespace corvane::app
