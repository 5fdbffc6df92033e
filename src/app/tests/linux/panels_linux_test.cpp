#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <gdk/gdkx.h>

#include <array>
#include <cmath>

#include "corvane/app/dictation/dictation_notices.h"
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
using testing_desktop::settled_shot;
using testing_desktop::shoot;
using testing_desktop::Shot;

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

// The mapped toplevel window of this process and its X geometry (top-left origin); none when
// not exactly one is mapped.
struct Mapped {
  GtkWindow* window = nullptr;
  int x = 0, y = 0, width = 0, height = 0;
};
Mapped the_mapped_window() {
  Mapped m;
  int mapped = 0;
  for (GtkWindow* w : testing_desktop::toplevels()) {
    if (!gtk_widget_get_mapped(GTK_WIDGET(w))) continue;
    ++mapped;
    m.window = w;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    gdk_window_get_origin(gw, &m.x, &m.y);
    m.width = gdk_window_get_width(gw);
    m.height = gdk_window_get_height(gw);
  }
  return mapped == 1 ? m : Mapped{};
}

// Every widget of `type` under `root`, depth first.
void collect(GtkWidget* root, GType type, std::vector<GtkWidget*>& out) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) out.push_back(root);
  if (GTK_IS_CONTAINER(root)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c; c = c->next) collect(GTK_WIDGET(c->data), type, out);
    g_list_free(children);
  }
}

// Notices longer than the label of the narrow capsule, up to the longest the HUD is given (a
// failure's text shortened to 20 characters): the window widens to the text, the label shows it
// whole (not cut with an ellipsis) and the capsule stays centred.
TEST_F(LinuxPanels, HudNoticeIsWholeInAWiderCapsule) {
  auto view = linux_desktop::make_gtk_hud_view();
  DictationHudPanel hud(*dispatch, *screens, *view);
  const struct {
    std::string notice, shot;
  } cases[] = {
      {"会议录制中，暂不能语音输入", "hud-notice.png"},
      {"听写引擎正在启动，请稍候", "hud-notice-engine-starting.png"},
      {kFocusChangedNotice, "hud-notice-focus.png"},
      {kDemonstrationModelsNotice, "hud-notice-demonstration.png"},
      {dictation_failure_notice("模型文件损坏无法加载请重新下载或者更换一个模型文件", "lite"),
       "hud-notice-longest.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    hud.showNotice(c.notice);
    pump_for(500ms);
    const Mapped m = the_mapped_window();
    ASSERT_NE(m.window, nullptr);
    const int width = int(std::lround(hud.state().width));
    EXPECT_GT(width, 252);
    EXPECT_EQ(m.width, width);
    EXPECT_EQ(m.height, 48);
    EXPECT_NEAR(m.x + m.width / 2.0, root_w / 2.0, 1);
    EXPECT_EQ(m.y, root_h - 64 - 48);
    std::vector<GtkWidget*> labels;
    collect(GTK_WIDGET(m.window), GTK_TYPE_LABEL, labels);
    bool whole = false;
    for (GtkWidget* l : labels) {
      if (!gtk_widget_get_visible(l) || gtk_label_get_text(GTK_LABEL(l)) != c.notice) continue;
      whole = !pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(l)));
      GtkAllocation a;
      gtk_widget_get_allocation(l, &a);
      EXPECT_LE(a.x + a.width, hud.state().bars[0].x) << "left of the bars";
    }
    EXPECT_TRUE(whole);
    Shot shot = shoot(m.x, m.y, m.width, 48, c.shot);
    ASSERT_NE(shot.pixbuf, nullptr);
    // The text's last characters stand beyond where the narrow label ended (x 146).
    int white_beyond = 0;
    for (int x = 146; x < int(hud.state().label.x + hud.state().label.width); ++x)
      for (int y = 14; y < 34; ++y) white_beyond += is_white(shot.at(x, y));
    EXPECT_GT(white_beyond, 20);
    // A short status narrows it again.
    hud.showListening(false);
    pump_for(300ms);
    EXPECT_EQ(the_mapped_window().width, 252);
  }
  hud.orderOut();
}

