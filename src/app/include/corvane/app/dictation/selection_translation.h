// The selection translation: the text selected in another program, translated by the core off
// the main thread and shown in the popover; "原位替换" types the translation over the selection,
// only in the program the text was selected in. Main thread unless a comment says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/app/core_bridge.h"
#include "corvane/app/dictation/delivery.h"
#include "corvane/app/panels.h"
#include "corvane/app/platform/accessibility.h"
#include "corvane/app/platform/dispatch.h"

namespace corvane::app {

// True as soon as one scalar of `text` lies in U+4E00..U+9FFF. Any thread.
bool containsHanScalar(std::string_view text);
// The selection translation's target: the chosen language of the setting
// `selection_translate_target`; for "auto" (or no choice) the suffix of a "translate_" mode,
// else "en" for text holding a Han scalar, else "zh".
std::string selection_target_code(std::string_view chosen, std::string_view current_mode, std::string_view text);

class SelectionTranslation : public std::enable_shared_from_this<SelectionTranslation> {
 public:
  // Every part outlives the translation.
  static std::shared_ptr<SelectionTranslation> create(platform::Dispatch& dispatch, std::shared_ptr<CoreBridge> bridge,
                                                      SelectionTranslatePopover& popover, DeliveryEngine& delivery,
                                                      platform::AccessibilityAccess& accessibility);

  // Reads the selection of the focused program and, when there is text, shows the popover near
  // `point` and translates it into the target the setting `chosen_target` and `current_mode` give.
  // A program that did not answer the note of the focus is not asked for its selection.
  void translate_at(platform::Point point, const std::string& chosen_target, const std::string& current_mode);
  // Types the translation over the selection it was made from, only in the program the text was
  // selected in; when it cannot, the popover keeps the translation and says why.
  void replace(const std::string& translation, SelectionTranslatePopover::Request request, bool is_private);

  // Runs when the core answered a translation, whatever its answer and whether it is shown.
  std::function<void()> on_answered;

 private:
  SelectionTranslation(platform::Dispatch& dispatch, std::shared_ptr<CoreBridge> bridge,
                       SelectionTranslatePopover& popover, DeliveryEngine& delivery,
                       platform::AccessibilityAccess& accessibility)
      : dispatch_(dispatch), bridge_(std::move(bridge)), popover_(popover), delivery_(delivery),
        accessibility_(accessibility) {}
  void translate(std::optional<std::string> text, platform::Point point, platform::FocusedProgram source,
                 const std::string& chosen_target, const std::string& current_mode);
  void show(const SelectionTranslateResult& result, platform::Point point);

  platform::Dispatch& dispatch_;
  std::shared_ptr<CoreBridge> bridge_;
  SelectionTranslatePopover& popover_;
  DeliveryEngine& delivery_;
  platform::AccessibilityAccess& accessibility_;
  platform::FocusedProgram source_;  // where the popover's text was selected
};

}  // namespace corvane::app
