#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/app/dictation/hotkeys.h"
#include "corvane/app/linux/glib_dispatch.h"
#include "corvane/app/linux/gtk_panels.h"
#include "corvane/app/linux/x11_input.h"
#include "corvane/testing/support.h"
#include "desktop_fixture.h"
#include "xtest_input.h"

#include <X11/XKBlib.h>

namespace corvane::app {
namespace {
using namespace std::chrono_literals;
using testing_desktop::Injector;
using testing_desktop::pump_for;
using testing_desktop::pump_until;
using testing_desktop::stderr_of;
namespace fs = std::filesystem;

struct Recorder : platform::InputHandler {
  std::vector<platform::InputEvent> events;
  void on_input_event(const platform::InputEvent& e) override { events.push_back(e); }
};

// The listener rig: another client that sends real keys and pointer moves, the X11 source
// with a recorder to hear it alone, and the hotkey manager on it over the GLib loop. The source
// is declared after the recorder, so it stops before the recorder goes.
class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
    gtk_init(nullptr, nullptr);
    ASSERT_NE(inj.dpy, nullptr);
  }

  Injector inj;
  Recorder heard;
  std::unique_ptr<platform::Dispatch> dispatch = linux_desktop::make_glib_dispatch();
  std::unique_ptr<platform::GlobalInputSource> source = linux_desktop::make_x11_input_source();
  HotkeyManager manager{*dispatch, *source};
};

// Every chord key name lands on its own key code through the X keymap (US layout under Xvfb),
// and the modifiers on theirs.
TEST_F(X11Input, KeymapPositionsMatchTheChordKeyNames) {
  const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k",     "l",   "m",
                         "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x",     "y",   "z",
                         "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "space", "tab", "escape"};
  for (const char* name : names) {
    const std::string sym = std::string(name) == "escape" ? "Escape" : std::string(name) == "tab" ? "Tab" : name;
    EXPECT_EQ(linux_desktop::x11_key_code(inj.code(sym.c_str())), hotkey_key_code(name).value()) << name;
  }
  const std::pair<const char*, std::int64_t> modifiers[] = {
      {"Alt_L", platform::kKeyOption},      {"Alt_R", platform::kKeyOptionRight},
      {"Control_L", platform::kKeyControl}, {"Control_R", platform::kKeyControlRight},
      {"Shift_L", platform::kKeyShift},     {"Shift_R", platform::kKeyShiftRight},
      {"Super_L", platform::kKeyCommand},   {"Caps_Lock", platform::kKeyCapsLock}};
  for (const auto& [sym, want] : modifiers) {
    EXPECT_EQ(linux_desktop::x11_key_code(inj.code(sym)), want) << sym;
  }
}

TEST_F(X11Input, NoDisplayRefusesToStart) {
  auto nowhere = linux_desktop::make_x11_input_source(":4711");
  EXPECT_FALSE(nowhere->start(heard));
}

// XTest keys from another client reach the listener with the application's codes and flags.
TEST_F(X11Input, KeysArriveWithTheirCodesAndFlagsAfterTheEvent) {
  ASSERT_TRUE(source->start(heard));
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
      {K::flags_changed, 61, platform::kFlagOption},
      {K::flags_changed, 61, 0},
      {K::flags_changed, 61, platform::kFlagOption},
      {K::flags_changed, 58, platform::kFlagOption},
      {K::flags_changed, 58, platform::kFlagOption},
      {K::flags_changed, 61, 0},
      {K::flags_changed, 59, platform::kFlagControl},
      {K::key_down, 17, platform::kFlagControl},
      {K::flags_changed, 59, 0},
      {K::flags_changed, 57, platform::kFlagCapsLock},
      {K::flags_changed, 59, platform::kFlagControl | platform::kFlagCapsLock},
      {K::key_down, 17, platform::kFlagControl | platform::kFlagCapsLock},
      {K::flags_changed, 59, platform::kFlagCapsLock},
      {K::flags_changed, 57, 0},
      {K::flags_changed, 55, platform::kFlagCommand},
      {K::flags_changed, 56, platform::kFlagCommand | platform::kFlagShift},
      {K::key_down, 0, platform::kFlagCommand | platform::kFlagShift},
      {K::flags_changed, 56, platform::kFlagCommand},
      {K::flags_changed, 55, 0},
  };
  ASSERT_TRUE(pump_until([&] { return heard.events.size() >= want.size(); }));
  pump_for(100ms);
  ASSERT_EQ(heard.events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(heard.events[i].kind, want[i].kind) << i;
    EXPECT_EQ(heard.events[i].key_code, want[i].code) << i;
    EXPECT_EQ(heard.events[i].flags, want[i].flags) << i;
  }
}

