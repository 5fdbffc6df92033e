#include "corvane/app/headless/headless_desktop.h"

namespace corvane::app::headless {

bool HeadlessInputSource::start(platform::InputHandler& handler) {
  ++starts;
  if (refuse) return false;
  handler_ = &handler;
  return true;
}

void HeadlessInputSource::stop() { handler_ = nullptr; }

void HeadlessInputSource::feed(const platform::InputEvent& event) {
  pointer = event.location;
  if (handler_) handler_->on_input_event(event);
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

class ScriptedFocusedElement : public platform::FocusedElement {
 public:
  explicit ScriptedFocusedElement(std::shared_ptr<ScriptedElement> e) : e_(std::move(e)) {}
  bool is_secure_field() override { return e_->secure; }
  bool can_set_selected_text() override { return e_->settable; }
  std::optional<std::string> value() override {
    if (e_->writes > 0 && e_->value_unreadable_after_write) return std::nullopt;
    return e_->value;
  }
  bool set_selected_text(const std::string& text) override {
    if (e_->write_fails) return false;
    ++e_->writes;
    if (!e_->ignores_write) e_->value = e_->value.value_or("") + text;
    return true;
  }
  std::optional<std::string> selected_text() override { return e_->selected; }

 private:
  std::shared_ptr<ScriptedElement> e_;
};

}  // namespace

std::unique_ptr<platform::FocusedElement> HeadlessAccessibility::focused_element() {
  if (!focused) return nullptr;
  return std::make_unique<ScriptedFocusedElement>(focused);
}

void HeadlessPasteboard::write_text(const std::string& text, bool transient_markers) {
  platform::PasteboardItem item{{"text/plain;charset=utf-8", text}};
  if (transient_markers) item["x-kde-passwordManagerHint"] = "secret";
  items = {item};
  ++changes;
}

void HeadlessPasteboard::write_items(const platform::PasteboardSnapshot& new_items) {
  items = new_items;
  ++changes;
}

bool HeadlessPasteboard::post_paste_keystroke() {
  if (paste_fails) return false;
  ++pastes;
  if (on_paste) on_paste();
  return true;
}

void HeadlessPasteboard::external_write(const std::string& text) {
  items = {{{"text/plain;charset=utf-8", text}}};
  ++changes;
}

std::optional<std::string> HeadlessPasteboard::fetch_text() {
  if (items.empty()) return std::nullopt;
  auto it = items.front().find("text/plain;charset=utf-8");
  if (it == items.front().end()) return std::nullopt;
  ++served;
  return it->second;
}

std::optional<platform::ScreenGeometry> HeadlessScreens::main_screen() {
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace corvane::app::headless
