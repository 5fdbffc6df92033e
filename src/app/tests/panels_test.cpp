#include <gtest/gtest.h>

#include "corvane/app/headless/headless_desktop.h"
#include "corvane/app/headless/headless_dispatch.h"
#include "corvane/app/panels.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;

headless::HeadlessScreens one_screen() {
  headless::HeadlessScreens s;
  s.all = {{{0, 0, 1440, 900}, {0, 40, 1440, 835}}};
  return s;
}

TEST(DictationHudPanel, ListeningIsPlacedAtTheBottomCentreWithItsBadge) {
  headless::HeadlessDispatch dispatch;
  auto screens = one_screen();
  headless::RecordingHudView view;
  DictationHudPanel hud(dispatch, screens, view);
  hud.showListening(false);
  EXPECT_EQ(view.last.status, "正在聆听...");
  EXPECT_FALSE(view.last.private_badge);
  EXPECT_DOUBLE_EQ(view.last.origin.x, 720 - 126);
  EXPECT_DOUBLE_EQ(view.last.origin.y, 40 + 64);
  for (int i = 0; i < 7; ++i) {
    EXPECT_DOUBLE_EQ(view.last.bars[i].x, 188 + 7 * i);
    EXPECT_DOUBLE_EQ(view.last.bars[i].width, 4);
  }

  screens.all.clear();  // no screen: the capsule stays where it was
  hud.showProcessing(true);
  EXPECT_EQ(view.last.status, "本机校对中...");
  EXPECT_TRUE(view.last.private_badge);
  for (const auto& bar : view.last.bars) {
    EXPECT_DOUBLE_EQ(bar.y, 21);
    EXPECT_DOUBLE_EQ(bar.height, 6);
  }
  hud.showListening(true);
  EXPECT_DOUBLE_EQ(view.last.origin.y, 104);
  EXPECT_EQ(view.calls, (std::vector<std::string>{"show", "show", "show"}));
  hud.orderOut();
  EXPECT_FALSE(view.shown);
}

// A notice longer than the label's 112 points widens the capsule: the label holds the whole
// text, the badge and bars move right by as much, and the capsule stays centred.
TEST(DictationHudPanel, TheCapsuleWidensToHoldItsText) {
  struct Case {
    std::string text;
    double label;  // the headless view's width for the text (13 points a character), at least 112
  } cases[] = {
      {"正在聆听...", 112},          {"麦克风无法启动", 112},  // 7 x 13 = 91
      {"识别模型未安装：轻量", 130}, {"会议录制中，暂不能语音输入", 169},
      {std::string(200, 'x'), 480},  // 1,400 points: the widest capsule, the view cuts the rest
  };
  for (const auto& c : cases) {
    headless::HeadlessDispatch dispatch;
    auto screens = one_screen();
    headless::RecordingHudView view;
    DictationHudPanel hud(dispatch, screens, view);
    hud.showNotice(c.text);
    const auto& s = view.last;
    const double grow = c.label - 112;
    EXPECT_EQ(s.status, c.text);
    EXPECT_DOUBLE_EQ(s.label.width, c.label) << c.text;
    EXPECT_GE(s.label.width, std::min(view.text_width(c.text), 480.0)) << c.text;
    EXPECT_DOUBLE_EQ(s.width, 252 + grow) << c.text;
    EXPECT_DOUBLE_EQ(s.badge.x, 146 + grow) << c.text;
    EXPECT_DOUBLE_EQ(s.bars[0].x, 188 + grow) << c.text;
    EXPECT_DOUBLE_EQ(s.width - s.bars[6].max_x(), 252 - 234) << c.text;  // the right margin stays
    EXPECT_DOUBLE_EQ(s.origin.x + s.width / 2, 720) << c.text;           // centred

    // Back to a short status in place: the capsule narrows about the same centre.
    hud.showProcessing(false);
    EXPECT_DOUBLE_EQ(view.last.width, 252) << c.text;
    EXPECT_DOUBLE_EQ(view.last.origin.x, 720 - 126) << c.text;
    EXPECT_DOUBLE_EQ(view.last.bars[0].x, 188) << c.text;
  }
}

