// Desktop facts and dialogs behind the workbench's native actions. Linux: the sound server,
// the accessibility bus, the X display, the desktop's settings programs and a GTK folder
// chooser; headless: scripted answers.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace corvane::app::platform {

// What the permissions page shows; each flag says whether the feature can work now.
struct PermissionStates {
  bool mic = false;        // the sound server lets this process record from its default source
  bool ax = false;         // the accessibility bus (AT-SPI) is enabled
  bool input = false;      // the global key listener's pre-flight passes on this display
  bool sys_audio = true;   // recording system sound needs no grant here
};

class NativeActions {
 public:
  virtual ~NativeActions() = default;
  // Reads the four states. Main thread.
  virtual PermissionStates check_permissions() = 0;
  // Asks for access where the desktop can (kind "mic", "ax", "input"; any other kind is
  // system audio) and opens the matching settings program when one is installed; answers
  // whether one was opened. Main thread.
  virtual bool open_settings(const std::string& kind) = 0;
  // A modal chooser of one folder whose confirm button reads `confirm_label`; `done` gets
  // the chosen folder's path, or nothing when cancelled. Main thread; `done` too.
  virtual void choose_folder(const std::string& confirm_label,
                             std::function<void(std::optional<std::string> path)> done) = 0;
};

}  // namespace corvane::app::platform
