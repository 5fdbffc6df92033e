#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <gdk/gdkx.h>

#include <array>

#include "corvane/app/linux/desktop_text.h"
#include "corvane/app/linux/glib_dispatch.h"
#include "corvane/app/linux/gtk_panels.h"
#include "corvane/app/panels.h"
#include "desktop_fixture.h"
#include "screen_shot.h"
#include "xtest_input.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;
using testing_desktop::pump_for;
using testing_desktop::pump_until;
using testing_desktop::Shot;
using testing_desktop::shoot;

bool is_red(std::array<int, 3> c) { return c[0] > 200 && c[1] < 110 && c[2] < 110; }
bool is_white(std::array<int, 3> c) { return c[0] > 230 && c[1] > 230 && c[2] > 230; }

class LinuxPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
    gtk_init(nullptr, nullptr);
    dispatch = linux_desktop::make_glib_dispatch();
    screens = linux_desktop::make_gdk_screens();
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    root_h = DisplayHeight(dpy, DefaultScreen(dpy));
    root_w = DisplayWidth(dpy, DefaultScreen(dpy));
  }
  std::unique_ptr<platform::Dispatch> dispatch;
  std::unique_ptr<platform::Screens> screens;
  int root_h = 0, root_w = 0;
};

TEST_F(LinuxPanels, ScreensAreFlippedMonitors) {
  auto main = screens->main_screen();
  ASSERT_TRUE(main);
  EXPECT_DOUBLE_EQ(main->frame.width, root_w);
  EXPECT_DOUBLE_EQ(main->frame.height, root_h);
  EXPECT_DOUBLE_EQ(main->frame.y, 0);
}

// The capsule sits at the bottom centre, 64 points above the bottom, and shows its dot,
// badge and bars.
TEST_F(LinuxPanels, HudScreenshotShowsTheCapsuleAtTheBottomCentre) {
  auto view = linux_desktop::make_gtk_hud_view();
  DictationHudPanel hud(*dispatch, *screens, *view);
  hud.showListening(true);
  hud.updateRms(0.5f);
  pump_for(500ms);
  const int x = root_w / 2 - 126, top = root_h - 64 - 48;
  Shot shot = shoot(x, top, 252, 48, "hud.png");
  ASSERT_NE(shot.pixbuf, nullptr);
  EXPECT_EQ(shot.width(), 252);
  EXPECT_EQ(shot.height(), 48);
  EXPECT_TRUE(is_red(shot.at(21, 48 - 19 - 5))) << "recording dot";
  EXPECT_TRUE(is_red(shot.at(148, 48 - 15 - 9))) << "private badge";
  int white_in_bars = 0;
  for (int i = 0; i < 7; ++i) white_in_bars += is_white(shot.at(188 + 7 * i + 2, 24));
  EXPECT_EQ(white_in_bars, 7);
  EXPECT_GT(shot.pixels_unlike_corner(), 2000);
  // Outside the capsule the screen is untouched (Xvfb's black root).
  Shot below = shoot(x, top + 48, 252, 10, "hud-below.png");
  EXPECT_EQ(below.pixels_unlike_corner(), 0);
  hud.orderOut();
}

TEST_F(LinuxPanels, PopoverScreenshotSitsBesideThePointerAndCopyWorks) {
  auto view = linux_desktop::make_gtk_popover_view();
  auto pasteboard = linux_desktop::make_gtk_pasteboard();
  SelectionTranslatePopover popover(*screens, *view, *pasteboard);
  const platform::Point p{300, root_h - 200.0};  // 200 pixels from the top
  popover.showResult("Hello, world: a translated sentence.", p);
  pump_for(600ms);
  const int x = 312, top = root_h - int(popover.state().origin.y) - 130;
  EXPECT_EQ(top, 200 + 16);
  Shot shot = shoot(x, top, 340, 130, "popover.png");
  ASSERT_NE(shot.pixbuf, nullptr);
  EXPECT_EQ(shot.width(), 340);
  EXPECT_GT(shot.pixels_unlike_corner(), 3000);
  EXPECT_TRUE(is_white(shot.at(170, 130 - 42 - 76 - 4))) << "panel background";

  // A real click on "复制译文" puts the text on the clipboard and hides the panel.
  testing_desktop::Injector().click(x + 14 + 44, top + 130 - 10 - 12);
  EXPECT_TRUE(pump_until([&] { return !popover.visible(); }));
  gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_STREQ(t, "Hello, world: a translated sentence.");
  g_free(t);
}