TEST(DictationHudPanel, LevelBarsFollowTheRms) {
  struct Case {
    float rms;
    double low, high;
  };
  // Silence (and anything at a level of 0.08 or less) keeps a small ripple; loud input spans 12.6 to 28.
  const Case cases[] = {{0.0f, 6.528, 7.76}, {0.005f, 6.528, 7.76}, {1.0f / 14, 12.6, 28}, {0.5f, 12.6, 28}};
  for (const auto& c : cases) {
    headless::HeadlessDispatch dispatch;
    auto screens = one_screen();
    headless::RecordingHudView view;
    DictationHudPanel hud(dispatch, screens, view);
    double seen_low = 1e9, seen_high = 0;
    for (int step = 0; step < 400; ++step) {
      dispatch.advance(7ms);
      hud.updateRms(c.rms);
      for (const auto& bar : view.last.bars) {
        EXPECT_GE(bar.height, c.low - 1e-4) << c.rms;
        EXPECT_LE(bar.height, c.high + 1e-4) << c.rms;
        EXPECT_NEAR(bar.y + bar.height / 2, 24, 1e-9);  // centred on the capsule's mid-line
        seen_low = std::min(seen_low, bar.height);
        seen_high = std::max(seen_high, bar.height);
      }
    }
    // The bars really move across their range.
    EXPECT_LT(seen_low, c.low + (c.high - c.low) * 0.1) << c.rms;
    EXPECT_GT(seen_high, c.high - (c.high - c.low) * 0.1) << c.rms;
    EXPECT_EQ(view.calls.back(), "update");
  }
  EXPECT_NEAR(hud_bar_height(0.0f, 0, 0.0), 1.76 * 0.65 + 6, 1e-6);
}

TEST(SelectionTranslatePopover, PlacementKeepsTwelvePointsInsideTheVisibleFrame) {
  auto screens = one_screen();  // visible frame x 0..1440, y 40..875
  struct Case {
    const char* name;
    platform::Point p;
    platform::Point want;
  };
  const Case cases[] = {
      {"below and right of the point", {500, 500}, {512, 500 - 130 - 16}},
      {"right edge: 12 points inside", {1430, 500}, {1440 - 340 - 12, 354}},
      {"near the bottom: above the point", {500, 90}, {512, 108}},
      {"left edge clamp", {-100, 500}, {12, 354}},
      {"near the top it stays below", {500, 860}, {512, 860 - 146}},
      {"above clamp", {500, 50}, {512, 68}},
  };
  for (const auto& c : cases) {
    const auto o = popover_origin(screens, c.p, 340, 130);
    EXPECT_DOUBLE_EQ(o.x, c.want.x) << c.name;
    EXPECT_DOUBLE_EQ(o.y, c.want.y) << c.name;
  }
  // A point on a second monitor uses that monitor's frame; no screen at all uses 1440 x 900.
  screens.all.push_back({{1440, 0, 1000, 700}, {1440, 0, 1000, 700}});
  EXPECT_DOUBLE_EQ(popover_origin(screens, {2430, 300}, 340, 130).x, 2440 - 352);
  headless::HeadlessScreens none;
  EXPECT_DOUBLE_EQ(popover_origin(none, {1435, 300}, 340, 130).x, 1440 - 352);
}