TEST_F(X11Input, MouseLocationsAreFlippedToBottomLeft) {
  ASSERT_TRUE(source->start(heard));
  inj.move(100, 200);
  inj.button(true);
  inj.move(130, 240);
  inj.button(false);
  ASSERT_TRUE(pump_until([&] { return heard.events.size() >= 2; }));
  const double h = inj.root_height();
  EXPECT_EQ(heard.events[0].kind, platform::InputEventKind::left_mouse_down);
  EXPECT_DOUBLE_EQ(heard.events[0].location.x, 100);
  EXPECT_DOUBLE_EQ(heard.events[0].location.y, h - 200);
  EXPECT_EQ(heard.events[1].kind, platform::InputEventKind::left_mouse_up);
  EXPECT_DOUBLE_EQ(heard.events[1].location.y, h - 240);
  const auto p = source->pointer_location();
  EXPECT_DOUBLE_EQ(p.x, 130);
  EXPECT_DOUBLE_EQ(p.y, h - 240);
}

// What the server has sent is delivered when asked for, with no turn of the main loop: a
// dictation reads it before deciding whether the user moved on. Buttons other than the left one
// arrive as presses, the wheel's steps not at all.
TEST_F(X11Input, PendingEventsAreReadWhenAskedAndOtherButtonsArePresses) {
  ASSERT_TRUE(source->start(heard));
  inj.tap(53);  // heard once the recording is on
  ASSERT_TRUE(pump_until([&] { return !heard.events.empty(); }));
  pump_for(100ms);
  heard.events.clear();

  for (const unsigned button : {3u, 4u, 5u, 6u, 7u, 2u, 8u}) {
    XTestFakeButtonEvent(inj.dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(inj.dpy, button, False, CurrentTime);
  }
  inj.chord({37, 57});  // Control+N
  // The server sends what an answer's batch recorded before it reads the next request.
  XSync(inj.dpy, False);
  XSync(inj.dpy, False);
  source->read_pending();
  using K = platform::InputEventKind;
  std::vector<std::pair<K, std::int64_t>> got;
  for (const auto& e : heard.events) got.emplace_back(e.kind, e.key_code);
  EXPECT_EQ(got, (std::vector<std::pair<K, std::int64_t>>{{K::other_mouse_down, platform::kKeyUnknown},
                                                          {K::other_mouse_down, platform::kKeyUnknown},
                                                          {K::other_mouse_down, platform::kKeyUnknown},
                                                          {K::flags_changed, platform::kKeyControl},
                                                          {K::key_down, 45},
                                                          {K::flags_changed, platform::kKeyControl}}));
}

// The whole chain: real keys, the listener, the manager and its callbacks on the GLib loop;
// the focused application still receives every key (nothing is grabbed or consumed).
TEST_F(X11Input, GesturesReachTheManagerAndKeysStillReachTheApplication) {
  testing_desktop::EntryApp app({"--text", ""});
  ASSERT_TRUE(app.wait_for("ready"));
  std::vector<std::string> log;
  manager.onDictationStart = [&] { log.push_back("start"); };
  manager.onDictationStop = [&](std::uint64_t) { log.push_back("stop"); };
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

// A window of this process with the keyboard focus, logging the keys it receives as
// "press <keyval name>/<key code>" with "+alt" while Alt is held.
class KeyLogWindow {
 public:
  KeyLogWindow() : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 100);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&KeyLogWindow::on_key), &log);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(&KeyLogWindow::on_key), &log);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  ~KeyLogWindow() { gtk_widget_destroy(window_); }
  bool focused() const { return gtk_window_is_active(GTK_WINDOW(window_)); }
  std::vector<std::string> log;

 private:
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer log_ptr) {
    const char* name = gdk_keyval_name(e->keyval);
    static_cast<std::vector<std::string>*>(log_ptr)->push_back(
        std::string(e->type == GDK_KEY_PRESS ? "press " : "release ") + (name ? name : "none") + "/" +
        std::to_string(e->hardware_keycode) + ((e->state & GDK_MOD1_MASK) ? "+alt" : ""));
    return TRUE;
  }
  GtkWidget* window_;
};

