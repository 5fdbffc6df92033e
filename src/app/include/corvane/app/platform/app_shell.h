// What the application asks of the desktop as a whole: a file chooser and quitting.
// Linux: a GTK file chooser and the end of the GTK main loop; headless: scripted answers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app::platform {

class AppShell {
 public:
  virtual ~AppShell() = default;
  // Shows a chooser of one file (no folders) offering the files whose extension is in
  // `extensions` (lower case, any case matches) and returns at once; `done` later gets the
  // chosen path, or nothing when cancelled. Main thread.
  virtual void choose_file(const std::string& confirm_label, const std::vector<std::string_view>& extensions,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // Ends the application's main loop; nothing is saved. Main thread.
  virtual void quit() = 0;
};

}  // namespace corvane::app::platform
