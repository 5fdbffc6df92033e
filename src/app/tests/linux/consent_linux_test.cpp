// The consent alert on the real desktop while the global hotkeys listen: the application's
// flows on the headless layer, with the X11 key listener and the GTK alert in their place.
#include <gtest/gtest.h>

#include "../delegate/app_harness.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "corvane/app/linux/gtk_panels.h"
#include "corvane/app/linux/x11_input.h"
#include "desktop_fixture.h"
#include "screen_shot.h"
#include "xtest_input.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;
using namespace testing_app;
using testing_desktop::Injector;
using testing_desktop::pump_until;

GtkWindow* open_alert() {
  for (GtkWindow* w : testing_desktop::toplevels())
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_mapped(GTK_WIDGET(w))) return w;
  return nullptr;
}

// A right Alt gesture while the alert is open starts the dictation at once (the main loop
// runs on), and the acceptance that follows does not start the meeting on the microphone
// the dictation holds.
TEST(LinuxConsent, GestureWhileTheAlertIsOpenKeepsTheMicrophoneForTheDictation) {
  if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
  gtk_init(nullptr, nullptr);
  auto input = linux_desktop::make_x11_input_source();
  auto alert = linux_desktop::make_gtk_alert_view();
  AppHarness h(json{{"onboarding_completed", true}, {"dictation_gesture", "toggle"}}, std::nullopt,
               meeting_recording_api(), {.input = input.get(), .alert = alert.get()});
  h.launch();
  // The hotkeys' callbacks are queued on the harness's dispatcher: run them while GLib pumps.
  auto pump = [&](const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return pump_until(
        [&] {
          h.dispatch.run_pending();
          return done();
        },
        limit);
  };
  h.app->nativeStartMeeting("offline_single", [&](std::optional<NativeFailure> f) { h.started = std::move(f); });
  ASSERT_TRUE(pump([] { return open_alert() != nullptr; }));

  Injector keys;
  const unsigned right_alt = keys.code("Alt_R");
  keys.tap(right_alt);
  ASSERT_TRUE(pump([&] { return h.app->isDictating(); })) << "the gesture did not reach the application";
  EXPECT_FALSE(h.started.has_value());

  // Xvfb runs no window manager: focus the alert as a click would, then accept with Return.
  GtkWindow* dialog = open_alert();
  ASSERT_NE(dialog, nullptr);
  testing_desktop::pump_for(200ms);  // drawn
  const auto shot = testing_desktop::shoot(0, 0, 1280, 800, "consent-alert-open.png");
  EXPECT_GT(shot.pixels_unlike_corner(), 1000) << "the alert is not on the screen";
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetInputFocus(dpy, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(dialog))), RevertToParent, CurrentTime);
  XSync(dpy, False);
  keys.tap(keys.code("Return"));
  ASSERT_TRUE(pump([&] { return h.started.has_value(); })) << "the alert was not answered";
  ASSERT_TRUE(*h.started);
  EXPECT_EQ((*h.started)->description, kMeetingWhileDictating);
  EXPECT_FALSE(h.app->isRecordingMeeting());
  EXPECT_EQ(h.audio.starts(), 1);
  EXPECT_EQ(h.rpc("config.get")["data"]["dialogue_recording_consent_accepted"], true);
  EXPECT_EQ(open_alert(), nullptr);

  keys.tap(right_alt);
  EXPECT_TRUE(pump([&] { return !h.app->isDictating(); }));
  h.settle();
}

}  // namespace
}  // namespace corvane::app
