// The general clipboard shared with every application, and the synthetic paste keystroke.
// Linux: the X CLIPBOARD selection served by GTK, XFixes owner changes as the change count,
// XTest for the keystroke; headless: an in-memory clipboard with a scripted paste target.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app::platform {

// One clipboard item: its data by type (MIME type or X target name).
using PasteboardItem = std::map<std::string, std::string>;
// Every item on the clipboard, in order; empty when the clipboard is empty.
using PasteboardSnapshot = std::vector<PasteboardItem>;

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Every item with every readable type; unreadable types are left out. Main thread.
  virtual PasteboardSnapshot snapshot() = 0;
  // Clears the clipboard and writes `text` as one plain-text item; with `transient_markers`
  // the item also says that clipboard histories must not keep it. Main thread.
  virtual void write_text(const std::string& text, bool transient_markers) = 0;
  // Clears the clipboard and writes `items` in order (an empty list leaves it empty). Main thread.
  virtual void write_items(const PasteboardSnapshot& items) = 0;
  // Grows whenever anyone (this process included) writes the clipboard. Main thread.
  virtual std::int64_t change_count() = 0;
  // Grows whenever another application fetches data this process put on the clipboard. Main thread.
  virtual std::int64_t served_count() = 0;
  // Posts the paste keystroke to the focused application; false when it cannot be posted. Main thread.
  virtual bool post_paste_keystroke() = 0;
  // The text the user has selected anywhere (the X primary selection), or nothing. Main thread.
  virtual std::optional<std::string> selection_text() = 0;
};

}  // namespace corvane::app::platform
