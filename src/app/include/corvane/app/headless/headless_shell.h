// Headless status item and shell for tests: the menu and icons are recorded, items are
// activated by title, the file chooser answers what the test scripted.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/app/platform/app_shell.h"
#include "corvane/app/platform/status_item.h"

namespace corvane::app::headless {

class RecordingStatusItem : public platform::StatusItem {
 public:
  bool has_button() override { return button; }
  bool show_image(const platform::StatusImage& image) override;
  void set_menu(const std::vector<platform::MenuEntry>& entries,
                std::function<void(platform::MenuItemId)> on_activate) override;
  void set_state(platform::MenuItemId id, bool on) override;

  // The entry titled `title` in the menu or a submenu, or nothing.
  const platform::MenuEntry* find(const std::string& title) const;
  // Activates the entry titled `title` as a click would; false when there is none.
  bool activate(const std::string& title);
  // The check state of the entry titled `title` (nothing when it shows none or does not exist).
  std::optional<bool> state_of(const std::string& title) const;

  bool button = true;
  std::vector<std::string> unloadable;       // image files that fail to load
  std::vector<platform::StatusImage> shown;  // every image shown, in order
  std::vector<platform::MenuEntry> menu;
  int menus_set = 0;

 private:
  std::function<void(platform::MenuItemId)> on_activate_;
};

class ScriptedShell : public platform::AppShell {
 public:
  // Answers `chosen` at once.
  void choose_file(const std::string& confirm_label, const std::vector<std::string_view>& extensions,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  void quit() override { ++quits; }

  std::optional<std::filesystem::path> chosen;  // what the chooser answers; nothing: cancelled
  std::vector<std::string> labels;
  std::vector<std::string> offered;  // the extensions of the last chooser
  int quits = 0;
};

}  // namespace corvane::app::headless
