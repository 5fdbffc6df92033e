#include "corvane/app/delivery.h"

#include <memory>
#include <utility>

namespace corvane::app {
namespace {

// UTF-8 length of a white-space or line-break scalar at `s[i]`, or 0.
size_t space_at(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](const char* seq) { return s.compare(i, std::char_traits<char>::length(seq), seq) == 0; };
  static constexpr const char* kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* seq : kWide) {
    if (starts(seq)) return std::char_traits<char>::length(seq);
  }
  return 0;
}

// Length of the white-space scalar that ends at `end` (exclusive), or 0.
size_t space_before(const std::string& s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string trim_text(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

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