TEST(SelectionTranslatePopover, ButtonsFollowTheTranslation) {
  auto screens = one_screen();
  headless::RecordingPopoverView view;
  headless::HeadlessPasteboard pasteboard;
  pasteboard.items = {{{"text/plain;charset=utf-8", "old"}}};
  SelectionTranslatePopover popover(screens, view, pasteboard);
  std::vector<std::pair<std::string, SelectionTranslatePopover::Request>> replaced;
  popover.onReplaceRequested = [&](const std::string& t, SelectionTranslatePopover::Request r) {
    replaced.emplace_back(t, r);
  };

  const auto loading = popover.showLoading({500, 500});
  EXPECT_EQ(view.last.text, "正在本机离线翻译...");
  EXPECT_FALSE(view.last.copy_enabled || view.last.replace_enabled);
  view.actions.copy();  // nothing to copy: the panel stays
  EXPECT_TRUE(view.shown);
  EXPECT_EQ(pasteboard.changes, 0);

  popover.showResult("", {500, 500});
  EXPECT_FALSE(view.last.copy_enabled || view.last.replace_enabled);
  view.actions.replace();  // nothing to hand over
  EXPECT_TRUE(replaced.empty());

  popover.showResult("hello", {500, 500});
  EXPECT_TRUE(view.last.copy_enabled && view.last.replace_enabled);
  view.actions.copy();
  EXPECT_FALSE(view.shown);
  EXPECT_FALSE(popover.holds(loading)) << "a hidden panel holds no request";
  ASSERT_EQ(pasteboard.items.size(), 1u);
  EXPECT_EQ(pasteboard.items[0], (platform::PasteboardItem{{"text/plain;charset=utf-8", "hello"}}));  // no markers
}

// Replace hands the translation over with its request and keeps the panel until it is done; a
// failed replacement keeps the text and says why; a closed panel or a newer request abandons it.
TEST(SelectionTranslatePopover, ReplaceKeepsThePanelUntilDoneAndRequestsEndWithThePanel) {
  auto screens = one_screen();
  headless::RecordingPopoverView view;
  headless::HeadlessPasteboard pasteboard;
  SelectionTranslatePopover popover(screens, view, pasteboard);
  std::vector<std::pair<std::string, SelectionTranslatePopover::Request>> replaced;
  popover.onReplaceRequested = [&](const std::string& t, SelectionTranslatePopover::Request r) {
    replaced.emplace_back(t, r);
  };

  const auto first = popover.showLoading({500, 500});
  EXPECT_TRUE(popover.holds(first));
  popover.showResult("hello", {500, 500});
  view.actions.replace();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0], std::make_pair(std::string("hello"), first));
  EXPECT_TRUE(view.shown);
  EXPECT_FALSE(view.last.replace_enabled) << "one replacement at a time";
  view.actions.replace();
  EXPECT_EQ(replaced.size(), 1u);

  popover.showReplaceFailure(first, "焦点已离开选中文字的程序，未替换");
  EXPECT_TRUE(view.shown);
  EXPECT_EQ(view.last.text, "焦点已离开选中文字的程序，未替换\nhello");
  EXPECT_TRUE(view.last.replace_enabled && view.last.copy_enabled);
  EXPECT_EQ(popover.currentTranslation(), "hello") << "copy still takes the translation alone";

  const auto second = popover.showLoading({500, 500});
  EXPECT_NE(second, first);
  EXPECT_FALSE(popover.holds(first)) << "a new request abandons the old";
  popover.showReplaceFailure(first, "late");
  EXPECT_EQ(view.last.text, "正在本机离线翻译...");
  view.actions.close();
  EXPECT_FALSE(view.shown);
  EXPECT_FALSE(popover.holds(second));
}

TEST(RecordingConsentDialog, OnlyTheFirstButtonAccepts) {
  headless::ScriptedAlertView view;
  for (const auto& [answer, want] : std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {-1, false}}) {
    view.answer = answer;
    std::optional<bool> accepted;
    RecordingConsentDialog::confirmIfNeeded(view, [&](bool yes) { accepted = yes; });
    EXPECT_EQ(accepted, want) << answer;
  }
  const auto& spec = view.shown.front();
  EXPECT_EQ(spec.message, "会议录制合规提示");
  EXPECT_EQ(spec.buttons, (std::vector<std::string>{"我已了解并同意", "取消"}));
  EXPECT_NE(spec.informative.find("\n\n请在录制在线或现场会议前"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
