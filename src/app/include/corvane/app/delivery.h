// Puts text into the focused field of another application and reads its selection:
// accessibility first, else the clipboard and a synthetic paste, then the user's clipboard back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/app/platform/accessibility.h"
#include "corvane/app/platform/dispatch.h"
#include "corvane/app/platform/pasteboard.h"

namespace corvane::app {

// The result of one delivery.
struct DeliveryOutcome {
  enum class Kind {
    failed,                 // nothing delivered; `error` is "empty text" or "cannot post paste event"
    insertedViaAX,          // written through accessibility and read back
    insertedViaPasteboard,  // put on the clipboard and a paste keystroke posted
    refusedPasswordField,   // the focused element is a password field; nothing was done
  };
  Kind kind = Kind::failed;
  std::string error;
  bool operator==(const DeliveryOutcome&) const = default;
};

// Delays of the clipboard restore after a paste.
struct RestoreTiming {
  std::chrono::milliseconds normal{220};
  std::chrono::milliseconds private_mode{140};
  // A slow target fetches the pasted text late: wait for its fetch, at most this long after the paste.
  std::chrono::milliseconds fetch_limit{2000};
  std::chrono::milliseconds fetch_poll{40};
};

class DeliveryEngine {
 public:
  DeliveryEngine(platform::Dispatch& dispatch, platform::AccessibilityAccess& ax, platform::Pasteboard& pasteboard,
                 RestoreTiming timing = {});
  ~DeliveryEngine();  // pending restores then do nothing
  DeliveryEngine(const DeliveryEngine&) = delete;
  DeliveryEngine& operator=(const DeliveryEngine&) = delete;

  // Delivers `text` (trimmed) into the focused application. Main thread.
  DeliveryOutcome deliverText(const std::string& text, bool isPrivate);
  // The focused element's selected text, trimmed; else the desktop's selected text; nothing
  // for a password field or a blank selection. Main thread.
  std::optional<std::string> readSelectedText();
  // Whether accessibility can be used. Main thread.
  bool isAccessibilityTrusted();

  // Writes the text that accessibility would set into `element` and reads it back: true only
  // when the field changed and now holds the text.
  static bool insertViaAccessibility(platform::FocusedElement& element, const std::string& text);

 private:
  DeliveryOutcome insertViaPasteboard(const std::string& text, bool isPrivate);
  void schedule_restore(std::chrono::milliseconds delay, std::int64_t change_count, std::int64_t served_before,
                        platform::Clock::time_point deadline, std::shared_ptr<platform::PasteboardSnapshot> snapshot);

  platform::Dispatch& dispatch_;
  platform::AccessibilityAccess& ax_;
  platform::Pasteboard& pasteboard_;
  RestoreTiming timing_;
  std::shared_ptr<DeliveryEngine*> self_;
};

// The keystroke that pastes the clipboard in a window. Terminals take Ctrl+V as a literal
// character (quoted insert), so they get their own clipboard paste; the xterm family pastes
// the primary selection only, with Shift+Insert.
enum class PasteKeystroke { control_v, control_shift_v, shift_insert };
// By the window's X class hint (instance and class names, any case).
PasteKeystroke paste_keystroke_for_window_class(std::string_view instance, std::string_view klass);

// Trims white space and line breaks (ASCII and Unicode) from both ends.
std::string trim_text(const std::string& text);

}  // namespace corvane::app