// A right Alt gesture reaches the focused program as Alt used with a key bound to nothing, so
// no menu opens on its release; the left Alt tap stays a lone press. The listener never hears
// the mask: the gestures are exactly start, stop and private.
TEST_F(X11Input, RightAltGestureIsMaskedInTheTargetAndTheMaskIsNotHeard) {
  KeyLogWindow target;
  ASSERT_TRUE(pump_until([&] { return target.focused(); }));
  std::vector<std::string> gestures;
  manager.onDictationStart = [&] { gestures.push_back("start"); };
  manager.onDictationStop = [&](std::uint64_t) { gestures.push_back("stop"); };
  manager.onPrivateModeToggle = [&] { gestures.push_back("private"); };
  ASSERT_TRUE(manager.start());

  inj.key(108, true);
  ASSERT_TRUE(pump_until([&] { return target.log.size() >= 3; }));
  inj.key(108, false);
  ASSERT_TRUE(pump_until([&] { return target.log.size() >= 4 && gestures.size() >= 2; }));
  ASSERT_EQ(target.log.size(), 4u) << ::testing::PrintToString(target.log);
  EXPECT_EQ(target.log[0], "press Alt_R/108");
  // The mask: a key code without any key sym, pressed and released while Alt is held.
  const std::string code = target.log[1].substr(target.log[1].find('/') + 1);
  EXPECT_TRUE(target.log[1].starts_with("press ") && target.log[1].ends_with("+alt")) << target.log[1];
  EXPECT_EQ(target.log[2], "release " + target.log[1].substr(6, target.log[1].find('/') - 6) + "/" + code);
  EXPECT_EQ(XkbKeycodeToKeysym(inj.dpy, KeyCode(std::stoi(code)), 0, 0), NoSymbol) << code;
  EXPECT_EQ(target.log[3], "release Alt_R/108+alt");

  target.log.clear();
  inj.tap(64);
  ASSERT_TRUE(pump_until([&] { return gestures.size() >= 3; }));
  pump_for(100ms);
  EXPECT_EQ(target.log, (std::vector<std::string>{"press Alt_L/64", "release Alt_L/64+alt"}));
  EXPECT_EQ(gestures, (std::vector<std::string>{"start", "stop", "private"}));

  // Below the manager: the listener hears the held key and nothing of the mask it posts.
  manager.stop();
  ASSERT_TRUE(source->start(heard));
  inj.key(108, true);
  ASSERT_TRUE(pump_until([&] { return heard.events.size() >= 1; }));
  source->mask_held_modifier();
  inj.key(108, false);
  ASSERT_TRUE(pump_until([&] { return heard.events.size() >= 2; }));
  pump_for(100ms);
  ASSERT_EQ(heard.events.size(), 2u);
  for (const auto& e : heard.events) EXPECT_EQ(e.key_code, platform::kKeyOptionRight);
}

// The translation chord is the application's alone: the focused program never receives
// Control+T, whatever lock keys are on, while the listener still hears it; other keys still
// reach the program, and the chord goes back to it when the setting changes or listening stops.
TEST_F(X11Input, SelectionChordIsTakenFromTheFocusedProgramAndGivenBack) {
  KeyLogWindow target;
  ASSERT_TRUE(pump_until([&] { return target.focused(); }));
  int translations = 0;
  manager.onSelectionTranslateTriggered = [&](platform::Point) { ++translations; };
  ASSERT_TRUE(manager.start());
  EXPECT_FALSE(manager.selectionChordHeldElsewhere());
  const unsigned control = inj.code("Control_L"), caps = inj.code("Caps_Lock"), num = inj.code("Num_Lock");
  // Presses of a key the target received (by key code, whatever its key sym under the locks).
  const auto received = [&](const char* key) {
    const std::string code = "/" + std::to_string(inj.code(key));
    return std::count_if(target.log.begin(), target.log.end(),
                         [&](const std::string& e) { return e.starts_with("press ") && e.ends_with(code); });
  };
  // Sends Control+`key`, then `key` alone: once the lone key arrived, the chord's key would have.
  const auto chord_then_key = [&](const char* key) {
    inj.chord({control, inj.code(key)});
    inj.tap(inj.code(key));
    return pump_until([&] { return received(key) >= 1; }) && (pump_for(100ms), true);
  };
  struct Locks {
    const char* name;
    std::vector<unsigned> keys;
  };
  const Locks locks[] = {
      {"no lock", {}}, {"caps lock", {caps}}, {"num lock", {num}}, {"caps and num lock", {caps, num}}};
  for (const auto& l : locks) {
    SCOPED_TRACE(l.name);
    target.log.clear();
    const int before = translations;
    for (unsigned k : l.keys) inj.tap(k);
    ASSERT_TRUE(chord_then_key("t"));
    for (unsigned k : l.keys) inj.tap(k);
    EXPECT_EQ(received("t"), 1) << ::testing::PrintToString(target.log);
    EXPECT_EQ(translations, before + 1);
  }

  // Another chord in the setting: Control+T is the program's again, the new one is ours.
  manager.selectionChord = HotkeyChord::parse("ctrl+y");
  manager.takeSelectionChord();
  target.log.clear();
  ASSERT_TRUE(chord_then_key("t"));
  EXPECT_EQ(received("t"), 2);
  ASSERT_TRUE(chord_then_key("y"));
  EXPECT_EQ(received("y"), 1);
  EXPECT_EQ(translations, 5);

  // Listening stopped: the chord is given back.
  manager.stop();
  target.log.clear();
  ASSERT_TRUE(chord_then_key("y"));
  EXPECT_EQ(received("y"), 2);
}

