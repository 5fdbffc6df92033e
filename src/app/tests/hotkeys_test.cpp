/*
 * Checks hotkey handling from the setting text through to the callbacks. HotkeyChord turns a
 * setting such as "ctrl+t" into a modifier mask and a key code, and matches events on the four
 * modifier bits only. HotkeyManager listens through a headless input source and a dispatcher on
 * virtual time. It turns Option presses, chord key-downs and mouse drags into dictation,
 * private-mode and translation callbacks, which it queues on the main queue. The manager must be
 * started before it delivers anything, and stop gives back the selection chord it took through the
 * source.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "corvane/app/dictation/hotkeys.h"
#include "corvane/app/headless/headless_desktop.h"
#include "corvane/app/headless/headless_dispatch.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;
using platform::kFlagCapsLock;
using platform::kFlagCommand;
using platform::kFlagControl;
using platform::kFlagOption;
using platform::kFlagShift;

// The text is split on '+' and each part is trimmed of white space, including tabs and newlines.
// Empty parts are skipped and repeated modifier names merge into one bit. A text that lacks either
// a modifier or a known key name parses to nothing.
TEST(HotkeyChord, ParsesTheSettingForms) {
  struct Case {
    const char* text;
    std::optional<HotkeyChord> want;
  };
  // The codes the cases expect are t 17, a 0, b 11, space 49, tab 48, escape 53, 9 25 and 0 29.
  // Upper-case "A" still parses here, while hotkey_key_code refuses "A" below.
  const Case cases[] = {
      {"ctrl+t", HotkeyChord{kFlagControl, 17}},
      {" Ctrl + Shift + A ", HotkeyChord{kFlagControl | kFlagShift, 0}},
      {"⌘+space", HotkeyChord{kFlagCommand, 49}},
      {"ctrl++t", HotkeyChord{kFlagControl, 17}},
      {"ctrl+a+b", HotkeyChord{kFlagControl, 11}},  // a later key name replaces an earlier one
      {"Control+\tTAB\n", HotkeyChord{kFlagControl, 48}},
      {"alt+opt+⌥+escape", HotkeyChord{kFlagOption, 53}},
      {"⌃+⇧+⌘+option+9", HotkeyChord{kFlagControl | kFlagShift | kFlagCommand | kFlagOption, 25}},
      {"cmd+command+0", HotkeyChord{kFlagCommand, 29}},
      {"t", std::nullopt},
      {"ctrl", std::nullopt},
      {"ctrl+shift", std::nullopt},  // no key
      {"a+b", std::nullopt},         // no modifier
      {"ctrl+f5", std::nullopt},     // unknown key name
      {"+ + +", std::nullopt},
      {"", std::nullopt},
      {"ctrl+ t x", std::nullopt},  // inner space is part of the name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HotkeyChord::parse(c.text), c.want) << c.text;
  }
}

// Collecting the codes in a set and finding 39 of them proves that no two names share a code. The
// second loop shows that near names, such as upper case, "esc" or "f1", are unknown.
TEST(HotkeyChord, KeyTableHasTheThirtyNineNamesWithDistinctCodes) {
  const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k",     "l",   "m",
                         "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x",     "y",   "z",
                         "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "space", "tab", "escape"};
  std::set<std::int64_t> codes;
  for (const char* name : names) {
    auto code = hotkey_key_code(name);
    ASSERT_TRUE(code) << name;
    codes.insert(*code);
  }
  EXPECT_EQ(codes.size(), 39u);
  for (const char* other : {"return", "f1", "A", "enter", "esc", "-"}) EXPECT_FALSE(hotkey_key_code(other)) << other;
}

// matches compares the key code and only the control, shift, command and option bits. Caps lock
// and other bits such as 0x100 pass, while any extra or missing modifier fails.
TEST(HotkeyChord, MatchesOnlyTheFourModifierBitsExactly) {
  const HotkeyChord chord{kFlagControl, 17};
  EXPECT_TRUE(chord.matches(17, kFlagControl));
  EXPECT_TRUE(chord.matches(17, kFlagControl | kFlagCapsLock | 0x100));  // caps lock and device bits ignored
  EXPECT_FALSE(chord.matches(17, kFlagControl | kFlagShift));
  EXPECT_FALSE(chord.matches(17, 0));
  EXPECT_FALSE(chord.matches(16, kFlagControl));
}

// A manager on virtual time whose callbacks append to a log.
struct HotkeyRig {
  headless::HeadlessDispatch dispatch;
  headless::HeadlessInputSource input;
  // Declared after dispatch and input, so both are built before the manager and still exist while
  // it is destroyed.
  HotkeyManager manager{dispatch, input};
  std::vector<std::string> log;

  // Starting here means every case begins listening, with the default chord already taken.
  HotkeyRig() {
    manager.onDictationStart = [this] { log.push_back("start"); };
    // The value passed with a stop is dropped, so the log only records that a stop happened.
    manager.onDictationStop = [this](std::uint64_t) { log.push_back("stop"); };
    manager.onPrivateModeToggle = [this] { log.push_back("private"); };
    manager.onSelectionTranslateTriggered = [this](platform::Point p) {
      log.push_back("translate@" + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
    };
    EXPECT_TRUE(manager.start());
  }
};

// One scripted step: an input event or a pause in virtual time.
struct Step {
  // press and key use code and flags, down and up use at, and wait uses ms.
  enum Kind { press, key, wait, down, up } kind;
  std::int64_t code = 0;
  std::uint64_t flags = 0;
  double ms = 0;
  platform::Point at{};
};
// flags_changed reports the modifier key with the flags as they stand after the change, so a
// release is the same key with Option cleared.
Step lopt(bool down) { return {Step::press, platform::kKeyOption, down ? kFlagOption : 0}; }
// other adds modifiers still held, such as Shift, to the right Option event.
Step ropt(bool down, std::uint64_t other = 0) {
  return {Step::press, platform::kKeyOptionRight, (down ? kFlagOption : 0) | other};
}
Step wait(double ms) { return {Step::wait, 0, 0, ms}; }

void play(HotkeyRig& rig, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::press: rig.input.flags_changed(s.code, s.flags); break;
      case Step::key: rig.input.key_down(s.code, s.flags); break;
      case Step::down: rig.input.mouse(true, s.at); break;
      case Step::up: rig.input.mouse(false, s.at); break;
      // Fractional milliseconds are converted to the platform clock's duration, so a wait of 270
      // or 280 ms lands exactly.
      case Step::wait:
        rig.dispatch.advance(
            std::chrono::duration_cast<platform::Clock::duration>(std::chrono::duration<double, std::milli>(s.ms)));
        break;
    }
  }
  // A trailing second lets queued callbacks and delayed drag triggers run before the log is
  // compared.
  rig.dispatch.advance(1s);
}

TEST(HotkeyManager, GesturesAndChords) {
  struct Case {
    const char* name;
    std::string mode;
    bool auto_selection;
    std::vector<Step> steps;
    std::vector<std::string> want;
    int masks = 0;  // right Option presses masked in the target
  };
  // Worked limits: a 270 ms left Option tap toggles private mode but 280 ms does not. A drag of 16
  // points translates and 15.9 does not. The diagonal 12,12 measures about 16.97, so it
  // translates. Toggle mode masks each of its three presses, while hold mode masks only its first.
  const std::vector<Case> cases = {
      {"left option tap toggles private", "hold", false, {lopt(true), wait(270), lopt(false)}, {"private"}},
      {"left option held 0.28 s is no tap", "hold", false, {lopt(true), wait(280), lopt(false)}, {}},
      {"left option with a key is no tap", "hold", false, {lopt(true), {Step::key, 0, kFlagOption}, lopt(false)}, {}},
      {"a click while left option is held keeps the tap",
       "hold",
       false,
       {lopt(true), {Step::down, 0, 0, 0, {5, 5}}, {Step::up, 0, 0, 0, {5, 5}}, lopt(false)},
       {"private"}},
      {"left option release without press", "hold", false, {lopt(false)}, {}},
      {"hold: down starts, up stops", "hold", false, {ropt(true), wait(500), ropt(false)}, {"start", "stop"}, 1},
      {"hold: another modifier while held starts nothing more",
       "hold",
       false,
       {ropt(true),
        {Step::press, platform::kKeyShift, kFlagOption | kFlagShift},
        ropt(true, kFlagShift),
        {Step::press, platform::kKeyShift, kFlagOption},
        ropt(false)},
       {"start", "stop"},
       1},
      {"toggle: presses alternate, releases do nothing",
       "toggle",
       false,
       {ropt(true), ropt(false), ropt(true), ropt(false), ropt(true), ropt(false)},
       {"start", "stop", "start"},
       3},
      {"release of right option without press", "hold", false, {ropt(false)}, {}},
      {"chord fires on every key-down, repeats included",
       "hold",
       false,
       {{Step::key, 17, kFlagControl}, {Step::key, 17, kFlagControl}, {Step::key, 17, kFlagControl | kFlagCapsLock}},
       {"translate@0,0", "translate@0,0", "translate@0,0"}},
      {"chord with an extra modifier does not fire", "hold", false, {{Step::key, 17, kFlagControl | kFlagShift}}, {}},
      {"drag of 16 points translates at the pointer",
       "hold",
       true,
       {{Step::down, 0, 0, 0, {100, 100}}, {Step::up, 0, 0, 0, {100, 116}}},
       {"translate@100,116"}},
      {"drag of 15.9 points does nothing",
       "hold",
       true,
       {{Step::down, 0, 0, 0, {100, 100}}, {Step::up, 0, 0, 0, {100, 115.9}}},
       {}},
      {"diagonal drag measured as a hypotenuse",
       "hold",
       true,
       {{Step::down, 0, 0, 0, {0, 0}}, {Step::up, 0, 0, 0, {12, 12}}},
       {"translate@12,12"}},
      {"drags do nothing with automatic selection off",
       "hold",
       false,
       {{Step::down, 0, 0, 0, {0, 0}}, {Step::up, 0, 0, 0, {300, 0}}},
       {}},
      {"button up without a down does nothing", "hold", true, {{Step::up, 0, 0, 0, {300, 0}}}, {}},
  };
  for (const auto& c : cases) {
    // A fresh rig per case, so no log, mask count or mode carries over between cases.
    HotkeyRig rig;
    // The mode and the drag switch are set after the constructor has started listening, and they
    // still govern the events played afterwards.
    rig.manager.gestureMode = c.mode;
    rig.manager.autoSelectionOnMouseUp = c.auto_selection;
    play(rig, c.steps);
    EXPECT_EQ(rig.log, c.want) << c.name;
    EXPECT_EQ(rig.input.masks, c.masks) << c.name;
  }
}

// The drag fires 120 ms after the release and uses the point reported with the release.
TEST(HotkeyManager, DragFiresAfterTheSettleDelayAtThePointerReadOnRelease) {
  HotkeyRig rig;
  rig.manager.autoSelectionOnMouseUp = true;
  rig.input.mouse(true, {10, 10});
  rig.input.mouse(false, {40, 10});
  rig.input.pointer = {999, 999};  // the pointer moves on after the release
  // At 119 ms nothing has fired; one more millisecond reaches the settle delay.
  rig.dispatch.advance(119ms);
  EXPECT_TRUE(rig.log.empty());
  rig.dispatch.advance(1ms);
  EXPECT_EQ(rig.log, (std::vector<std::string>{"translate@40,10"}));
}

// flags_changed only queues the start; it runs when the dispatcher runs pending work.
TEST(HotkeyManager, CallbacksAreQueuedNotCalledInsideDelivery) {
  HotkeyRig rig;
  rig.input.flags_changed(platform::kKeyOptionRight, kFlagOption);
  EXPECT_TRUE(rig.log.empty());
  // The mask cannot wait for the queue: it must reach the target while the key is down.
  EXPECT_EQ(rig.input.masks, 1);
  // run_pending runs what is already queued without moving virtual time.
  rig.dispatch.run_pending();
  EXPECT_EQ(rig.log, (std::vector<std::string>{"start"}));
}

// In toggle mode the first press counts as a start even though no start callback is set. The
// second press is therefore a stop, and the third and fourth events never become a second start.
TEST(HotkeyManager, ToggleCountsARefusedStartAsAStart) {
  HotkeyRig rig;
  rig.manager.gestureMode = "toggle";
  rig.manager.onDictationStart = nullptr;  // the application ignores this start
  play(rig, {ropt(true), ropt(false), ropt(true), ropt(false)});
  EXPECT_EQ(rig.log, (std::vector<std::string>{"stop"}));
}

TEST(HotkeyManager, NoChordMeansNoChordTrigger) {
  HotkeyRig rig;
  // "t" has no modifier, so selectionChord is empty, and Control+T must not trigger translation.
  rig.manager.selectionChord = HotkeyChord::parse("t");
  play(rig, {{Step::key, 17, kFlagControl}});
  EXPECT_TRUE(rig.log.empty());
}

// The chord is held for the application from the start, follows every change of the setting,
// is asked for only when it changed, and goes back when listening stops.
TEST(HotkeyManager, SelectionChordIsTakenFollowsTheSettingAndIsGivenBack) {
  using Chord = headless::HeadlessInputSource::Chord;
  HotkeyRig rig;
  // The default chord, Control with key 17, is taken by start.
  EXPECT_EQ(rig.input.taken, (Chord{kFlagControl, 17}));
  EXPECT_FALSE(rig.manager.selectionChordHeldElsewhere());
  const int takes = rig.input.takes;
  rig.manager.takeSelectionChord();  // settings read again, chord unchanged
  // takes is unchanged, so an unchanged chord is not asked for again.
  EXPECT_EQ(rig.input.takes, takes);

  rig.manager.selectionChord = HotkeyChord::parse("ctrl+shift+y");
  rig.manager.takeSelectionChord();
  EXPECT_EQ(rig.input.taken, (Chord{kFlagControl | kFlagShift, 16}));
  rig.manager.selectionChord = HotkeyChord::parse("not a chord");
  rig.manager.takeSelectionChord();
  // An unparsable setting releases the held chord instead of keeping the old one.
  EXPECT_EQ(rig.input.taken, std::nullopt);
  EXPECT_FALSE(rig.manager.selectionChordHeldElsewhere()) << "no chord is nobody's";

  rig.manager.selectionChord = HotkeyChord::parse("ctrl+t");
  rig.manager.takeSelectionChord();
  rig.manager.stop();
  // stop gives back what it took.
  EXPECT_EQ(rig.input.taken, std::nullopt);
  // A chord written while not listening is taken with the next start.
  rig.manager.selectionChord = HotkeyChord::parse("alt+space");
  rig.manager.takeSelectionChord();
  // While stopped, takeSelectionChord only records the setting; nothing reaches the source.
  EXPECT_EQ(rig.input.taken, std::nullopt);
  ASSERT_TRUE(rig.manager.start());
  EXPECT_EQ(rig.input.taken, (Chord{kFlagOption, 49}));
}

// A chord another program holds: said, kept as the setting, and still fired from the listener.
// Settings reads do not ask for it again (the source does that by itself); what the manager says
// follows the source, and a display that cannot be reached is no other program's doing.
TEST(HotkeyManager, ChordThatCannotBeTakenIsSaidAsTheSourceSeesIt) {
  using Chord = headless::HeadlessInputSource::Chord;
  headless::HeadlessDispatch dispatch;
  headless::HeadlessInputSource input;
  // The source already reports Control+T as held by another program before the manager starts.
  input.held_elsewhere = Chord{kFlagControl, 17};
  HotkeyManager manager(dispatch, input);
  int translations = 0;
  manager.onSelectionTranslateTriggered = [&](platform::Point) { ++translations; };
  ASSERT_TRUE(manager.start());
  EXPECT_TRUE(manager.selectionChordHeldElsewhere());
  EXPECT_EQ(input.taken, std::nullopt);
  EXPECT_EQ(manager.selectionChord, HotkeyChord::parse("ctrl+t"));
  // The listener still sees the chord's key-down and triggers translation, though the chord was
  // not taken.
  input.key_down(17, kFlagControl);
  dispatch.advance(1s);
  EXPECT_EQ(translations, 1);
  const int takes = input.takes;
  manager.takeSelectionChord();  // a settings read
  EXPECT_EQ(input.takes, takes);

  // selectionChordHeldElsewhere and selectionChordState read the source's view on each call, so
  // they change without any call to the manager.
  input.held_elsewhere.reset();  // the other program let go; the source took it
  EXPECT_FALSE(manager.selectionChordHeldElsewhere());
  EXPECT_EQ(manager.selectionChordState(), platform::ChordState::taken);

  input.display_unreachable = true;
  // An unreachable display is reported as no_display and does not count as held elsewhere.
  EXPECT_EQ(manager.selectionChordState(), platform::ChordState::no_display);
  EXPECT_FALSE(manager.selectionChordHeldElsewhere());
  manager.stop();
  // After stop the manager reports no chord state at all.
  EXPECT_EQ(manager.selectionChordState(), platform::ChordState::none);
}

TEST(HotkeyManager, RefusedListenerReportsNothingAndStartsOnce) {
  headless::HeadlessDispatch dispatch;
  headless::HeadlessInputSource input;
  input.refuse = true;
  HotkeyManager manager(dispatch, input);
  // A refused listener makes start return false and leaves the manager able to try again.
  EXPECT_FALSE(manager.start());
  input.refuse = false;
  EXPECT_TRUE(manager.start());
  EXPECT_TRUE(manager.start());  // already listening: no second start
  // The refused attempt and the successful one each reach the source, while the third start finds
  // the manager already listening.
  EXPECT_EQ(input.starts, 2);
}

TEST(HotkeyManager, QueuedCallsOfAReleasedManagerDoNothing) {
  headless::HeadlessDispatch dispatch;
  headless::HeadlessInputSource input;
  int calls = 0;
  {
    HotkeyManager manager(dispatch, input);
    manager.onDictationStart = [&] { ++calls; };
    ASSERT_TRUE(manager.start());
    // This queues a start callback that the manager's destruction leaves pending.
    input.flags_changed(platform::kKeyOptionRight, kFlagOption);
  }
  input.flags_changed(platform::kKeyOptionRight, kFlagOption);  // stopped: not delivered
  // Advancing runs the start queued before destruction, which does nothing, and the later event
  // was never delivered, so calls stays 0.
  dispatch.advance(1s);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace corvane::app
