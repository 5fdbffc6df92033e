#include <gtest/gtest.h>

#include "corvane/app/delivery.h"
#include "corvane/app/headless/headless_desktop.h"
#include "corvane/app/headless/headless_dispatch.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;
using Kind = DeliveryOutcome::Kind;

struct Rig {
  headless::HeadlessDispatch dispatch;
  headless::HeadlessAccessibility ax;
  headless::HeadlessPasteboard pasteboard;
  DeliveryEngine engine{dispatch, ax, pasteboard};
  std::optional<std::string> pasted;  // what the paste target received

  Rig() {
    // A target that fetches the clipboard at once when the paste keystroke arrives.
    pasteboard.on_paste = [this] { pasted = pasteboard.fetch_text(); };
  }
};

const platform::PasteboardSnapshot kTwoItems = {
    {{"text/plain;charset=utf-8", "first"}, {"text/html", "<b>first</b>"}},
    {{"image/png", std::string("\x89PNG\0\x01", 6)}},
};

TEST(TrimText, TrimsAsciiAndUnicodeSpaceOnly) {
  EXPECT_EQ(trim_text("  hello\n"), "hello");
  EXPECT_EQ(trim_text("\u3000你好\u00a0\r\n"), "你好");
  EXPECT_EQ(trim_text(" a b "), "a b");
  EXPECT_EQ(trim_text(" \t\n"), "");
  EXPECT_EQ(trim_text("中"), "中");  // a multi-byte scalar whose last byte is not space
}

