#include "corvane/app/dictation/hotkeys.h"

#include <array>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/common/utf8.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using platform::InputEventKind;

constexpr auto kPrivateTapLimit = 280ms;  // a longer left Option press is not a tap
constexpr double kDragMinimum = 16.0;     // points between button down and up
constexpr auto kDragSettle = 120ms;       // lets the target finish its selection

const std::unordered_map<std::string_view, std::int64_t>& key_table() {
  static const auto* table = new std::unordered_map<std::string_view, std::int64_t>{
      {"a", 0},  {"b", 11}, {"c", 8},  {"d", 2},  {"e", 14},     {"f", 3},    {"g", 5},      {"h", 4},
      {"i", 34}, {"j", 38}, {"k", 40}, {"l", 37}, {"m", 46},     {"n", 45},   {"o", 31},     {"p", 35},
      {"q", 12}, {"r", 15}, {"s", 1},  {"t", 17}, {"u", 32},     {"v", 9},    {"w", 13},     {"x", 7},
      {"y", 16}, {"z", 6},  {"0", 29}, {"1", 18}, {"2", 19},     {"3", 20},   {"4", 21},     {"5", 23},
      {"6", 22}, {"7", 26}, {"8", 28}, {"9", 25}, {"space", 49}, {"tab", 48}, {"escape", 53}};
  return *table;
}

using utf8::ascii_lower;

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_trim_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_space(s.back())) s.remove_suffix(1);
  return s;
}

std::uint64_t modifier_of(std::string_view piece) {
  if (piece == "ctrl" || piece == "control" || piece == "\u2303") return platform::kFlagControl;
  if (piece == "cmd" || piece == "command" || piece == "\u2318") return platform::kFlagCommand;
  if (piece == "opt" || piece == "option" || piece == "alt" || piece == "\u2325") return platform::kFlagOption;
  if (piece == "shift" || piece == "\u21e7") return platform::kFlagShift;
  return 0;
}

}  // namespace

