/*
 * Positions and fills two overlays and builds a consent alert. The dictation capsule sizes its
 * status label to the text, shifts the badge and seven level bars by the same amount, then centres
 * itself on a screen. The translation popover keeps a request counter: loading and dismissal both
 * advance it, so an answer tied to an older request can be told apart. A free function computes
 * bar heights from loudness and time, and another clamps a popover origin inside a screen's
 * visible frame.
 */
#include "corvane/app/panels.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace corvane::app {
namespace {

constexpr double kBarX = 188;
constexpr double kBarStep = 7;
constexpr double kBarWidth = 4;
constexpr double kHudBottomMargin = 64;
// The status label's narrowest width; a longer text widens the capsule up to the widest.
constexpr double kLabelWidth = 112;
constexpr double kMaxLabelWidth = 480;
constexpr double kBadgeX = 146;
constexpr double kEdge = 12;

double seconds_of(platform::Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

// Loudness sets the amplitude and a sine sets the phase. For example, rms 0.05 gives level 0.7 and
// amplitude 15.4, so heights run from 10.62 to 21.4. At level 0.08 or less the amplitude is fixed
// at 1.76, which keeps heights between about 6.5 and 7.8.
double hud_bar_height(float rms, int index, double seconds) {
  const double level = 14.0 * rms;
  const double amplitude = level <= 0.08 ? 1.76 : 22.0 * std::min(level, 1.0);
  // The wave runs in single precision; 9 t is formed in double first, then narrowed.
  const float angle = 0.9f * static_cast<float>(index) + static_cast<float>(9.0 * seconds);
  const float phase = std::sin(angle);
  return amplitude * (0.35 * phase + 0.65) + 6.0;
}

DictationHudPanel::DictationHudPanel(platform::Dispatch& dispatch, platform::Screens& screens, platform::HudView& view)
    : dispatch_(dispatch), screens_(screens), view_(view) {
  state_.status = "正在聆听...";
  // Seven bars sit 7 apart from x 188, are 4 wide and 8 high, and start at y 20.
  for (int i = 0; i < 7; ++i) state_.bars[i] = {kBarX + kBarStep * i, 20, kBarWidth, 8};
}

void DictationHudPanel::showListening(bool isPrivate) {
  state_.status = "正在聆听...";
  state_.private_badge = isPrivate;
  place_and_show();
}

void DictationHudPanel::showNotice(const std::string& text) {
  state_.status = text;
  state_.private_badge = false;
  place_and_show();
}

void DictationHudPanel::fit_status() {
  // Never cut the text short: the label takes what the text needs, and everything right of it moves along.
  const double label = std::clamp(std::ceil(view_.text_width(state_.status)), kLabelWidth, kMaxLabelWidth);
  const double grow = label - kLabelWidth;
  state_.label.width = label;
  state_.badge.x = kBadgeX + grow;
  for (int i = 0; i < 7; ++i) state_.bars[i].x = kBarX + grow + kBarStep * i;
  state_.width = kWidth + grow;
}

void DictationHudPanel::place_and_show() {
  fit_status();
  std::optional<platform::ScreenGeometry> screen = screens_.main_screen();
  // If there is no main screen, the first listed screen is used. With no screens at all, the
  // origin stays where it was.
  if (!screen) {
    auto all = screens_.screens();
    if (!all.empty()) screen = all.front();
  }
  if (screen) {
    const platform::Rect& v = screen->visible_frame;
    // The capsule is centred horizontally and set kHudBottomMargin from the visible frame's y
    // edge.
    state_.origin = {v.x + v.width / 2 - state_.width / 2, v.y + kHudBottomMargin};
  }
  visible_ = true;
  view_.show(state_);
}

void DictationHudPanel::showProcessing(bool isPrivate) {
  state_.status = "本机校对中...";
  state_.private_badge = isPrivate;
  for (auto& bar : state_.bars) {
    // The bars are flattened to a fixed 6 high, placed at y 21, and stay so until the next
    // updateRms.
    bar.y = 21;
    bar.height = 6;
  }
  // Not placed again, but a capsule that changes width keeps its centre.
  const double before = state_.width;
  fit_status();
  // For example, if the capsule grows 40 wider, the origin moves 20 to the left.
  state_.origin.x += (before - state_.width) / 2;
  visible_ = true;
  view_.show(state_);
}

void DictationHudPanel::updateRms(float rms) {
  for (int i = 0; i < 7; ++i) {
    // The clock is read anew per bar, so the wave travels along the row.
    const double height = hud_bar_height(rms, i, seconds_of(dispatch_.now()));
    state_.bars[i].height = height;
    // Each bar is centred vertically in the capsule's height.
    state_.bars[i].y = (kHeight - height) / 2;
  }
  view_.update(state_);
}

void DictationHudPanel::orderOut() {
  visible_ = false;
  view_.hide();
}

platform::Point popover_origin(platform::Screens& screens, platform::Point p, double w, double h) {
  // This fallback frame is used only when no screen contains the point and there is no main
  // screen.
  platform::Rect v{0, 0, 1440, 900};
  bool found = false;
  for (const auto& screen : screens.screens()) {
    if (screen.frame.contains(p)) {
      v = screen.visible_frame;
      found = true;
      break;
    }
  }
  if (!found) {
    if (auto main = screens.main_screen()) v = main->visible_frame;
  }
  double x = p.x + kEdge;
  // The right-edge clamp runs first, so when the popover is wider than the frame, the left edge
  // wins. For example, w 300 and p.x 1300 on a frame 1440 wide give x 1128.
  if (x + w > v.max_x() - kEdge) x = v.max_x() - w - kEdge;
  if (x < v.x + kEdge) x = v.x + kEdge;
  double y = p.y - h - 16;
  // The popover goes above the point by default, or below it when there is no room above. It is
  // then pulled back under the top edge.
  if (y < v.y + kEdge) y = p.y + 18;
  if (y + h > v.max_y() - kEdge) y = v.max_y() - h - kEdge;
  return {x, y};
}

SelectionTranslatePopover::SelectionTranslatePopover(platform::Screens& screens, platform::PopoverView& view,
                                                     platform::Pasteboard& pasteboard)
    : screens_(screens), view_(view), pasteboard_(pasteboard) {
  // The view's three actions map, in this order, to copy, replace and dismiss.
  view_.set_actions({[this] { handleCopy(); }, [this] { handleReplace(); }, [this] { dismissPopover(); }});
}

void SelectionTranslatePopover::present(platform::Point point) {
  state_.origin = popover_origin(screens_, point, kWidth, kHeight);
  visible_ = true;
  view_.show(state_);
}

SelectionTranslatePopover::Request SelectionTranslatePopover::showLoading(platform::Point point) {
  currentTranslation_.clear();
  state_.text = "正在本机离线翻译...";
  state_.copy_enabled = state_.replace_enabled = false;
  present(point);
  // Each loading state hands out a fresh request number for the caller to keep.
  return ++request_;
}

void SelectionTranslatePopover::showResult(const std::string& text, platform::Point point) {
  currentTranslation_ = text;
  state_.text = text;
  state_.copy_enabled = state_.replace_enabled = !text.empty();
  present(point);
}

void SelectionTranslatePopover::handleCopy() {
  if (currentTranslation_.empty()) return;
  // A copy is the user's own: plain text, kept in clipboard histories, nothing restored.
  pasteboard_.write_text(platform::Selection::clipboard, currentTranslation_, /*transient_markers=*/false);
  dismissPopover();
}

void SelectionTranslatePopover::handleReplace() {
  if (currentTranslation_.empty() || !state_.replace_enabled || !onReplaceRequested) return;
  // Replace is disabled before the callback runs, so a second press cannot send it twice. Only
  // showReplaceFailure turns it back on.
  state_.replace_enabled = false;
  view_.show(state_);
  onReplaceRequested(currentTranslation_, request_);
}

void SelectionTranslatePopover::showReplaceFailure(Request request, const std::string& reason) {
  if (!holds(request)) return;
  state_.text = reason + "\n" + currentTranslation_;
  state_.replace_enabled = true;
  view_.show(state_);
}

void SelectionTranslatePopover::dismissPopover() {
  visible_ = false;
  // Advancing the counter means a request number taken before dismissal no longer matches the
  // current one.
  ++request_;
  view_.hide();
}

namespace RecordingConsentDialog {

platform::AlertSpec spec() {
  return {"会议录制合规提示",
          "本功能用于合法的个人会议纪要与备忘整理，所有音频与转写文本均在您的电脑本地处理，不会上传任何服务器。"
          "\n\n请在录制在线或现场会议前，按照当地法律法规及参会礼仪告知其他与会者并征得同意。",
          {"我已了解并同意", "取消"}};
}

void confirmIfNeeded(platform::AlertView& view, std::function<void(bool)> done) {
  // done receives true only when the first button, index 0, is chosen.
  view.present(spec(), [done = std::move(done)](int button) { done(button == 0); });
}

}  // namespace RecordingConsentDialog

}  // namespace corvane::app
