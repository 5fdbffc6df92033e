/*
 * Scripted versions of the input, accessibility, pasteboard, alert and screen interfaces keep
 * their conditions and counters in plain fields, which a driver sets before calls and reads after
 * them. The input source records each chord request and derives the chord state from those fields,
 * passing fed events to the handler given to start. Accessibility elements wrap one shared
 * scripted element, so writes through them show in the driver's copy. Pasteboard and alert
 * requests are answered at once unless set to wait, in which case the driver answers them later.
 */
#include "corvane/app/headless/headless_desktop.h"

namespace corvane::app::headless {

// Attempts are counted even when refused, and a refusal leaves no handler, so later chord requests
// fail.
bool HeadlessInputSource::start(platform::InputHandler& handler) {
  ++starts;
  if (refuse) return false;
  handler_ = &handler;
  return true;
}

void HeadlessInputSource::stop() {
  handler_ = nullptr;
  taken.reset();
  asked.reset();
}

// Each call clears the last result first. An unknown key code succeeds without asking for
// anything. A chord equal to held_elsewhere is recorded as asked but not taken and returns false,
// so chord_state then reads held_elsewhere.
bool HeadlessInputSource::take_chord(std::uint64_t modifiers, std::int64_t key_code) {
  ++takes;
  taken.reset();
  asked.reset();
  if (!handler_) return false;
  if (key_code == platform::kKeyUnknown) return true;
  const Chord chord{modifiers, key_code};
  asked = chord;
  if (display_unreachable || held_elsewhere == chord) return false;
  taken = chord;
  return true;
}

// An unreachable display is reported before a chord held elsewhere; nothing asked, or no handler,
// reads as none.
platform::ChordState HeadlessInputSource::chord_state() const {
  if (!handler_ || !asked) return platform::ChordState::none;
  if (display_unreachable) return platform::ChordState::no_display;
  if (held_elsewhere == asked) return platform::ChordState::held_elsewhere;
  return platform::ChordState::taken;
}

// The pointer is updated even with no handler, so later key events carry the latest location.
void HeadlessInputSource::feed(const platform::InputEvent& event) {
  pointer = event.location;
  if (handler_) handler_->on_input_event(event);
}

// The queue is taken whole first, so events queued while these are fed wait for the next call.
void HeadlessInputSource::read_pending() {
  auto events = std::move(unread);
  unread.clear();
  for (const auto& event : events) feed(event);
}

void HeadlessInputSource::key_down(std::int64_t code, std::uint64_t flags) {
  feed({platform::InputEventKind::key_down, code, flags, pointer});
}

void HeadlessInputSource::flags_changed(std::int64_t code, std::uint64_t flags) {
  feed({platform::InputEventKind::flags_changed, code, flags, pointer});
}

void HeadlessInputSource::mouse(bool down, platform::Point at) {
  feed({down ? platform::InputEventKind::left_mouse_down : platform::InputEventKind::left_mouse_up,
        platform::kKeyUnknown, 0, at});
}

namespace {

// Every answer comes from the shared scripted element, and writes change it, so the driver sees
// them.
class ScriptedFocusedElement : public platform::FocusedElement {
 public:
  explicit ScriptedFocusedElement(std::shared_ptr<ScriptedElement> e) : e_(std::move(e)) {}
  bool is_secure_field() override { return e_->secure; }
  bool can_set_selected_text() override { return e_->settable; }
  std::optional<std::string> value() override {
    // The value turns unreadable only after at least one write has succeeded.
    if (e_->writes > 0 && e_->value_unreadable_after_write) return std::nullopt;
    return e_->value;
  }
  bool set_selected_text(const std::string& text) override {
    if (e_->write_fails) return false;
    ++e_->writes;
    // A write appends to the value, an absent value counting as empty; ignores_write counts the
    // write but leaves the value alone.
    if (!e_->ignores_write) e_->value = e_->value.value_or("") + text;
    return true;
  }
  std::optional<std::string> selected_text() override { return e_->selected; }