std::optional<std::int64_t> hotkey_key_code(std::string_view name) {
  const auto& table = key_table();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<HotkeyChord> HotkeyChord::parse(std::string_view text) {
  // Lower-casing touches ASCII only, so the symbol pieces (⌘, ⌥ ...) keep their bytes.
  const std::string lower = ascii_lower(text);
  std::vector<std::string_view> pieces;
  std::string_view rest = lower;
  for (;;) {
    const auto plus = rest.find('+');
    std::string_view piece = trim(rest.substr(0, plus));
    if (!piece.empty()) pieces.push_back(piece);
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  std::uint64_t modifiers = 0;
  std::optional<std::int64_t> key;
  for (std::string_view piece : pieces) {
    if (const std::uint64_t bit = modifier_of(piece)) {
      modifiers |= bit;
      continue;
    }
    const auto code = hotkey_key_code(piece);
    if (!code) return std::nullopt;
    key = code;
  }
  if (modifiers == 0 || !key) return std::nullopt;
  return HotkeyChord{modifiers, *key};
}

bool HotkeyChord::matches(std::int64_t key_code, std::uint64_t flags) const {
  return key_code == keyCode && (flags & platform::kModifierMask) == modifiers;
}

HotkeyManager::HotkeyManager(platform::Dispatch& dispatch, platform::GlobalInputSource& source)
    : dispatch_(dispatch), source_(source), self_(std::make_shared<HotkeyManager*>(this)) {}

HotkeyManager::~HotkeyManager() { stop(); }

bool HotkeyManager::start() {
  if (listening_) return true;
  listening_ = source_.start(*this);
  if (listening_) takeSelectionChord();
  return listening_;
}

void HotkeyManager::stop() {
  if (!listening_) return;
  source_.stop();
  listening_ = false;
  chordAsked_.reset();
}

void HotkeyManager::takeSelectionChord() {
  if (!listening_) return;
  // Settings are re-read often; the grab changes only with the chord. A chord that could not
  // be taken is the source's to ask for again, not each settings read's.
  if (chordAsked_ == selectionChord) return;
  chordAsked_ = selectionChord;
  if (selectionChord)
    (void)source_.take_chord(selectionChord->modifiers, selectionChord->keyCode);
  else
    (void)source_.take_chord(0, platform::kKeyUnknown);
}

void HotkeyManager::queue(std::function<void()> call, platform::Clock::duration delay) {
  // The callbacks run later from the main queue, never inside event delivery; a manager gone
  // by then makes the call do nothing.
  std::weak_ptr<HotkeyManager*> weak = self_;
  auto task = [weak, call = std::move(call)] {
    if (weak.lock()) call();
  };
  if (delay == platform::Clock::duration::zero()) {
    dispatch_.post_main(std::move(task));
  } else {
    dispatch_.post_main_after(delay, std::move(task));
  }
}

void HotkeyManager::on_input_event(const platform::InputEvent& event) {
  switch (event.kind) {
    case InputEventKind::tap_disabled:
      // The X listener re-arms itself; events in between are lost, as the user expects of a stall.
      return;
    case InputEventKind::left_mouse_down:
      ++presses_;
      mouseDownPoint_ = event.location;
      return;
    case InputEventKind::other_mouse_down: ++presses_; return;
    case InputEventKind::left_mouse_up: {
      if (!autoSelectionOnMouseUp || !mouseDownPoint_) return;
      const double distance = std::hypot(event.location.x - mouseDownPoint_->x, event.location.y - mouseDownPoint_->y);
      mouseDownPoint_.reset();
      if (distance < kDragMinimum) return;
      const platform::Point at = source_.pointer_location();
      queue(
          [this, at] {
            if (onSelectionTranslateTriggered) onSelectionTranslateTriggered(at);
          },
          kDragSettle);
      return;
    }
    case InputEventKind::key_down:
      ++presses_;
      if (leftOptionDownTime_) leftOptionUsedWithOtherKey_ = true;
      if (selectionChord && selectionChord->matches(event.key_code, event.flags)) {
        const platform::Point at = source_.pointer_location();
        queue([this, at] {
          if (onSelectionTranslateTriggered) onSelectionTranslateTriggered(at);
        });
      }
      return;
    case InputEventKind::flags_changed: break;
  }
  const bool option = (event.flags & platform::kFlagOption) != 0;
  if (event.key_code == platform::kKeyOption) {
    if (option) {
      leftOptionDownTime_ = dispatch_.now();
      leftOptionUsedWithOtherKey_ = false;
      return;
    }
    if (!leftOptionDownTime_) return;
    const auto elapsed = dispatch_.now() - *leftOptionDownTime_;
    leftOptionDownTime_.reset();
    if (elapsed < kPrivateTapLimit && !leftOptionUsedWithOtherKey_) {
      queue([this] {
        if (onPrivateModeToggle) onPrivateModeToggle();
      });
    }
    return;
  }
  if (event.key_code != platform::kKeyOptionRight) return;
  if (option) {
    if (rightOptionDown_) return;
    rightOptionDown_ = true;
    // The key is still down: masking now keeps the target from taking the press and the
    // coming release for a lone Alt tap. The left key's tap is the private-mode gesture and
    // a lone press by nature, so it is left as it is.
    source_.mask_held_modifier();
    bool start = true;
    if (gestureMode != "hold") {
      toggleRecordingActive_ = !toggleRecordingActive_;
      start = toggleRecordingActive_;
    }
    if (start) {
      queue([this] {
        if (onDictationStart) onDictationStart();
      });
    } else {
      queueDictationStop();
    }
    return;
  }
  if (!rightOptionDown_) return;
  rightOptionDown_ = false;
  if (gestureMode == "hold") queueDictationStop();
}

void HotkeyManager::queueDictationStop() {
  // Counted at the gesture itself: presses the same read delivers after it come later.
  queue([this, presses = presses_] {
    if (onDictationStop) onDictationStop(presses);
  });
}

}  // namespace corvane::app
