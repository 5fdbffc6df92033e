#include "corvane/app/delivery.h"

#include <memory>
#include <utility>

#include "corvane/common/utf8.h"

namespace corvane::app {

std::string trim_text(const std::string& text) { return std::string(utf8::trim(text)); }

DeliveryEngine::DeliveryEngine(platform::Dispatch& dispatch, platform::AccessibilityAccess& ax,
                               platform::Pasteboard& pasteboard, RestoreTiming timing)
    : dispatch_(dispatch), ax_(ax), pasteboard_(pasteboard), timing_(timing),
      self_(std::make_shared<DeliveryEngine*>(this)) {}

DeliveryEngine::~DeliveryEngine() = default;

bool DeliveryEngine::isAccessibilityTrusted() { return ax_.is_trusted(); }

DeliveryOutcome DeliveryEngine::deliverText(const std::string& raw, bool isPrivate) {
  const std::string text = trim_text(raw);
  if (text.empty()) return {DeliveryOutcome::Kind::failed, "empty text"};
  if (ax_.is_trusted()) {
    if (auto element = ax_.focused_element()) {
      if (element->is_secure_field()) return {DeliveryOutcome::Kind::refusedPasswordField, {}};
      if (insertViaAccessibility(*element, text)) return {DeliveryOutcome::Kind::insertedViaAX, {}};
    }
  }
  return insertViaPasteboard(text, isPrivate);
}

bool DeliveryEngine::insertViaAccessibility(platform::FocusedElement& element, const std::string& text) {
  if (!element.can_set_selected_text()) return false;
  const std::optional<std::string> before = element.value();
  if (!element.set_selected_text(text)) return false;
  const std::optional<std::string> after = element.value();
  if (!after) return false;
  // A field that ignored the write keeps its value; only a field that now holds the text counts.
  if (before && *after == *before) return false;
  return after->find(text) != std::string::npos;
}

DeliveryOutcome DeliveryEngine::insertViaPasteboard(const std::string& text, bool isPrivate) {
  auto snapshot = std::make_shared<platform::PasteboardSnapshot>(pasteboard_.snapshot());
  pasteboard_.write_text(text, /*transient_markers=*/true);
  const std::int64_t change_count = pasteboard_.change_count();
  const std::int64_t served_before = pasteboard_.served_count();
  if (!pasteboard_.post_paste_keystroke()) {
    // The clipboard keeps the text so the user can still paste it by hand.
    return {DeliveryOutcome::Kind::failed, "cannot post paste event"};
  }
  const auto delay = isPrivate ? timing_.private_mode : timing_.normal;
  schedule_restore(delay, change_count, served_before, dispatch_.now() + timing_.fetch_limit, std::move(snapshot));
  return {DeliveryOutcome::Kind::insertedViaPasteboard, {}};
}

void DeliveryEngine::schedule_restore(std::chrono::milliseconds delay, std::int64_t change_count,
                                      std::int64_t served_before, platform::Clock::time_point deadline,
                                      std::shared_ptr<platform::PasteboardSnapshot> snapshot) {
  std::weak_ptr<DeliveryEngine*> weak = self_;
  dispatch_.post_main_after(delay, [weak, change_count, served_before, deadline, snapshot] {
    auto alive = weak.lock();
    if (!alive) return;
    DeliveryEngine& self = **alive;
    // Someone wrote the clipboard after our item: theirs wins, nothing is brought back.
    if (self.pasteboard_.change_count() != change_count) return;
    // X serves the clipboard when the target asks: restoring before its fetch would paste the
    // old contents, so wait for the fetch, bounded for targets that never ask.
    if (self.pasteboard_.served_count() == served_before && self.dispatch_.now() < deadline) {
      self.schedule_restore(self.timing_.fetch_poll, change_count, served_before, deadline, snapshot);
      return;
    }
    self.pasteboard_.write_items(*snapshot);
  });
}

std::optional<std::string> DeliveryEngine::readSelectedText() {
  std::optional<std::string> selected;
  bool asked_element = false;
  if (ax_.is_trusted()) {
    if (auto element = ax_.focused_element()) {
      if (element->is_secure_field()) return std::nullopt;
      selected = element->selected_text();
      asked_element = selected.has_value();
    }
  }
  // Applications without accessibility still publish their selection on the desktop; reading
  // it needs no copy keystroke (which a terminal would take as an interrupt).
  if (!asked_element) selected = pasteboard_.selection_text();
  if (!selected) return std::nullopt;
  std::string trimmed = trim_text(*selected);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace corvane::app
