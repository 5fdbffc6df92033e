// The global keyboard and mouse input of every application, listen-only: the source never
// consumes or changes an event; the one event it adds is the mask of a held modifier. The one
// exception is the chord taken for the application alone (take_chord), which the focused
// program then never receives. Linux: XRecord on its own X connection, XTest, and a passive
// key grab on the root window; headless: a test feeds events by hand.
#pragma once

#include <cstdint>

#include "corvane/app/platform/screens.h"

namespace corvane::app::platform {

// Modifier flag bits of an input event (the application's key-code convention).
inline constexpr std::uint64_t kFlagCapsLock = 0x10000;
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kModifierMask = 0x1E0000;  // the four chord modifiers

// Key codes of the modifier keys that arrive as flags-changed events.
inline constexpr std::int64_t kKeyCommandRight = 54;
inline constexpr std::int64_t kKeyCommand = 55;
inline constexpr std::int64_t kKeyShift = 56;
inline constexpr std::int64_t kKeyCapsLock = 57;
inline constexpr std::int64_t kKeyOption = 58;
inline constexpr std::int64_t kKeyControl = 59;
inline constexpr std::int64_t kKeyShiftRight = 60;
inline constexpr std::int64_t kKeyOptionRight = 61;
inline constexpr std::int64_t kKeyControlRight = 62;
inline constexpr std::int64_t kKeyUnknown = -1;  // a key outside the translated set

enum class InputEventKind {
  tap_disabled,  // the source stopped delivering for a while (events were lost)
  left_mouse_down,
  left_mouse_up,
  other_mouse_down,  // another mouse button went down; the wheel's steps are no presses
  key_down,          // a non-modifier key went down (auto-repeats included)
  flags_changed,     // a modifier key went down or up; `flags` is the state after it
};

struct InputEvent {
  InputEventKind kind = InputEventKind::key_down;
  std::int64_t key_code = kKeyUnknown;  // key events only
  std::uint64_t flags = 0;              // modifier flags in effect after the event
  Point location;                       // pointer position at the event, screen coordinates
};

class InputHandler {
 public:
  virtual ~InputHandler() = default;
  // One event, in arrival order, on the main thread. Must not block.
  virtual void on_input_event(const InputEvent& event) = 0;
  // The chord asked for last now stands otherwise (see GlobalInputSource::chord_state()), also
  // when it changed by itself. Main thread; must not block.
  virtual void on_chord_state_changed() {}
};

// How the chord asked for last stands now.
enum class ChordState {
  none,            // no chord asked for, or the source is not started
  taken,           // the application's alone
  held_elsewhere,  // another program holds it: the source keeps asking and takes it once free
  no_display,      // the display server could not be reached for it: asked for again likewise
};

class GlobalInputSource {
 public:
  virtual ~GlobalInputSource() = default;
  // Starts delivering every application's events to `handler` (which must outlive the
  // source or a stop()); false when no listener can run here. Main thread.
  virtual bool start(InputHandler& handler) = 0;
  // Stops delivery; a stopped source may be started again. Main thread.
  virtual void stop() = 0;
  // Delivers now, in order, every event the display server has already sent that the handler
  // has not had yet, rather than at the main loop's next turn. Main thread, not from a handler.
  virtual void read_pending() = 0;
  // The pointer's current position in screen coordinates. Main thread.
  virtual Point pointer_location() = 0;
  // Takes the chord of `modifiers` (chord modifier bits) and `key_code` for this application
  // alone: it still arrives here, but no other program receives it. Replaces the chord taken
  // before; a key code of kKeyUnknown takes none. False when it cannot be taken now (then none
  // is taken; chord_state() says why, and the source goes on asking for it by itself) or the
  // source is not started. stop() gives it back. Main thread.
  virtual bool take_chord(std::uint64_t modifiers, std::int64_t key_code) = 0;
  // How the chord asked for last stands now; it changes by itself as the source takes it once
  // free, or loses it and takes it again. Main thread.
  virtual ChordState chord_state() const = 0;
  // Posts one press and release of a key bound to nothing while a modifier is held, so the
  // focused program sees the modifier used in a chord rather than tapped alone (a lone Alt
  // opens the menu bar of many programs). The handler never receives this key. Main thread.
  virtual void mask_held_modifier() = 0;
};

}  // namespace corvane::app::platform
