// The accessibility interface of other applications: the element with the keyboard focus,
// its value and selection. Linux: AT-SPI 2; headless: scripted elements.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::app::platform {

// One focused element of another application, valid while its owner keeps it. Main thread.
class FocusedElement {
 public:
  virtual ~FocusedElement() = default;
  // True for a password (secure text) field; false also when the role cannot be read.
  virtual bool is_secure_field() = 0;
  // Whether the selected text can be replaced (an editable text element).
  virtual bool can_set_selected_text() = 0;
  // The whole text of the element, or nothing when it cannot be read.
  virtual std::optional<std::string> value() = 0;
  // Replaces the selection (or inserts at the caret when nothing is selected); false on error.
  virtual bool set_selected_text(const std::string& text) = 0;
  // The selected text, or nothing when it cannot be read.
  virtual std::optional<std::string> selected_text() = 0;
};

// The program that has the keyboard focus: its top-level window, that window's process, the
// accessibility application of that process and the object in it that has the focus. What the
// desktop cannot tell stays empty.
struct FocusedProgram {
  // Each member has an initializer of its own, so that GCC takes designated initializers leaving some out.
  std::uint64_t window = 0;  // the X top-level window holding the input focus
  std::int64_t pid = 0;
  std::string application{};  // the AT-SPI application's bus name
  std::string focus{};        // the focused accessible object, "<bus name> <object path>"
  // The application is on the accessibility bus but did not say where its focus is within the
  // note's bound (stopped, hung or busy): its field cannot be named.
  bool silent = false;
  bool operator==(const FocusedProgram&) const = default;
};

// Whether the focus is still where `noted` found it. A note without an X window names no
// program (a window of a Wayland client, no focus at all), nor does one of a silent program: it
// matches nothing, not even an equal note, since two such programs would look the same. Otherwise
// every field must be equal, so another tab or field of the same window counts as moved.
inline bool focus_unmoved(const FocusedProgram& noted, const FocusedProgram& now) {
  return noted.window != 0 && !noted.silent && noted == now;
}

// How long a focus note may take: an application that has not answered by then is silent.
inline constexpr std::chrono::milliseconds kFocusNoteBound{2000};

// What writing text into the focused element came to.
enum class AccessibleWrite {
  inserted,    // written and read back
  unwritable,  // nothing written: no element, not editable, the write ignored or refused, or
               // the program fell silent before anything was asked of it to change
  secure,      // a password field; nothing asked of it
  silent,      // the program was asked to change its text and did not answer within the bound:
               // it may still do so once it runs again
};

// The selection of the focused element.
struct AccessibleSelection {
  bool element = false;  // an element of another program has the focus and answered
  bool secure = false;
  std::optional<std::string> text;  // its selection; nothing when it cannot be read
};

// Replaces the selection of `element` with `text` (or inserts it at the caret) and reads it back:
// inserted only when the field changed and now holds the text.
inline AccessibleWrite write_into(FocusedElement& element, const std::string& text) {
  if (element.is_secure_field()) return AccessibleWrite::secure;
  if (!element.can_set_selected_text()) return AccessibleWrite::unwritable;
  const std::optional<std::string> before = element.value();
  if (!element.set_selected_text(text)) return AccessibleWrite::unwritable;
  const std::optional<std::string> after = element.value();
  if (!after) return AccessibleWrite::unwritable;
  // A field that ignored the write keeps its value.
  if (before && *after == *before) return AccessibleWrite::unwritable;
  return after->find(text) != std::string::npos ? AccessibleWrite::inserted : AccessibleWrite::unwritable;
}

class AccessibilityAccess {
 public:
  virtual ~AccessibilityAccess() = default;
  // Whether this process may use other applications' accessibility (the bus is reachable). Main thread.
  virtual bool is_trusted() = 0;
  // The element of another application that has the keyboard focus, or nothing. Asks on the
  // calling thread, and on the desktop any application on the bus: deliveries and selection
  // reads go through write_focused and read_focused_selection instead. Main thread.
  virtual std::unique_ptr<FocusedElement> focused_element() = 0;
  // Notes the program with the keyboard focus now without waiting for it: the questions to the
  // application go off the main thread, and `done` gets the note on the main thread within the
  // note's bound (a silent application's note says so). `done` may run before this returns.
  // Main thread.
  virtual void note_focused_program(std::function<void(FocusedProgram)> done) = 0;
  // Writes `text` into the focused element of `in` (the program with the focus now when
  // empty), as write_into does; `done` gets the outcome on the main thread, within a bound per
  // question for a program that does not answer. `done` may run before this returns. Main thread.
  virtual void write_focused(const std::string& text, const std::optional<FocusedProgram>& in,
                             std::function<void(AccessibleWrite)> done) {
    (void)in;
    auto element = focused_element();
    done(element ? write_into(*element, text) : AccessibleWrite::unwritable);
  }
  // The selection of the focused element of `in` (or of the program with the focus now), as
  // write_focused answers. Main thread.
  virtual void read_focused_selection(const std::optional<FocusedProgram>& in,
                                      std::function<void(AccessibleSelection)> done) {
    (void)in;
    AccessibleSelection out;
    if (auto element = focused_element()) {
      out.element = true;
      out.secure = element->is_secure_field();
      if (!out.secure) out.text = element->selected_text();
    }
    done(std::move(out));
  }
};

// A focus note asked for now whose answer may come later. Main thread.
class PendingFocusNote {
 public:
  // `moved_meanwhile`, when given, is asked as the answer comes: a yes (the user may have moved
  // the focus since the note was meant to be taken) makes the note name nothing, since the
  // answer may then name where the user went.
  static std::shared_ptr<PendingFocusNote> take(AccessibilityAccess& ax, std::function<bool()> moved_meanwhile = {}) {
    auto note = std::make_shared<PendingFocusNote>();
    ax.note_focused_program([note, moved = std::move(moved_meanwhile)](FocusedProgram program) {
      if (moved && moved()) program = {};
      note->note_ = std::move(program);
      auto waiting = std::move(note->waiting_);
      note->waiting_.clear();
      for (auto& then : waiting) then(*note->note_);
    });
    return note;
  }
  // Runs `then` with the note once it is there: at once when it is.
  void when_noted(std::function<void(const FocusedProgram&)> then) {
    if (note_) return then(*note_);
    waiting_.push_back(std::move(then));
  }

 private:
  std::optional<FocusedProgram> note_;
  std::vector<std::function<void(const FocusedProgram&)>> waiting_;
};

}  // namespace corvane::app::platform