// A 2,000-character translation keeps the panel at 340 x 130 where placement put it: the text
// scrolls inside its area and the buttons stay in place and work.
TEST_F(LinuxPanels, PopoverKeepsItsSizeWithALongTranslation) {
  auto view = linux_desktop::make_gtk_popover_view();
  auto pasteboard = linux_desktop::make_gtk_pasteboard();
  SelectionTranslatePopover popover(*screens, *view, *pasteboard);
  std::string text;
  for (int i = 0; i < 200; ++i) text += "长译文第" + std::to_string(i % 10) + "句的内容。";  // 2,000 characters
  // Near the bottom right corner: moved left and above the point, by the panel's real size.
  const platform::Point p{root_w - 5.0, 20.0};
  // The pointer starts away from the panel: one left over a button (an earlier test's click)
  // would light it up until the pointer moves on.
  testing_desktop::Injector input;
  input.move(0, 0);
  popover.showResult(text, p);
  pump_for(600ms);
  const Mapped m = the_mapped_window();
  ASSERT_NE(m.window, nullptr);
  EXPECT_EQ(m.width, 340);
  EXPECT_EQ(m.height, 130);
  EXPECT_EQ(m.x, root_w - 340 - 12);
  EXPECT_EQ(m.y, root_h - int(p.y) - 18 - 130);
  Shot before = settled_shot(m.x, m.y, 340, 130, "popover-long.png");
  ASSERT_NE(before.pixbuf, nullptr);
  // The close button has a column of its own: below it, beside the text, the panel is bare (the
  // scroll bar once ran under the button, its top end out of reach).
  int in_close_column = 0;
  for (int y = 130 - 104; y < 130 - 42; ++y)
    for (int x = 312; x < 332; ++x) in_close_column += !is_white(before.at(x, y));
  EXPECT_EQ(in_close_column, 0);

  // The wheel over the text shows more of it; the buttons stay where they were.
  input.move(m.x + 150, m.y + 130 - 42 - 38);
  for (int i = 0; i < 5; ++i) {
    XTestFakeButtonEvent(input.dpy, 5, True, CurrentTime);
    XTestFakeButtonEvent(input.dpy, 5, False, CurrentTime);
  }
  XFlush(input.dpy);
  pump_for(600ms);
  Shot after = settled_shot(m.x, m.y, 340, 130, "popover-long-scrolled.png");
  int text_changed = 0, buttons_changed = 0;
  for (int y = 0; y < 130; ++y)
    for (int x = 0; x < 340; ++x) {
      const bool differs = before.at(x, y) != after.at(x, y);
      if (y < 130 - 42 && x >= 14 && x < 14 + 312) text_changed += differs;
      if (y >= 130 - 10 - 24) buttons_changed += differs;
    }
  EXPECT_GT(text_changed, 500);
  EXPECT_EQ(buttons_changed, 0);
  EXPECT_EQ(the_mapped_window().height, 130);

  input.click(m.x + 14 + 44, m.y + 130 - 10 - 12);
  EXPECT_TRUE(pump_until([&] { return !popover.visible(); }));
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_EQ(std::string(copied ? copied : ""), text);
  g_free(copied);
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

// The one mapped toplevel of this process, by its X window; 0 when not exactly one is mapped.
Window the_mapped_x_window() {
  const Mapped m = the_mapped_window();
  return m.window ? gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(m.window))) : 0;
}

// Destroys `xid` as another X client does (`xdotool windowclose` calls XDestroyWindow).
void destroy_from_outside(Window xid) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XDestroyWindow(other, xid);
  XSync(other, False);
  XCloseDisplay(other);
}

