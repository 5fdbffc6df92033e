// The general clipboard and the primary selection shared with every application, and the
// synthetic paste keystroke. Linux: the X CLIPBOARD and PRIMARY selections served by GTK,
// XFixes owner changes as the change counts, XTest for the keystroke; headless: in-memory
// selections with a scripted owner and paste target.
//
// Reading another application's selection is a request that its owner answers when it likes
// (or never): every read is asynchronous and nothing here waits inside a nested main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app::platform {

// One clipboard item: its data by type (MIME type or X target name).
using PasteboardItem = std::map<std::string, std::string>;
// Every item on the clipboard, in order; empty when the clipboard is empty.
using PasteboardSnapshot = std::vector<PasteboardItem>;

// The two selections a delivery touches.
enum class Selection { clipboard, primary };

// The keystroke that pastes in the focused window. Terminals take Ctrl+V as a literal
// character (quoted insert), so they get their own clipboard paste; the xterm family pastes
// the primary selection only, with Shift+Insert.
enum class PasteKeystroke { control_v, control_shift_v, shift_insert };

// A pending read; 0 is never used.
using PasteboardRequest = std::uint64_t;

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Starts reading every item of `which` with every readable type. `done` runs once on the
  // main thread, possibly before this returns, possibly much later or never when the owner
  // does not answer: bound the wait with finish_request. Main thread.
  virtual PasteboardRequest request_snapshot(Selection which, std::function<void(PasteboardSnapshot)> done) = 0;
  // Starts reading the plain text of `which`; `done` as for request_snapshot. Main thread.
  virtual PasteboardRequest request_text(Selection which, std::function<void(std::optional<std::string>)> done) = 0;
  // Answers a pending request at once with what has arrived (types still unanswered are left
  // out; a text request answers nothing). Answered or unknown ids are ignored. Main thread.
  virtual void finish_request(PasteboardRequest id) = 0;
  // Takes `which` and writes `text` as one plain-text item; with `transient_markers` the item
  // also says that clipboard histories must not keep it. Main thread.
  virtual void write_text(Selection which, const std::string& text, bool transient_markers) = 0;
  // Takes `which` and writes `items` in order (an empty list leaves it empty). Main thread.
  virtual void write_items(Selection which, const PasteboardSnapshot& items) = 0;
  // Grows whenever anyone (this process included) writes `which`. Main thread.
  virtual std::int64_t change_count(Selection which) = 0;
  // Grows whenever another application fetches data this process put on a selection. Main thread.
  virtual std::int64_t served_count() = 0;
  // Grows whenever an owner answers part of a pending read (its types listed, one type's data):
  // a slow owner still answering is told apart from a hung one. Main thread.
  virtual std::int64_t answered_count() = 0;
  // The keystroke that pastes in the window that has the keyboard focus. Main thread.
  virtual PasteKeystroke paste_keystroke() = 0;
  // Posts `keys` to the focused application; false when it cannot be posted. Main thread.
  virtual bool post_paste_keystroke(PasteKeystroke keys) = 0;
  // Whether the primary selection is owned by the program that has the keyboard focus (a
  // stale selection of another window must not be taken for the user's). Main thread.
  virtual bool primary_owned_by_focused_program() = 0;
};

}  // namespace corvane::app::platform
