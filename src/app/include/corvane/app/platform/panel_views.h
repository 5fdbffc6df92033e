// The native views of the HUD, the translation popover and the consent alert. They only show
// the state their controllers give them and send the user's actions back; geometry, texts
// and timing live in the controllers. Linux: GTK 3 windows; headless: recorded calls.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "corvane/app/platform/screens.h"

namespace corvane::app::platform {

// What the dictation HUD shows. Frames are in the capsule's own coordinates (origin at its bottom left).
struct HudState {
  std::string status;
  bool private_badge = false;
  std::array<Rect, 7> bars{};
  Point origin;                 // the capsule's bottom-left corner on the screen
  double width = 252;           // the capsule's width; its height is fixed
  Rect label{34, 14, 112, 20};  // where the status text goes
  Rect badge{146, 15, 34, 18};  // where the private badge goes
};

class HudView {
 public:
  virtual ~HudView() = default;
  // Shows (or redraws) the capsule in front of every window without taking the focus. Main thread.
  virtual void show(const HudState& state) = 0;
  // Redraws the capsule where it is, without bringing it forward. Main thread.
  virtual void update(const HudState& state) = 0;
  // Takes the capsule off the screen. Main thread.
  virtual void hide() = 0;
  // The width in points that `text` takes in the status label's font. Main thread.
  virtual double text_width(const std::string& text) = 0;
};

// What the translation popover shows.
struct PopoverState {
  std::string text;
  bool copy_enabled = false;
  bool replace_enabled = false;
  Point origin;  // the panel's bottom-left corner on the screen
};

// The popover's three buttons.
struct PopoverActions {
  std::function<void()> copy;
  std::function<void()> replace;
  std::function<void()> close;
};

class PopoverView {
 public:
  virtual ~PopoverView() = default;
  // Where the buttons send the user's clicks; set once by the controller. Main thread.
  virtual void set_actions(PopoverActions actions) = 0;
  // Shows the panel with `state` in front of every window without taking the focus. Main thread.
  virtual void show(const PopoverState& state) = 0;
  // Takes the panel off the screen. Main thread.
  virtual void hide() = 0;
};

// An informational alert, modal to the user but not to the program: the main loop keeps running.
struct AlertSpec {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // the first is the default button
};

class AlertView {
 public:
  virtual ~AlertView() = default;
  // Shows the alert and returns at once; `on_response` later gets the index of the button that
  // ended it, -1 for any other end. Main thread.
  virtual void present(const AlertSpec& spec, std::function<void(int)> on_response) = 0;
};

}  // namespace corvane::app::platform