 private:
  std::shared_ptr<ScriptedElement> e_;
};

}  // namespace

// Each request is counted, even when nothing is focused.
std::unique_ptr<platform::FocusedElement> HeadlessAccessibility::focused_element() {
  ++elements;
  if (!focused) return nullptr;
  return std::make_unique<ScriptedFocusedElement>(focused);
}

// Only an element marked write_unanswered is handled here; it is written and counted as if the
// write went through, and the answer is silent. Anything else takes the base class's path.
void HeadlessAccessibility::write_focused(const std::string& text, const std::optional<platform::FocusedProgram>& in,
                                          std::function<void(platform::AccessibleWrite)> done) {
  if (!focused || !focused->write_unanswered) return AccessibilityAccess::write_focused(text, in, std::move(done));
  ++elements;
  ++focused->writes;
  focused->value = focused->value.value_or("") + text;
  done(platform::AccessibleWrite::silent);
}

// While hold_notes is set, callbacks wait for answer_held_notes.
void HeadlessAccessibility::note_focused_program(std::function<void(platform::FocusedProgram)> done) {
  if (hold_notes) return held_.push_back(std::move(done));
  done(program);
}

// Held callbacks get the program as it is when they are answered, not when they were asked.
void HeadlessAccessibility::answer_held_notes() {
  auto held = std::move(held_);
  held_.clear();
  for (auto& done : held) done(program);
}

namespace {
constexpr char kPlainText[] = "text/plain;charset=utf-8";

// Only the first item's plain-text entry counts; no items, or none of that type, give no text.
std::optional<std::string> plain_text(const platform::PasteboardSnapshot& items) {
  if (items.empty()) return std::nullopt;
  auto it = items.front().find(kPlainText);
  if (it == items.front().end()) return std::nullopt;
  return it->second;
}
}  // namespace

platform::PasteboardSnapshot& HeadlessPasteboard::items_of(platform::Selection which) {
  return which == platform::Selection::primary ? primary : items;
}

bool HeadlessPasteboard::silent(platform::Selection which) const {
  return which == platform::Selection::primary ? primary_silent : clipboard_silent;
}

// Ids increase with each request. A silent selection keeps the callback pending.
platform::PasteboardRequest HeadlessPasteboard::request_snapshot(
    platform::Selection which, std::function<void(platform::PasteboardSnapshot)> done) {
  const platform::PasteboardRequest id = next_request_++;
  if (silent(which)) {
    pending_[id] = {which, std::move(done), {}};
  } else {
    done(items_of(which));
  }
  return id;
}

platform::PasteboardRequest HeadlessPasteboard::request_text(platform::Selection which,
                                                             std::function<void(std::optional<std::string>)> done) {
  const platform::PasteboardRequest id = next_request_++;
  if (silent(which)) {
    pending_[id] = {which, {}, std::move(done)};
  } else {
    done(plain_text(items_of(which)));
  }
  return id;
}

// Finishing a request answers it empty: an empty snapshot or no text. Unknown or already answered
// ids are ignored.
void HeadlessPasteboard::finish_request(platform::PasteboardRequest id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  if (p.snapshot) p.snapshot({});
  if (p.text) p.text(std::nullopt);
}

// Pending requests get the contents current at answering time.
void HeadlessPasteboard::answer_pending() {
  auto all = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : all) {
    if (p.snapshot) p.snapshot(items_of(p.which));
    if (p.text) p.text(plain_text(items_of(p.which)));
  }
}

void HeadlessPasteboard::write_text(platform::Selection which, const std::string& text, bool transient_markers) {
  platform::PasteboardItem item{{kPlainText, text}};
  if (transient_markers) item["x-kde-passwordManagerHint"] = "secret";
  write_items(which, {item});
}

// Each write raises the change count of the selection it wrote.
void HeadlessPasteboard::write_items(platform::Selection which, const platform::PasteboardSnapshot& new_items) {
  items_of(which) = new_items;
  ++(which == platform::Selection::primary ? primary_changes : changes);
}

std::int64_t HeadlessPasteboard::change_count(platform::Selection which) {
  return which == platform::Selection::primary ? primary_changes : changes;
}

// A failed paste is neither counted nor reported to on_paste.
bool HeadlessPasteboard::post_paste_keystroke(platform::PasteKeystroke) {
  if (paste_fails) return false;
  ++pastes;
  if (on_paste) on_paste();
  return true;
}

void HeadlessPasteboard::external_write(const std::string& text, platform::Selection which) {
  write_items(which, {{{kPlainText, text}}});
}

// Only reads that find text are counted.
std::optional<std::string> HeadlessPasteboard::fetch_text(platform::Selection which) {
  std::optional<std::string> text = plain_text(items_of(which));
  if (text) ++served;
  return text;
}

// Every alert is recorded. A preset answer responds at once; otherwise the callback is held,
// replacing any held before.
void ScriptedAlertView::present(const platform::AlertSpec& spec, std::function<void(int)> on_response) {
  shown.push_back(spec);
  if (answer) {
    on_response(*answer);
    return;
  }
  open_ = std::move(on_response);
}

// Returns false when nothing is waiting; the callback is cleared before it runs, so it is answered
// once.
bool ScriptedAlertView::respond(int index) {
  if (!open_) return false;
  auto done = std::move(open_);
  open_ = nullptr;
  done(index);
  return true;
}

// The first listed screen is the main one; no screens give none.
std::optional<platform::ScreenGeometry> HeadlessScreens::main_screen() {
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace corvane::app::headless