TEST(DeliveryEngine, AccessibilityOutcomes) {
  struct Case {
    const char* name;
    bool trusted;
    std::optional<headless::ScriptedElement> element;
    Kind want;
    int want_pastes;
  };
  headless::ScriptedElement plain;
  plain.value = "abc";
  headless::ScriptedElement password = plain;
  password.secure = true;
  headless::ScriptedElement ignores = plain;
  ignores.ignores_write = true;
  headless::ScriptedElement not_settable = plain;
  not_settable.settable = false;
  headless::ScriptedElement write_error = plain;
  write_error.write_fails = true;
  headless::ScriptedElement no_value_before = plain;
  no_value_before.value = std::nullopt;
  headless::ScriptedElement unreadable_after = plain;
  unreadable_after.value_unreadable_after_write = true;

  const std::vector<Case> cases = {
      {"editable field takes the text", true, plain, Kind::insertedViaAX, 0},
      {"password field is refused", true, password, Kind::refusedPasswordField, 0},
      {"field that ignores the write falls back", true, ignores, Kind::insertedViaPasteboard, 1},
      {"field without settable selection falls back", true, not_settable, Kind::insertedViaPasteboard, 1},
      {"write error falls back", true, write_error, Kind::insertedViaPasteboard, 1},
      {"no readable value before still counts", true, no_value_before, Kind::insertedViaAX, 0},
      {"unreadable value after the write falls back", true, unreadable_after, Kind::insertedViaPasteboard, 1},
      {"nothing focused pastes", true, std::nullopt, Kind::insertedViaPasteboard, 1},
      {"untrusted pastes without asking about passwords", false, password, Kind::insertedViaPasteboard, 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.ax.trusted = c.trusted;
    if (c.element) rig.ax.focused = std::make_shared<headless::ScriptedElement>(*c.element);
    EXPECT_EQ(rig.engine.deliverText("  你好\n", false).kind, c.want) << c.name;
    EXPECT_EQ(rig.pasteboard.pastes, c.want_pastes) << c.name;
    if (c.want == Kind::insertedViaAX) {
      EXPECT_EQ(*rig.ax.focused->value, c.element->value.value_or("") + "你好") << c.name;
    }
    if (c.want_pastes) {
      EXPECT_EQ(rig.pasted, "你好") << c.name;
    }
    if (c.want == Kind::refusedPasswordField) {
      EXPECT_EQ(rig.pasteboard.changes, 0) << c.name;
    }
  }
}

TEST(DeliveryEngine, BlankTextFailsAndTouchesNothing) {
  Rig rig;
  rig.ax.focused = std::make_shared<headless::ScriptedElement>();
  EXPECT_EQ(rig.engine.deliverText(" \n\t ", false), (DeliveryOutcome{Kind::failed, "empty text"}));
  EXPECT_EQ(rig.ax.focused->writes, 0);
  EXPECT_EQ(rig.pasteboard.changes, 0);
}

TEST(DeliveryEngine, PasteMarksTheItemTransientAndRestoresEveryItemAfterTheDelay) {
  for (const bool is_private : {false, true}) {
    Rig rig;
    rig.pasteboard.items = kTwoItems;
    ASSERT_EQ(rig.engine.deliverText("text", is_private).kind, Kind::insertedViaPasteboard);
    ASSERT_EQ(rig.pasteboard.items.size(), 1u);
    EXPECT_EQ(rig.pasteboard.items[0].at("x-kde-passwordManagerHint"), "secret");
    const auto delay = is_private ? 140ms : 220ms;
    rig.dispatch.advance(delay - 1ms);
    EXPECT_EQ(rig.pasteboard.items[0].at("text/plain;charset=utf-8"), "text") << is_private;
    rig.dispatch.advance(1ms);
    EXPECT_EQ(rig.pasteboard.items, kTwoItems) << is_private;
  }
}

TEST(DeliveryEngine, EmptyClipboardIsEmptyAgainAfterTheRestore) {
  Rig rig;
  rig.engine.deliverText("text", false);
  rig.dispatch.advance(220ms);
  EXPECT_TRUE(rig.pasteboard.items.empty());
}

TEST(DeliveryEngine, AnotherProgramsCopyAfterThePasteIsKept) {
  Rig rig;
  rig.pasteboard.items = kTwoItems;
  rig.engine.deliverText("text", false);
  rig.dispatch.advance(100ms);
  rig.pasteboard.external_write("theirs");
  rig.dispatch.advance(3s);
  EXPECT_EQ(rig.pasteboard.fetch_text(), "theirs");
}

// X serves the clipboard on request: a slow target must still get the dictation, not the old contents.
TEST(DeliveryEngine, RestoreWaitsForASlowTargetsFetchWithinTheLimit) {
  Rig rig;
  rig.pasteboard.items = kTwoItems;
  rig.pasteboard.on_paste = nullptr;  // the target has not asked yet
  rig.engine.deliverText("dictated", false);
  rig.dispatch.advance(600ms);
  EXPECT_EQ(rig.pasteboard.fetch_text(), "dictated");  // the late fetch still sees the text
  rig.dispatch.advance(100ms);
  EXPECT_EQ(rig.pasteboard.items, kTwoItems);

  Rig never;
  never.pasteboard.items = kTwoItems;
  never.pasteboard.on_paste = nullptr;
  never.engine.deliverText("dictated", false);
  never.dispatch.advance(1900ms);
  EXPECT_NE(never.pasteboard.items, kTwoItems);
  never.dispatch.advance(200ms);  // a target that never asks gets the user's clipboard back after 2 s
  EXPECT_EQ(never.pasteboard.items, kTwoItems);
}

TEST(DeliveryEngine, SecondPasteBeforeTheFirstRestoreKeepsTheFirstText) {
  Rig rig;
  rig.pasteboard.items = kTwoItems;
  rig.engine.deliverText("one", false);
  rig.dispatch.advance(50ms);
  rig.engine.deliverText("two", false);
  rig.dispatch.advance(1s);
  ASSERT_EQ(rig.pasteboard.items.size(), 1u);
  EXPECT_EQ(rig.pasteboard.fetch_text(), "one");
}

TEST(DeliveryEngine, UnpostablePasteFailsAndLeavesTheTextOnTheClipboard) {
  Rig rig;
  rig.pasteboard.items = kTwoItems;
  rig.pasteboard.paste_fails = true;
  EXPECT_EQ(rig.engine.deliverText("text", false), (DeliveryOutcome{Kind::failed, "cannot post paste event"}));
  rig.dispatch.advance(3s);
  EXPECT_EQ(rig.pasteboard.fetch_text(), "text");
}

TEST(DeliveryEngine, PendingRestoreOfAReleasedEngineDoesNothing) {
  headless::HeadlessDispatch dispatch;
  headless::HeadlessAccessibility ax;
  headless::HeadlessPasteboard pasteboard;
  pasteboard.on_paste = [&] { pasteboard.fetch_text(); };
  pasteboard.items = kTwoItems;
  { DeliveryEngine(dispatch, ax, pasteboard).deliverText("text", false); }
  dispatch.advance(1s);
  EXPECT_EQ(pasteboard.fetch_text(), "text");
}

TEST(DeliveryEngine, ReadSelectedText) {
  struct Case {
    const char* name;
    bool trusted;
    std::optional<headless::ScriptedElement> element;
    std::optional<std::string> desktop_selection;
    std::optional<std::string> want;
  };
  headless::ScriptedElement sel;
  sel.selected = "  world \n";
  headless::ScriptedElement spaces;
  spaces.selected = "   ";
  headless::ScriptedElement password;
  password.secure = true;
  password.selected = "hunter2";
  headless::ScriptedElement unreadable;
  unreadable.selected = std::nullopt;
  const std::vector<Case> cases = {
      {"element selection trimmed", true, sel, "other", "world"},
      {"blank selection is nothing", true, spaces, "other", std::nullopt},
      {"password field is nothing", true, password, "other", std::nullopt},
      {"unreadable element falls back to the desktop selection", true, unreadable, " desk ", "desk"},
      {"nothing focused reads the desktop selection", true, std::nullopt, "desk", "desk"},
      {"untrusted reads the desktop selection", false, sel, "desk", "desk"},
      {"nothing anywhere", true, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.ax.trusted = c.trusted;
    if (c.element) rig.ax.focused = std::make_shared<headless::ScriptedElement>(*c.element);
    rig.pasteboard.selection = c.desktop_selection;
    EXPECT_EQ(rig.engine.readSelectedText(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::app
