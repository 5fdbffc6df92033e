// The application's presence in the desktop's status area: an icon with a menu. Linux: a
// StatusNotifierItem through libayatana-appindicator3 with a GTK menu; headless: a recorder
// whose items a test activates by hand.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app::platform {

using MenuItemId = int;

// One entry of the status menu, as the application builds it.
struct MenuEntry {
  MenuItemId id = 0;  // unique and above 0; 0 for separators
  bool separator = false;
  std::string title;
  std::string key_equivalent;              // "," or "q" with the menu's default modifier; empty: none
  bool has_action = true;                  // false: activating it does nothing (a submenu's holder)
  std::optional<bool> state;               // a check state when the item shows one
  std::optional<std::string> represented;  // the value the item stands for (an output-mode id)
  std::vector<MenuEntry> submenu;
};

// The icon's symbols drawn from the desktop's icon theme.
enum class StatusSymbol {
  record,    // recording in progress
  lock,      // private mode without our own image
  waveform,  // idle without our own image
};

// What the icon shows: an image file of ours, or a symbol.
struct StatusImage {
  std::optional<std::filesystem::path> file;  // set: this image file; empty: `symbol`
  StatusSymbol symbol = StatusSymbol::waveform;
  std::string accessibility_description;
  bool template_image = false;  // drawn in the desktop's foreground colour where it can be
  bool tint_red = false;
  bool operator==(const StatusImage&) const = default;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Whether the item has a visible button whose image can change. Main thread.
  virtual bool has_button() = 0;
  // Shows `image`; false when its file cannot be loaded, and then nothing changes. Main thread.
  virtual bool show_image(const StatusImage& image) = 0;
  // Attaches the menu; activating an item with an action calls `on_activate` with its id on
  // the main thread. Called once. Main thread.
  virtual void set_menu(const std::vector<MenuEntry>& menu, std::function<void(MenuItemId)> on_activate) = 0;
  // Sets the check state of an item of the attached menu. Main thread.
  virtual void set_state(MenuItemId id, bool on) = 0;
};

}  // namespace corvane::app::platform
