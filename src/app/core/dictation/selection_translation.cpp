/*
 * Translates text selected in another program, shows the result in a popover, and can replace the
 * selection with the translation. translate_at notes the focused program and reads its selection
 * through the delivery engine. translate then picks a target language, shows a loading popover and
 * asks the core. The noted program is kept in source_ so that replace delivers to it. Asynchronous
 * callbacks hold weak references, so answers arriving after the object is gone are dropped.
 */
#include "corvane/app/dictation/selection_translation.h"

#include <cstdio>
#include <utility>

#include "corvane/app/dictation/dictation_notices.h"
#include "corvane/common/reason.h"
#include "corvane/common/unicode.h"

namespace corvane::app {

bool containsHanScalar(std::string_view text) { return contains_basic_cjk_ideograph(text); }

// An explicit target other than "auto" wins. Otherwise a mode such as "translate_ja" gives "ja".
// Otherwise text holding a Han ideograph goes to "en", and any other text to "zh".
std::string selection_target_code(std::string_view chosen, std::string_view current_mode, std::string_view text) {
  if (!chosen.empty() && chosen != "auto") return std::string(chosen);
  constexpr std::string_view kPrefix = "translate_";
  if (current_mode.starts_with(kPrefix)) return std::string(current_mode.substr(kPrefix.size()));
  return containsHanScalar(text) ? "en" : "zh";
}

std::shared_ptr<SelectionTranslation> SelectionTranslation::create(platform::Dispatch& dispatch,
                                                                   std::shared_ptr<CoreBridge> bridge,
                                                                   SelectionTranslatePopover& popover,
                                                                   DeliveryEngine& delivery,
                                                                   platform::AccessibilityAccess& accessibility) {
  // Always owned by a shared_ptr, which the weak_from_this calls in the callbacks need.
  return std::shared_ptr<SelectionTranslation>(
      new SelectionTranslation(dispatch, std::move(bridge), popover, delivery, accessibility));
}

void SelectionTranslation::translate_at(platform::Point point, const std::string& chosen_target,
                                        const std::string& current_mode) {
  // The program the text is selected in: a replacement goes there or nowhere. Its selection is
  // read once the note is there; a program that did not answer the note is not asked again.
  platform::PendingFocusNote::take(accessibility_)
      ->when_noted(
          [weak = weak_from_this(), point, chosen_target, current_mode](const platform::FocusedProgram& source) {
            auto self = weak.lock();
            // A program that did not answer the focus note has its selection never read, so no
            // popover appears.
            if (!self || source.silent) return;
            self->delivery_.readSelectedText(
                [weak, point, source, chosen_target, current_mode](std::optional<std::string> text) mutable {
                  if (auto self = weak.lock())
                    self->translate(std::move(text), point, std::move(source), chosen_target, current_mode);
                },
                source);
          });
}

void SelectionTranslation::translate(std::optional<std::string> text, platform::Point point,
                                     platform::FocusedProgram source, const std::string& chosen_target,
                                     const std::string& current_mode) {
  // No selection, or an empty one, ends silently without any popover.
  if (!text || text->empty()) return;
  std::string target = selection_target_code(chosen_target, current_mode, *text);
  const SelectionTranslatePopover::Request request = popover_.showLoading(point);
  // Stored before the core answers, so a later replace goes to the program of the most recent
  // request.
  source_ = std::move(source);
  ask_core(
      dispatch_, weak_from_this(), bridge_,
      [text = std::move(*text), target = std::move(target)](CoreBridge& bridge) {
        return bridge.selection_translate(text, target);
      },
      [point, request](SelectionTranslation& self, SelectionTranslateResult result) {
        // on_answered fires for every answer, even one whose popover has closed or moved on.
        if (self.on_answered) self.on_answered();
        // A closed panel, or one showing a newer request, never shows this answer.
        if (self.popover_.holds(request)) self.show(result, point);
      });
}

void SelectionTranslation::show(const SelectionTranslateResult& result, platform::Point point) {
  if (result.ok && !result.translated.empty()) {
    popover_.showResult(result.translated, point);
  } else {
    // The core's English stays in the log; the popover says it in words.
    if (!result.error.empty())
      std::fprintf(stderr, "CorvaneApp: selection translation failed: %s\n", result.error.c_str());
    // An empty error leaves nothing after the colon.
    popover_.showResult("翻译失败：" + (result.error.empty() ? std::string() : failure_words(result.error)), point);
  }
}

void SelectionTranslation::replace(const std::string& translation, SelectionTranslatePopover::Request request,
                                   bool is_private) {
  delivery_.deliverText(
      translation, is_private,
      [weak = weak_from_this(), request](DeliveryOutcome outcome) {
        auto self = weak.lock();
        if (!self) return;
        // A failure notice is passed for the request even if the popover no longer holds it.
        // Success dismisses only a popover still showing this request.
        if (auto reason = replace_failure_notice(outcome)) {
          self->popover_.showReplaceFailure(request, *reason);
        } else if (self->popover_.holds(request)) {
          self->popover_.dismissPopover();
        }
      },
      source_);
}

}  // namespace corvane::app