// A panel's X window destroyed by another client while it shows: the panel lets its window go
// and logs nothing (no word of GDK's window destroyed unexpectedly, no GTK assertion, no X
// error, which GDK ends the process on), the HUD's level reports go on meanwhile, a dialog
// answers as closed, and the next showing brings a whole new window.
TEST_F(LinuxPanels, APanelDestroyedFromOutsideComesBackWhole) {
  auto hud_view = linux_desktop::make_gtk_hud_view();
  DictationHudPanel hud(*dispatch, *screens, *hud_view);
  auto popover_view = linux_desktop::make_gtk_popover_view();
  auto pasteboard = linux_desktop::make_gtk_pasteboard();
  SelectionTranslatePopover popover(*screens, *popover_view, *pasteboard);
  auto alert = linux_desktop::make_gtk_alert_view();
  std::vector<int> answers;
  const auto answer_open_dialogs = [] {
    for (GtkWindow* w : testing_desktop::toplevels())
      if (GTK_IS_DIALOG(w)) gtk_dialog_response(GTK_DIALOG(w), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> show, meanwhile, close;
    bool capsule = false;  // looked at: the HUD's capsule drawn whole again
  };
  const Case cases[] = {
      {"hud", [&] { hud.showListening(true); }, [&] { hud.updateRms(0.5f); }, [&] { hud.orderOut(); }, true},
      {"popover",
       [&] {
         popover.showResult("Hello, world.", {300, root_h - 200.0});
       },
       [] {}, [&] { popover.dismissPopover(); }},
      {"alert",
       [&] {
         alert->present({"退出 Corvane？", "", {"退出", "取消"}}, [&](int r) { answers.push_back(r); });
       },
       [] {}, answer_open_dialogs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Window first = 0, second = 0;
    const std::string log = testing_desktop::stderr_of([&] {
      c.show();
      ASSERT_TRUE(pump_until([&] { return (first = the_mapped_x_window()) != 0; }));
      destroy_from_outside(first);
      ASSERT_TRUE(pump_until([&] { return the_mapped_x_window() == 0; }));
      c.meanwhile();
      // Every error of the requests sent on the dead window is in and handled.
      XSync(gdk_x11_get_default_xdisplay(), False);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      c.show();
      ASSERT_TRUE(pump_until([&] { return (second = the_mapped_x_window()) != 0; }));
      if (c.capsule) {
        Shot shot = settled_shot(root_w / 2 - 126, root_h - 64 - 48, 252, 48, "hud-after-outside-destroy.png");
        ASSERT_NE(shot.pixbuf, nullptr);
        EXPECT_TRUE(is_red(shot.at(21, 48 - 19 - 5))) << "recording dot";
      }
      c.close();
      ASSERT_TRUE(pump_until([&] { return the_mapped_x_window() == 0; }));
      XSync(gdk_x11_get_default_xdisplay(), False);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    });
    EXPECT_NE(second, first);
    for (const char* word : {"CRITICAL", "WARNING", "assertion", "unexpectedly", "X Window System error"})
      EXPECT_EQ(log.find(word), std::string::npos) << word << " in:\n" << log;
  }
  EXPECT_EQ(answers, (std::vector<int>{-1, 0})) << "closed by its destruction, then answered";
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
    const guint typer = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* press = static_cast<Press*>(data);
          for (GtkWindow* w : testing_desktop::toplevels()) {
            if (!GTK_IS_DIALOG(w) || !gtk_widget_get_mapped(GTK_WIDGET(w))) continue;
            Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
            XSetInputFocus(dpy, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))), RevertToParent,
                           CurrentTime);
            XSync(dpy, False);
            testing_desktop::Injector keys;
            keys.tap(keys.code(press->key));
            press->sent = true;
          }
          return press->sent ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &press);
    // Should the key go astray, the dialog is closed so the test fails instead of hanging.
    const guint guard = g_timeout_add(
        6000,
        [](gpointer data) -> gboolean {
          static_cast<Press*>(data)->closed = true;
          for (GtkWindow* w : testing_desktop::toplevels())
            if (GTK_IS_DIALOG(w)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
          return G_SOURCE_REMOVE;
        },
        &press);
    std::optional<bool> accepted;
    RecordingConsentDialog::confirmIfNeeded(*view, [&](bool yes) { accepted = yes; });
    EXPECT_FALSE(accepted.has_value()) << "the alert answers only when a button ends it";
    EXPECT_TRUE(testing_desktop::pump_until([&] { return accepted.has_value(); }, 30s)) << key;
    EXPECT_EQ(accepted, want) << key;
    if (!press.sent) g_source_remove(typer);
    if (!press.closed) g_source_remove(guard);
    EXPECT_FALSE(press.closed) << key;
  }
}

}  // namespace
}  // namespace corvane::app