// Whether a fresh client is refused Control+`key`: then the chord is held, by us or another program.
bool chord_refused_to_a_new_client(const char* key) {
  Injector third;
  if (!third.dpy) return false;
  static bool refused;
  refused = false;
  XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
    refused = refused || e->error_code == BadAccess;
    return 0;
  });
  const int code = int(third.code(key));
  XGrabKey(third.dpy, code, ControlMask, DefaultRootWindow(third.dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(third.dpy, False);
  XSetErrorHandler(previous);
  return refused;
}

// A chord another program grabbed first is refused and reported, and the setting stays. Once
// that program lets it go, by ungrabbing or by exiting, the source takes it by itself at a later
// retry, on the same connection, with no settings read in between, and says so once per change
// (the page hears it from there). Each way of letting go has a rig of its own.
class X11InputChordHeldElsewhere : public X11Input, public ::testing::WithParamInterface<bool> {};

TEST_P(X11InputChordHeldElsewhere, IsTakenOnceItIsFree) {
  const bool exits = GetParam();
  auto other = std::make_unique<Injector>();
  ASSERT_NE(other->dpy, nullptr);
  const unsigned u = other->code("u");
  XGrabKey(other->dpy, int(u), ControlMask, DefaultRootWindow(other->dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(other->dpy, False);
  manager.selectionChord = HotkeyChord::parse("ctrl+u");
  int changes = 0;
  manager.onSelectionChordStateChanged = [&] { ++changes; };
  bool started = false;
  const std::string log = stderr_of([&] { started = manager.start(); });
  ASSERT_TRUE(started);
  EXPECT_TRUE(manager.selectionChordHeldElsewhere());
  EXPECT_NE(log.find("shortcut Ctrl+u is already taken by another program"), std::string::npos) << log;
  EXPECT_EQ(manager.selectionChord, HotkeyChord::parse("ctrl+u"));
  const int connection = linux_desktop::x11_chord_connection(*source);
  ASSERT_GE(connection, 0);
  pump_for(2500ms);  // a retry or more while still held
  EXPECT_TRUE(manager.selectionChordHeldElsewhere());
  EXPECT_EQ(changes, 1) << "held elsewhere, said once";

  if (exits) {
    other.reset();
  } else {
    XUngrabKey(other->dpy, int(u), ControlMask, DefaultRootWindow(other->dpy));
    XSync(other->dpy, False);
  }
  ASSERT_TRUE(pump_until([&] { return changes == 2; }, 30s));
  EXPECT_EQ(manager.selectionChordState(), platform::ChordState::taken);
  EXPECT_EQ(linux_desktop::x11_chord_connection(*source), connection) << "asked again on the same connection";
  EXPECT_TRUE(chord_refused_to_a_new_client("u")) << "ours now: nobody else can have it";
  manager.stop();
  EXPECT_FALSE(chord_refused_to_a_new_client("u")) << "given back";
}

INSTANTIATE_TEST_SUITE_P(TheOtherProgram, X11InputChordHeldElsewhere, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Exits" : "Ungrabs"); });

// Whether the connection `fd` still carries a stream: a socket the other end shut reads as ended.
bool connection_live(int fd) {
  char byte = 0;
  return fd >= 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The chord's connection hung up under the source: noticed, the chord taken again on a new one,
// and the dead one closed: cut after cut, the process holds no more descriptors than before.
TEST_F(X11Input, ChordConnectionThatHangsUpIsReplacedAndClosed) {
  manager.selectionChord = HotkeyChord::parse("ctrl+u");
  ASSERT_TRUE(manager.start());
  ASSERT_EQ(manager.selectionChordState(), platform::ChordState::taken);
  const auto cut_and_replace = [&] {
    const int connection = linux_desktop::x11_chord_connection(*source);
    if (connection < 0) return false;
    ::shutdown(connection, SHUT_RDWR);  // the server drops the client and its grabs
    return pump_until([&] {
      return connection_live(linux_desktop::x11_chord_connection(*source)) &&
             manager.selectionChordState() == platform::ChordState::taken;
    });
  };
  ASSERT_TRUE(cut_and_replace());
  EXPECT_TRUE(chord_refused_to_a_new_client("u"));
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(cut_and_replace()) << "cut " << i;
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(chord_refused_to_a_new_client("u"));
  manager.stop();
  EXPECT_FALSE(chord_refused_to_a_new_client("u"));
}

// The X screen resized through RandR between two gestures: the key event's position, the
// pointer and the screen list agree with the monitors as they are now, not as at start.
TEST_F(X11Input, PositionsFollowTheMonitorLayoutAcrossAResize) {
  const int width = DisplayWidth(inj.dpy, DefaultScreen(inj.dpy)), height = inj.root_height();
  const std::string output = "$(xrandr | awk '/ connected/ {print $1; exit}')";
  const auto set_mode = [&](const std::string& mode) {
    return corvane::testing::run_command("xrandr --output " + output + " --mode " + mode + " >/dev/null 2>&1") == 0;
  };
  corvane::testing::run_command(
      "xrandr --newmode corvane-small 0 1024 0 0 0 768 0 0 0 >/dev/null 2>&1; xrandr --addmode " + output +
      " corvane-small >/dev/null 2>&1");
  struct Restore {
    std::function<bool(const std::string&)> set;
    std::string mode;
    ~Restore() { set(mode); }
  } restore{set_mode, std::to_string(width) + "x" + std::to_string(height)};

  ASSERT_TRUE(source->start(heard));
  auto screens = linux_desktop::make_gdk_screens();
  struct Layout {
    const char* mode;
    double height;
  };
  const std::vector<Layout> layouts = {{"corvane-small", 768}, {restore.mode.c_str(), double(height)}};
  for (const auto& layout : layouts) {
    ASSERT_TRUE(set_mode(layout.mode)) << layout.mode;
    ASSERT_TRUE(pump_until([&] {
      const auto all = screens->screens();
      return all.size() == 1 && all[0].frame.height == layout.height;
    })) << layout.mode;
    // Ten pixels above the bottom edge, a right Alt press there.
    inj.move(50, int(layout.height) - 10);
    heard.events.clear();
    inj.tap(108);
    ASSERT_TRUE(pump_until([&] { return heard.events.size() >= 2; })) << layout.mode;
    EXPECT_DOUBLE_EQ(heard.events[0].location.x, 50) << layout.mode;
    EXPECT_DOUBLE_EQ(heard.events[0].location.y, 10) << layout.mode;
    EXPECT_DOUBLE_EQ(source->pointer_location().y, 10) << layout.mode;
    const auto screen = screens->main_screen();
    ASSERT_TRUE(screen);
    EXPECT_DOUBLE_EQ(screen->frame.y, 0) << layout.mode;
    EXPECT_TRUE(screen->frame.contains(heard.events[0].location)) << layout.mode;
  }
}

// Under a scale factor GDK counts points while X reports pixels: a key event at X pixel
// (200, height - 40) is the point (100, 20) of a screen half as tall. GTK reads GDK_SCALE once
// at start, so the test body runs again in a child process with it.
TEST_F(X11Input, PositionsAreInPointsUnderAScaleFactor) {
  if (!std::getenv("CORVANE_SCALED_CHILD")) {
    corvane::testing::TempDir dir("corvane-scaled");
    const std::string log = (dir.path() / "child.log").string();
    const int status = corvane::testing::run_command(
        "CORVANE_SCALED_CHILD=1 GDK_SCALE=2 " + corvane::testing::shell_quote(fs::read_symlink("/proc/self/exe")) +
        " --gtest_filter=X11Input.PositionsAreInPointsUnderAScaleFactor >" + corvane::testing::shell_quote(log) +
        " 2>&1");
    const std::string said = corvane::testing::read_file(log);
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;  // ran, not skipped
    return;
  }
  const int height = inj.root_height();
  ASSERT_TRUE(source->start(heard));
  const auto screens = linux_desktop::make_gdk_screens()->screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_DOUBLE_EQ(screens[0].frame.height, height / 2.0);
  inj.move(200, height - 40);
  inj.tap(108);
  ASSERT_TRUE(pump_until([&] { return heard.events.size() >= 2; }));
  EXPECT_DOUBLE_EQ(heard.events[0].location.x, 100);
  EXPECT_DOUBLE_EQ(heard.events[0].location.y, 20);
  EXPECT_DOUBLE_EQ(source->pointer_location().y, 20);
  EXPECT_TRUE(screens[0].frame.contains(heard.events[0].location));
}

}  // namespace
}  // namespace corvane::app
