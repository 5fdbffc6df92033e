// Puts text into the focused field of another application and reads its selection:
// accessibility first, else the clipboard and a synthetic paste, then the user's clipboard back.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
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
    failed,                 // nothing delivered; `error` is "empty text", "cannot post paste event",
                            // kClipboardBusy, kFocusChanged or kProgramSilent
    insertedViaAX,          // written through accessibility and read back
    insertedViaPasteboard,  // put on the clipboard and a paste keystroke posted
    refusedPasswordField,   // the focused element is a password field; nothing was done
  };
  Kind kind = Kind::failed;
  std::string error;
  bool operator==(const DeliveryOutcome&) const = default;
};

// The failure of a paste delivery whose clipboard (or, for the xterm family, primary
// selection) could not be saved whole: its owner fell silent or was too slow.
inline constexpr char kClipboardBusy[] = "clipboard busy";
// The failure of a delivery meant for one program while another has the focus.
inline constexpr char kFocusChanged[] = "focus changed";
// The failure of an accessibility write the focused program did not answer in time.
inline constexpr char kProgramSilent[] = "program not answering";

// Delays of the clipboard restore after a paste.
struct RestoreTiming {
  std::chrono::milliseconds normal{220};
  std::chrono::milliseconds private_mode{140};
  // The user's clipboard must be saved whole before a paste, else the delivery fails: its owner
  // answers in parts, and one that has answered nothing for this long is taken for hung. And a
  // slow target fetches the pasted text late: wait for its fetch, at most this long after the
  // paste.
  std::chrono::milliseconds fetch_limit{2000};
  // An owner still answering, only slowly (a machine too busy to run it), is waited for this
  // long in all.
  std::chrono::milliseconds save_limit{10000};
  std::chrono::milliseconds fetch_poll{40};
  // A target may read the text more than once for one paste and drop the paste when the
  // clipboard changed between its reads (Chromium does both, and under load its reads can be
  // far apart): the text stays until the target has not read it for this long. Private text
  // stays a shorter while.
  std::chrono::milliseconds fetch_quiet{1000};
  std::chrono::milliseconds private_fetch_quiet{500};
};

class DeliveryEngine {
 public:
  using OutcomeHandler = std::function<void(DeliveryOutcome)>;
  using SelectionHandler = std::function<void(std::optional<std::string>)>;

  DeliveryEngine(platform::Dispatch& dispatch, platform::AccessibilityAccess& ax, platform::Pasteboard& pasteboard,
                 RestoreTiming timing = {});
  ~DeliveryEngine();  // pending work then does nothing
  DeliveryEngine(const DeliveryEngine&) = delete;
  DeliveryEngine& operator=(const DeliveryEngine&) = delete;

  // Delivers `text` (trimmed) into the focused application. Deliveries and selection reads
  // run one at a time in the order they were asked for: a paste owns the clipboard until
  // the user's contents are back. `done` gets the outcome as soon as it is known (a paste
  // answers once the keystroke is posted, before the restore). With `meant_for`, the text goes
  // only into that program and field: when the focus is elsewhere as the delivery starts or as
  // the paste is posted, or the note named no program, it fails with kFocusChanged and nothing
  // is typed. Where the focus is now is noted without waiting on the main thread. Main thread.
  void deliverText(const std::string& text, bool isPrivate, OutcomeHandler done = {},
                   std::optional<platform::FocusedProgram> meant_for = std::nullopt);
  // The focused element's selected text, trimmed; else the primary selection when the
  // focused program owns it; nothing for a password field or a blank selection. With `in`, the
  // element is looked for in that program only. Queued with the deliveries; the accessibility
  // questions go off the main thread. Main thread.
  void readSelectedText(SelectionHandler done, std::optional<platform::FocusedProgram> in = std::nullopt);
  // Whether accessibility can be used. Main thread.
  bool isAccessibilityTrusted();
  // Whether a delivery or read is running or waiting its turn. Main thread.
  bool busy() const { return active_ || !queue_.empty(); }

  // Writes the text that accessibility would set into `element` and reads it back: true only
  // when the field changed and now holds the text.
  static bool insertViaAccessibility(platform::FocusedElement& element, const std::string& text);

 private:
  struct PasteJob;
  void enqueue(std::function<void()> job);
  void pump();
  void job_finished();
  void runDelivery(const std::string& text, bool isPrivate, const OutcomeHandler& done,
                   const std::optional<platform::FocusedProgram>& meant_for);
  // Runs `then` with whether the focus left `meant_for` (false without a note), once the note
  // of where it is now has come; not when the engine is gone by then.
  void whenFocusChecked(const std::optional<platform::FocusedProgram>& meant_for, std::function<void(bool moved)> then);
  void runSelectionRead(const SelectionHandler& done, const std::optional<platform::FocusedProgram>& in);
  void readPrimary(const SelectionHandler& answer);
  void startPaste(std::shared_ptr<PasteJob> job);
  void watchSave(const std::shared_ptr<PasteJob>& job);
  void pasteWhenSaved(const std::shared_ptr<PasteJob>& job);
  void pasteNow(const std::shared_ptr<PasteJob>& job);
  void restoreWhenFetched(const std::shared_ptr<PasteJob>& job);
  void restore(const PasteJob& job);

  platform::Dispatch& dispatch_;
  platform::AccessibilityAccess& ax_;
  platform::Pasteboard& pasteboard_;
  RestoreTiming timing_;
  std::shared_ptr<DeliveryEngine*> self_;
  std::deque<std::function<void()>> queue_;
  bool active_ = false;
  bool pumping_ = false;
};

using platform::PasteKeystroke;
// The keystroke that pastes in a window, by its X class hint (instance and class names, any case).
PasteKeystroke paste_keystroke_for_window_class(std::string_view instance, std::string_view klass);

// Trims white space and line breaks (ASCII and Unicode) from both ends.
std::string trim_text(const std::string& text);

}  // namespace corvane::app
