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
  bool mic = false;         // the microphone a dictation would record from starts
  bool ax = false;          // the accessibility registry answers: text delivery and selection reading work
  bool input = false;       // the display answers the key-recording extension the global listener uses
  bool sys_audio = true;    // recording system sound needs no grant here
  bool ax_switch = false;   // the desktop's accessibility switch is on, so programs that wait for it join too
  std::string mic_problem;  // when the microphone does not start: what a dictation says for it
};

class NativeActions {
 public:
  virtual ~NativeActions() = default;
  // Reads the states; blocks on the desktop's services. Any thread but the main one.
  virtual PermissionStates check_permissions() = 0;
  // Asks for access where the desktop can (kind "mic", "ax", "input"; any other kind is
  // system audio) and opens the matching settings program when one is installed; answers
  // whether one was opened. Blocks like the check. Any thread but the main one.
  virtual bool open_settings(const std::string& kind) = 0;
  // A modal chooser of one folder whose confirm button reads `confirm_label`; `done` gets
  // the chosen folder's path, or nothing when cancelled. Main thread; `done` too.
  virtual void choose_folder(const std::string& confirm_label,
                             std::function<void(std::optional<std::string> path)> done) = 0;
};

}  // namespace corvane::app::platform
