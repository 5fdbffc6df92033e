#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "corvane/app/hotkeys.h"
#include "corvane/app/linux/glib_dispatch.h"
#include "corvane/app/linux/x11_input.h"
#include "desktop_fixture.h"
#include "xtest_input.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;
using testing_desktop::Injector;
using testing_desktop::pump_for;
using testing_desktop::pump_until;

struct Recorder : platform::InputHandler {
  std::vector<platform::InputEvent> events;
  void on_input_event(const platform::InputEvent& e) override { events.push_back(e); }
};

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
    gtk_init(nullptr, nullptr);
  }
};

// Every chord key name lands on its own key code through the X keymap (US layout under Xvfb),
// and the modifiers on theirs.
TEST_F(X11Input, KeymapPositionsMatchTheChordKeyNames) {
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n",
                         "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "0", "1",
                         "2", "3", "4", "5", "6", "7", "8", "9", "space", "tab", "escape"};
  for (const char* name : names) {
    const std::string sym = std::string(name) == "escape" ? "Escape" : std::string(name) == "tab" ? "Tab" : name;
    EXPECT_EQ(linux_desktop::x11_key_code(keys.code(sym.c_str())), hotkey_key_code(name).value()) << name;
  }
  const std::pair<const char*, std::int64_t> modifiers[] = {
      {"Alt_L", platform::kKeyOption}, {"Alt_R", platform::kKeyOptionRight}, {"Control_L", platform::kKeyControl},
      {"Control_R", platform::kKeyControlRight}, {"Shift_L", platform::kKeyShift}, {"Shift_R", platform::kKeyShiftRight},
      {"Super_L", platform::kKeyCommand}, {"Caps_Lock", platform::kKeyCapsLock}};
  for (const auto& [sym, want] : modifiers) {
    EXPECT_EQ(linux_desktop::x11_key_code(keys.code(sym)), want) << sym;
  }
}

TEST_F(X11Input, NoDisplayRefusesToStart) {
  Recorder r;
  auto source = linux_desktop::make_x11_input_source(":4711");
  EXPECT_FALSE(source->start(r));
}

// XTest keys from another client reach the listener with the application's codes and flags.
TEST_F(X11Input, KeysArriveWithTheirCodesAndFlagsAfterTheEvent) {
  Injector inj;
  ASSERT_NE(inj.dpy, nullptr);
  Recorder r;
  auto source = linux_desktop::make_x11_input_source();
  ASSERT_TRUE(source->start(r));
  using K = platform::InputEventKind;
  struct Want {
    K kind;
    std::int64_t code;
    std::uint64_t flags;
  };
  // Right Alt alone; left Alt while right Alt is held (the option bit stays until both are up);
  // Ctrl+T; Caps Lock on, Ctrl+T again (the lock bit rides along); Super and Shift.
  inj.tap(108);
  inj.chord({108, 64});
  inj.chord({37, 28});
  inj.tap(66);
  inj.chord({37, 28});
  inj.tap(66);
  inj.chord({133, 50, 38});
  const std::vector<Want> want = {
      {K::flags_changed, 61, platform::kFlagOption}, {K::flags_changed, 61, 0},
      {K::flags_changed, 61, platform::kFlagOption}, {K::flags_changed, 58, platform::kFlagOption},
      {K::flags_changed, 58, platform::kFlagOption}, {K::flags_changed, 61, 0},
      {K::flags_changed, 59, platform::kFlagControl}, {K::key_down, 17, platform::kFlagControl},
      {K::flags_changed, 59, 0},
      {K::flags_changed, 57, platform::kFlagCapsLock},
      {K::flags_changed, 59, platform::kFlagControl | platform::kFlagCapsLock},
      {K::key_down, 17, platform::kFlagControl | platform::kFlagCapsLock},
      {K::flags_changed, 59, platform::kFlagCapsLock},
      {K::flags_changed, 57, 0},
      {K::flags_changed, 55, platform::kFlagCommand},
      {K::flags_changed, 56, platform::kFlagCommand | platform::kFlagShift},
      {K::key_down, 0, platform::kFlagCommand | platform::kFlagShift},
      {K::flags_changed, 56, platform::kFlagCommand}, {K::flags_changed, 55, 0},
  };
  ASSERT_TRUE(pump_until([&] { return r.events.size() >= want.size(); }));
  pump_for(100ms);
  ASSERT_EQ(r.events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.events[i].kind, want[i].kind) << i;
    EXPECT_EQ(r.events[i].key_code, want[i].code) << i;
    EXPECT_EQ(r.events[i].flags, want[i].flags) << i;
  }
}

TEST_F(X11Input, MouseLocationsAreFlippedToBottomLeft) {
  Injector inj;
  Recorder r;
  auto source = linux_desktop::make_x11_input_source();
  ASSERT_TRUE(source->start(r));
  inj.move(100, 200);
  inj.button(true);
  inj.move(130, 240);
  inj.button(false);
  ASSERT_TRUE(pump_until([&] { return r.events.size() >= 2; }));
  const double h = inj.root_height();
  EXPECT_EQ(r.events[0].kind, platform::InputEventKind::left_mouse_down);
  EXPECT_DOUBLE_EQ(r.events[0].location.x, 100);
  EXPECT_DOUBLE_EQ(r.events[0].location.y, h - 200);
  EXPECT_EQ(r.events[1].kind, platform::InputEventKind::left_mouse_up);
  EXPECT_DOUBLE_EQ(r.events[1].location.y, h - 240);
  const auto p = source->pointer_location();
  EXPECT_DOUBLE_EQ(p.x, 130);
  EXPECT_DOUBLE_EQ(p.y, h - 240);
}

// The whole chain: real keys, the listener, the manager and its callbacks on the GLib loop;
// the focused application still receives every key (nothing is grabbed or consumed).
TEST_F(X11Input, GesturesReachTheManagerAndKeysStillReachTheApplication) {
  testing_desktop::EntryApp app({"--text", ""});
  ASSERT_TRUE(app.wait_for("ready"));
  Injector inj;
  auto dispatch = linux_desktop::make_glib_dispatch();
  auto source = linux_desktop::make_x11_input_source();
  HotkeyManager manager(*dispatch, *source);
  std::vector<std::string> log;
  manager.onDictationStart = [&] { log.push_back("start"); };
  manager.onDictationStop = [&] { log.push_back("stop"); };
  manager.onPrivateModeToggle = [&] { log.push_back("private"); };
  manager.onSelectionTranslateTriggered = [&](platform::Point) { log.push_back("translate"); };
  ASSERT_TRUE(manager.start());
  inj.key(108, true);
  ASSERT_TRUE(pump_until([&] { return log.size() == 1; }));
  inj.key(108, false);
  ASSERT_TRUE(pump_until([&] { return log.size() == 2; }));
  inj.tap(64);
  ASSERT_TRUE(pump_until([&] { return log.size() == 3; }));
  inj.chord({37, 28});
  ASSERT_TRUE(pump_until([&] { return log.size() == 4; }));
  EXPECT_EQ(log, (std::vector<std::string>{"start", "stop", "private", "translate"}));
  inj.tap(53);  // x
  inj.tap(53);
  EXPECT_TRUE(pump_until([&] { return app.last("plain") == "xx"; })) << app.last("plain");
}

}  // namespace
}  // namespace corvane::app
