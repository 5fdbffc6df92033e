// Global gestures and chords: right Option dictates (hold or toggle), left Option tapped alone
// toggles private mode, a chord or a mouse drag asks for a selection translation. Each press of
// right Option that makes a gesture is masked, so the focused program opens no menu on it. The
// chord is taken for the application alone: Control is the main shortcut modifier of Linux
// programs, and the focused one must not act on the chord too (an editor would change the text).
// The presses that can move the focus are counted, so a dictation can tell that the user moved
// on after its key went up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/app/platform/dispatch.h"
#include "corvane/app/platform/global_input.h"

namespace corvane::app {

// The parsed selection-translation chord: modifier flags and one key code.
struct HotkeyChord {
  std::uint64_t modifiers = 0;  // only control, option, shift and command bits
  std::int64_t keyCode = 0;     // key code of the key-name table

  // "ctrl+t", "⌘+space", ...: nothing without a modifier, without a key or with an unknown name.
  static std::optional<HotkeyChord> parse(std::string_view text);
  // True when the key is ours and the four modifier bits of `flags` equal ours exactly.
  bool matches(std::int64_t key_code, std::uint64_t flags) const;
  bool operator==(const HotkeyChord&) const = default;
};

// The key code of a lower-case key name of the chord table ("a", "space", ...), or nothing.
std::optional<std::int64_t> hotkey_key_code(std::string_view name);

// Turns the global input into the four application events. Lives on the main thread.
class HotkeyManager : public platform::InputHandler {
 public:
  HotkeyManager(platform::Dispatch& dispatch, platform::GlobalInputSource& source);
  ~HotkeyManager() override;  // stops the source; queued calls then do nothing
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // Starts listening and takes the chord; true when listening (also when already started),
  // false when refused.
  bool start();
  // Stops listening and gives the chord back.
  void stop();
  // Takes `selectionChord` as it is now for the application alone while listening, giving
  // back the one taken before; called after every change of the field.
  void takeSelectionChord();
  // How the chord asked for last stands now, as the input source sees it: the source asks
  // again by itself while another program holds it or the display cannot be reached.
  platform::ChordState selectionChordState() const {
    return listening_ ? source_.chord_state() : platform::ChordState::none;
  }
  // Whether another program holds the chord now (it then still fires, but that program receives it too).
  bool selectionChordHeldElsewhere() const { return selectionChordState() == platform::ChordState::held_elsewhere; }
  // Whether a press that can move the focus (a key other than a modifier, a mouse button) came
  // after the first `presses`; what the source has received but not delivered yet is read first.
  bool pressedSince(std::uint64_t presses) {
    source_.read_pending();
    return presses_ != presses;
  }

  std::string gestureMode = "hold";  // "hold", else toggle
  std::optional<HotkeyChord> selectionChord = HotkeyChord::parse("ctrl+t");
  bool autoSelectionOnMouseUp = false;  // drag triggers translation

  std::function<void()> onDictationStart;
  // Gets the presses counted up to the gesture that ended the dictation (see pressedSince).
  std::function<void(std::uint64_t presses)> onDictationStop;
  std::function<void()> onPrivateModeToggle;
  std::function<void(platform::Point)> onSelectionTranslateTriggered;
  // Runs when selectionChordState() changed, also by itself (another program let the chord go).
  std::function<void()> onSelectionChordStateChanged;

  void on_input_event(const platform::InputEvent& event) override;
  void on_chord_state_changed() override {
    if (onSelectionChordStateChanged) onSelectionChordStateChanged();
  }

 private:
  void queue(std::function<void()> call, platform::Clock::duration delay = {});
  void queueDictationStop();

  platform::Dispatch& dispatch_;
  platform::GlobalInputSource& source_;
  std::shared_ptr<HotkeyManager*> self_;  // queued calls hold it weakly
  bool listening_ = false;
  std::optional<std::optional<HotkeyChord>> chordAsked_;  // what was last asked of the source
  std::uint64_t presses_ = 0;                             // presses that can move the focus, since construction
  bool rightOptionDown_ = false;
  bool toggleRecordingActive_ = false;
  std::optional<platform::Clock::time_point> leftOptionDownTime_;
  bool leftOptionUsedWithOtherKey_ = false;
  std::optional<platform::Point> mouseDownPoint_;
};

}  // namespace corvane::app