// Neither panel takes the keyboard focus from the user's application, and the HUD lets clicks through.
TEST_F(LinuxPanels, PanelsLeaveTheFocusWithTheUsersApplication) {
  testing_desktop::EntryApp app({"--text", ""});
  ASSERT_TRUE(app.wait_for("ready"));
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Window before = 0;
  int revert = 0;
  XGetInputFocus(dpy, &before, &revert);
  auto hud_view = linux_desktop::make_gtk_hud_view();
  auto popover_view = linux_desktop::make_gtk_popover_view();
  auto pasteboard = linux_desktop::make_gtk_pasteboard();
  DictationHudPanel hud(*dispatch, *screens, *hud_view);
  SelectionTranslatePopover popover(*screens, *popover_view, *pasteboard);
  hud.showListening(false);
  popover.showLoading({600, 600});
  pump_for(400ms);
  Window after = 0;
  XGetInputFocus(dpy, &after, &revert);
  EXPECT_EQ(after, before);
  testing_desktop::Injector keys;
  keys.tap(keys.code("q"));
  EXPECT_TRUE(pump_until([&] { return app.last("plain") == "q"; }));
  // The pointer over the capsule is over whatever lies below it (here the root window).
  const int x = root_w / 2, y = root_h - 64 - 24;
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XSync(dpy, False);
  Window root = 0, child = 0;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(child, Window(0));
}

// The consent alert answers through its buttons while the main loop runs on; Return picks
// the default button, Escape cancels.
TEST_F(LinuxPanels, ConsentAlertAnswersByItsButtons) {
  auto view = linux_desktop::make_gtk_alert_view();
  struct Press {
    const char* key;
    bool sent = false;
    bool closed = false;
  };
  for (const auto& [key, want] : std::vector<std::pair<const char*, bool>>{{"Return", true}, {"Escape", false}}) {
    Press press{key};
    // Xvfb runs no window manager: the test gives the dialog the focus as one would, then types.
    const guint typer = g_timeout_add(50, [](gpointer data) -> gboolean {
      auto* press = static_cast<Press*>(data);
      for (GtkWindow* w : testing_desktop::toplevels()) {
        if (!GTK_IS_DIALOG(w) || !gtk_widget_get_mapped(GTK_WIDGET(w))) continue;
        Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        XSetInputFocus(dpy, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))), RevertToParent, CurrentTime);
        XSync(dpy, False);
        testing_desktop::Injector keys;
        keys.tap(keys.code(press->key));
        press->sent = true;
      }
      return press->sent ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }, &press);
    // Should the key go astray, the dialog is closed so the test fails instead of hanging.
    const guint guard = g_timeout_add(6000, [](gpointer data) -> gboolean {
      static_cast<Press*>(data)->closed = true;
      for (GtkWindow* w : testing_desktop::toplevels())
        if (GTK_IS_DIALOG(w)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
      return G_SOURCE_REMOVE;
    }, &press);
    std::optional<bool> accepted;
    RecordingConsentDialog::confirmIfNeeded(*view, [&](bool yes) { accepted = yes; });
    EXPECT_FALSE(accepted.has_value()) << "the alert answers only when a button ends it";
    EXPECT_TRUE(testing_desktop::pump_until([&] { return accepted.has_value(); }, 8s)) << key;
    EXPECT_EQ(accepted, want) << key;
    if (!press.sent) g_source_remove(typer);
    if (!press.closed) g_source_remove(guard);
    EXPECT_FALSE(press.closed) << key;
  }
}

}  // namespace
}  // namespace corvane::app
