// The dictation HUD, the selection-translation popover and the recording-consent alert:
// their texts, geometry and timing. The views behind them only draw what they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corvane/app/platform/dispatch.h"
#include "corvane/app/platform/panel_views.h"
#include "corvane/app/platform/pasteboard.h"
#include "corvane/app/platform/screens.h"

namespace corvane::app {

// The floating capsule at the bottom centre while a dictation records and is processed.
class DictationHudPanel {
 public:
  static constexpr double kWidth = 252;  // with a status text of at most 112 points
  static constexpr double kHeight = 48;

  DictationHudPanel(platform::Dispatch& dispatch, platform::Screens& screens, platform::HudView& view);

  // "正在聆听...", placed at the bottom centre of the main screen and shown.
  void showListening(bool isPrivate);
  // "本机校对中...", the bars flattened, shown where it is.
  void showProcessing(bool isPrivate);
  // Moves the level bars with the RMS of the latest microphone block.
  void updateRms(float rms);
  // Takes the capsule off the screen.
  void orderOut();
  // A short message in place of the status, placed like showListening (no badge); the capsule
  // widens to hold it whole.
  void showNotice(const std::string& text);

  const platform::HudState& state() const { return state_; }
  bool visible() const { return visible_; }

 private:
  void place_and_show();
  // Sizes the label to the status text and moves the badge and bars to its right.
  void fit_status();

  platform::Dispatch& dispatch_;
  platform::Screens& screens_;
  platform::HudView& view_;
  platform::HudState state_;
  bool visible_ = false;
};

// The floating panel next to the pointer with a translation, copy and replace.
class SelectionTranslatePopover {
 public:
  static constexpr double kWidth = 340;
  static constexpr double kHeight = 130;

  // Installs the button actions on `view`, which must not outlive the popover.
  SelectionTranslatePopover(platform::Screens& screens, platform::PopoverView& view, platform::Pasteboard& pasteboard);
  SelectionTranslatePopover(const SelectionTranslatePopover&) = delete;
  SelectionTranslatePopover& operator=(const SelectionTranslatePopover&) = delete;

  // Each showing of the panel is one request: a translation answers the request it was asked
  // for, and its answer is shown only while that request is still the panel's.
  using Request = std::uint64_t;

  // "正在本机离线翻译..." near `point`, buttons disabled; a new request (any earlier one is abandoned).
  Request showLoading(platform::Point point);
  // Whether `request` is the one the panel shows now: neither closed nor replaced by a newer one.
  bool holds(Request request) const { return visible_ && request == request_; }
  // `text` near `point`; copy and replace enabled exactly when it is not empty.
  void showResult(const std::string& text, platform::Point point);
  // Puts the translation on the clipboard as plain text and hides the panel (nothing when empty).
  void handleCopy();
  // Hands a non-empty translation to `onReplaceRequested` with the request it belongs to; the
  // replace button waits meanwhile. The panel stays until the replacement is done.
  void handleReplace();
  // The replacement of `request` could not be made: the panel keeps the translation, says why
  // above it and offers replace again. Ignored for a request no longer shown.
  void showReplaceFailure(Request request, const std::string& reason);
  // Hides the panel and abandons its request.
  void dismissPopover();

  std::function<void(const std::string&, Request)> onReplaceRequested;

  const platform::PopoverState& state() const { return state_; }
  const std::string& currentTranslation() const { return currentTranslation_; }
  bool visible() const { return visible_; }

 private:
  void present(platform::Point point);

  platform::Screens& screens_;
  platform::PopoverView& view_;
  platform::Pasteboard& pasteboard_;
  platform::PopoverState state_;
  std::string currentTranslation_;
  bool visible_ = false;
  Request request_ = 0;
};

// Where the popover's bottom-left corner goes for a point: beside it, kept 12 points inside
// the visible frame of the screen under the point.
platform::Point popover_origin(platform::Screens& screens, platform::Point point, double width, double height);

// The bar heights for one level report (before centring), evaluated at `seconds`.
double hud_bar_height(float rms, int index, double seconds);

// The meeting-recording notice.
namespace RecordingConsentDialog {
// The alert's texts and buttons.
platform::AlertSpec spec();
// Shows the alert and returns at once; `done` later gets true exactly when the user chose
// "我已了解并同意". Main thread.
void confirmIfNeeded(platform::AlertView& view, std::function<void(bool)> done);
}  // namespace RecordingConsentDialog

}  // namespace corvane::app
