#include <gtest/gtest.h>

#include "corvane/app/dictation/delivery.h"
#include "corvane/app/headless/headless_desktop.h"
#include "corvane/app/headless/headless_dispatch.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;
using Kind = DeliveryOutcome::Kind;

// The delays after the paste alone: the wait after a target's last read is left out here and
// tested on its own.
constexpr RestoreTiming kNoQuiet{.fetch_quiet = 0ms, .private_fetch_quiet = 0ms};

struct Rig {
  headless::HeadlessDispatch dispatch;
  headless::HeadlessAccessibility ax;
  headless::HeadlessPasteboard pasteboard;
  DeliveryEngine engine;
  std::optional<std::string> pasted;  // what the paste target received

  explicit Rig(RestoreTiming timing = kNoQuiet) : engine(dispatch, ax, pasteboard, timing) {
    // A target that fetches the clipboard at once when the paste keystroke arrives.
    pasteboard.on_paste = [this] { pasted = pasteboard.fetch_text(); };
  }

  // Starts a delivery; its outcome lands in the returned slot once known.
  std::shared_ptr<std::optional<DeliveryOutcome>> start(const std::string& text, bool is_private = false) {
    auto out = std::make_shared<std::optional<DeliveryOutcome>>();
    engine.deliverText(text, is_private, [out](DeliveryOutcome o) { *out = std::move(o); });
    return out;
  }
  // A delivery whose outcome is known at once (accessibility, or an owner that answers at once).
  DeliveryOutcome deliver(const std::string& text, bool is_private = false) {
    auto out = start(text, is_private);
    EXPECT_TRUE(out->has_value()) << text;
    return out->value_or(DeliveryOutcome{Kind::failed, "no outcome"});
  }
  std::shared_ptr<std::optional<std::optional<std::string>>> read_selection() {
    auto out = std::make_shared<std::optional<std::optional<std::string>>>();
    engine.readSelectedText([out](std::optional<std::string> text) { *out = std::move(text); });
    return out;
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
  headless::ScriptedElement unanswered = plain;
  unanswered.write_unanswered = true;

  const std::vector<Case> cases = {
      {"editable field takes the text", true, plain, Kind::insertedViaAX, 0},
      {"password field is refused", true, password, Kind::refusedPasswordField, 0},
      {"field that ignores the write falls back", true, ignores, Kind::insertedViaPasteboard, 1},
      {"field without settable selection falls back", true, not_settable, Kind::insertedViaPasteboard, 1},
      {"write error falls back", true, write_error, Kind::insertedViaPasteboard, 1},
      {"no readable value before still counts", true, no_value_before, Kind::insertedViaAX, 0},
      {"unreadable value after the write falls back", true, unreadable_after, Kind::insertedViaPasteboard, 1},
      {"nothing focused pastes", true, std::nullopt, Kind::insertedViaPasteboard, 1},
      // The program may take the text once it runs again: a paste would type it twice.
      {"write not answered in time fails without a paste", true, unanswered, Kind::failed, 0},
      {"untrusted pastes without asking about passwords", false, password, Kind::insertedViaPasteboard, 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.ax.trusted = c.trusted;
    if (c.element) rig.ax.focused = std::make_shared<headless::ScriptedElement>(*c.element);
    EXPECT_EQ(rig.deliver("  你好\n").kind, c.want) << c.name;
    EXPECT_EQ(rig.pasteboard.pastes, c.want_pastes) << c.name;
    if (c.want == Kind::insertedViaAX) {
      EXPECT_EQ(*rig.ax.focused->value, c.element->value.value_or("") + "你好") << c.name;
    }
    if (c.want_pastes) {
      EXPECT_EQ(rig.pasted, "你好") << c.name;
    }
    if (c.want == Kind::refusedPasswordField || c.want == Kind::failed) {
      EXPECT_EQ(rig.pasteboard.changes, 0) << c.name;
    }
    if (c.want == Kind::failed) {
      EXPECT_EQ(rig.deliver("下一句").error, kProgramSilent) << c.name << ": the queue moves on";
    }
  }
}

TEST(DeliveryEngine, BlankTextFailsAndTouchesNothing) {
  Rig rig;
  rig.ax.focused = std::make_shared<headless::ScriptedElement>();
  EXPECT_EQ(rig.deliver(" \n\t "), (DeliveryOutcome{Kind::failed, "empty text"}));
  EXPECT_EQ(rig.ax.focused->writes, 0);
  EXPECT_EQ(rig.pasteboard.changes, 0);
}

TEST(DeliveryEngine, PasteMarksTheItemTransientAndRestoresEveryItemAfterTheDelay) {
  for (const bool is_private : {false, true}) {
    Rig rig;
    rig.pasteboard.items = kTwoItems;
    ASSERT_EQ(rig.deliver("text", is_private).kind, Kind::insertedViaPasteboard);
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
  rig.deliver("text");
  rig.dispatch.advance(220ms);
  EXPECT_TRUE(rig.pasteboard.items.empty());
}

TEST(DeliveryEngine, AnotherProgramsCopyAfterThePasteIsKept) {
  Rig rig;
  rig.pasteboard.items = kTwoItems;
  rig.deliver("text");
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
  rig.deliver("dictated");
  rig.dispatch.advance(600ms);
  EXPECT_EQ(rig.pasteboard.fetch_text(), "dictated");  // the late fetch still sees the text
  rig.dispatch.advance(100ms);
  EXPECT_EQ(rig.pasteboard.items, kTwoItems);

  Rig never;
  never.pasteboard.items = kTwoItems;
  never.pasteboard.on_paste = nullptr;
  never.deliver("dictated");
  never.dispatch.advance(1900ms);
  EXPECT_NE(never.pasteboard.items, kTwoItems);
  ::testing::internal::CaptureStderr();
  never.dispatch.advance(200ms);  // a target that never asks gets the user's clipboard back after 2 s
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(never.pasteboard.items, kTwoItems);
  // The miss is logged: nothing else shows that the text went nowhere.
  EXPECT_NE(said.find("no program fetched the pasted text within 2000 ms"), std::string::npos) << said;
}

// A target that reads the text twice for one paste, the second read late (Chromium under
// load), finds it both times: the text stays until the target has been quiet for a while,
// shorter for private text, bounded for a target that never stops reading.
TEST(DeliveryEngine, TextStaysUntilTheTargetHasStoppedReadingIt) {
  for (const bool is_private : {false, true}) {
    const RestoreTiming timing;
    const auto quiet = is_private ? timing.private_fetch_quiet : timing.fetch_quiet;
    Rig rig(timing);
    rig.pasteboard.items = kTwoItems;
    rig.deliver("dictated", is_private);
    EXPECT_EQ(rig.pasted, "dictated");
    rig.dispatch.advance(quiet - 100ms);
    EXPECT_EQ(rig.pasteboard.fetch_text(), "dictated") << is_private;  // the second read
    rig.dispatch.advance(quiet - 50ms);
    EXPECT_EQ(rig.pasteboard.items.at(0).at("text/plain;charset=utf-8"), "dictated") << is_private;
    rig.dispatch.advance(100ms);
    EXPECT_EQ(rig.pasteboard.items, kTwoItems) << is_private;

    Rig endless(timing);
    endless.pasteboard.items = kTwoItems;
    endless.deliver("dictated", is_private);
    for (auto t = 0ms; t < timing.fetch_limit + quiet; t += 100ms) {
      endless.pasteboard.fetch_text();
      endless.dispatch.advance(100ms);
    }
    EXPECT_EQ(endless.pasteboard.items, kTwoItems) << is_private;
  }
}

// Deliveries run one at a time: a second paste never saves the first one's text as the
// user's clipboard, and an accessibility delivery waits until the paste before it is done.
TEST(DeliveryEngine, BackToBackDeliveriesRunInOrderAndRestoreTheUsersClipboard) {
  Rig rig;
  rig.pasteboard.items = kTwoItems;
  std::vector<std::string> received;
  rig.pasteboard.on_paste = [&] { received.push_back(rig.pasteboard.fetch_text().value_or("?")); };
  auto one = rig.start("one");
  auto two = rig.start("two");
  EXPECT_EQ(received, std::vector<std::string>{"one"});
  EXPECT_FALSE(two->has_value());
  rig.dispatch.advance(220ms);  // the first restore, then the second paste
  EXPECT_EQ(received, (std::vector<std::string>{"one", "two"}));
  auto field = std::make_shared<headless::ScriptedElement>();
  rig.ax.focused = field;  // the user moved to a field that takes accessibility
  auto three = rig.start("three");
  EXPECT_FALSE(three->has_value());
  rig.dispatch.advance(220ms);
  EXPECT_EQ(rig.pasteboard.items, kTwoItems);
  ASSERT_TRUE(three->has_value());
  EXPECT_EQ((*three)->kind, Kind::insertedViaAX);
  EXPECT_EQ(field->value, "three");
  EXPECT_EQ((*one)->kind, Kind::insertedViaPasteboard);
  EXPECT_EQ((*two)->kind, Kind::insertedViaPasteboard);
  EXPECT_FALSE(rig.engine.busy());
}

// A clipboard owner that answers late, within the fetch limit, is waited for and restored in
// full. One that never answers holds each delivery for the limit only, and the paste is given
// up rather than written over a clipboard that could not be saved: the delivery fails, the
// user's clipboard stays as it was, and the next delivery is not held up either.
TEST(DeliveryEngine, ClipboardOwnerThatAnswersLateIsWaitedForAndOneThatNeverAnswersLosesNothing) {
  for (const bool answers_late : {false, true}) {
    Rig rig;
    rig.pasteboard.items = kTwoItems;
    rig.pasteboard.clipboard_silent = true;
    std::vector<std::string> received;
    rig.pasteboard.on_paste = [&] { received.push_back(rig.pasteboard.fetch_text().value_or("?")); };
    auto first = rig.start("first");
    auto second = rig.start("second");
    rig.dispatch.advance(500ms);
    EXPECT_EQ(rig.pasteboard.pastes, 0) << answers_late;
    if (answers_late) {
      rig.pasteboard.answer_pending();
      rig.pasteboard.clipboard_silent = false;  // later reads find our own restored item
    }
    rig.dispatch.advance(1499ms);
    EXPECT_EQ(first->has_value(), answers_late);
    rig.dispatch.advance(1ms);
    ASSERT_TRUE(first->has_value()) << answers_late;
    if (!answers_late) {
      EXPECT_FALSE(second->has_value()) << "the second waits its own turn";
    }
    rig.dispatch.advance(2s);
    ASSERT_TRUE(second->has_value()) << answers_late;
    const DeliveryOutcome want =
        answers_late ? DeliveryOutcome{Kind::insertedViaPasteboard, {}} : DeliveryOutcome{Kind::failed, kClipboardBusy};
    EXPECT_EQ(**first, want);
    EXPECT_EQ(**second, want);
    EXPECT_EQ(received, answers_late ? (std::vector<std::string>{"first", "second"}) : std::vector<std::string>{});
    EXPECT_EQ(rig.pasteboard.items, kTwoItems) << answers_late;
    EXPECT_EQ(rig.pasteboard.changes, answers_late ? 4 : 0) << "a given-up paste never writes";
    EXPECT_EQ(rig.pasteboard.pending_requests(), 0u);
    EXPECT_FALSE(rig.engine.busy());
  }
}

// An owner answers a save in parts, and on a machine too busy to run it the parts can come
// seconds apart: an owner still answering is waited for, one that fell silent gets the fetch
// limit from its last answer, and one that never finishes holds the delivery for the save limit
// only. A given-up save pastes nothing and leaves the user's clipboard as it was.
TEST(DeliveryEngine, ClipboardOwnerStillAnsweringIsWaitedForUpToTheSaveLimit) {
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> parts;    // when the owner answers a part
    std::optional<std::chrono::milliseconds> whole;  // when it has answered everything
    std::chrono::milliseconds outcome_at;            // the last part's time and the fetch limit, or the save limit
    DeliveryOutcome want;
  } cases[] = {
      {"slow but steady", {1500ms, 3000ms, 4500ms, 6000ms}, 7500ms, 7500ms, {Kind::insertedViaPasteboard, {}}},
      {"silent after a part", {1500ms}, std::nullopt, 3500ms, {Kind::failed, kClipboardBusy}},
      {"never finishes",
       {1500ms, 3000ms, 4500ms, 6000ms, 7500ms, 9000ms, 10500ms},
       std::nullopt,
       10000ms,
       {Kind::failed, kClipboardBusy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.pasteboard.items = kTwoItems;
    rig.pasteboard.clipboard_silent = true;
    auto out = rig.start("text");
    auto at = 0ms;
    const auto advance_to = [&](std::chrono::milliseconds t) {
      rig.dispatch.advance(t - at);
      at = t;
    };
    for (const auto part : c.parts) {
      if (part >= c.outcome_at) break;
      advance_to(part);
      ++rig.pasteboard.answered;
    }
    if (c.whole) {
      advance_to(*c.whole);
      rig.pasteboard.answer_pending();
    } else {
      advance_to(c.outcome_at - 1ms);
      EXPECT_FALSE(out->has_value());
      advance_to(c.outcome_at + kNoQuiet.fetch_poll);  // the answers are looked for at intervals
    }
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(**out, c.want);
    EXPECT_EQ(rig.pasteboard.pastes, c.whole ? 1 : 0);
    rig.dispatch.advance(3s);
    EXPECT_EQ(rig.pasteboard.items, kTwoItems);
    EXPECT_EQ(rig.pasteboard.pending_requests(), 0u);
    EXPECT_FALSE(rig.engine.busy());
  }
}

// The xterm family pastes the primary selection: it is written for the paste and given back
// with the clipboard, unless someone selected something newer meanwhile.
// A delivery meant for one program checks the focus as it starts and again as it pastes: a
// slow clipboard save gives the user time to move on, and then nothing is written or pasted.
TEST(DeliveryEngine, DeliveryMeantForAProgramTypesNothingOnceTheFocusLeftIt) {
  const platform::FocusedProgram editor{7, 70, ":1.7"}, other{9, 90, ":1.9"};
  for (const bool moved_during_save : {false, true}) {
    SCOPED_TRACE(moved_during_save ? "moved while the clipboard was saved" : "moved before the start");
    Rig rig;
    rig.ax.trusted = false;
    rig.pasteboard.items = kTwoItems;
    rig.pasteboard.clipboard_silent = true;
    rig.ax.program = moved_during_save ? editor : other;
    auto out = std::make_shared<std::optional<DeliveryOutcome>>();
    rig.engine.deliverText(
        "hello", false, [out](DeliveryOutcome o) { *out = std::move(o); }, editor);
    rig.ax.program = other;
    rig.pasteboard.answer_pending();
    rig.dispatch.advance(3s);
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(**out, (DeliveryOutcome{Kind::failed, kFocusChanged}));
    EXPECT_EQ(rig.pasteboard.pastes, 0);
    EXPECT_EQ(rig.pasteboard.items, kTwoItems);
    EXPECT_FALSE(rig.engine.busy());
  }
}

TEST(DeliveryEngine, ShiftInsertRoadGivesThePrimarySelectionBack) {
  const platform::PasteboardSnapshot selection = {{{"text/plain;charset=utf-8", "user selection"}}};
  for (const bool newer_selection : {false, true}) {
    Rig rig;
    rig.pasteboard.keystroke = platform::PasteKeystroke::shift_insert;
    rig.pasteboard.items = kTwoItems;
    rig.pasteboard.primary = selection;
    rig.pasteboard.on_paste = [&] { rig.pasted = rig.pasteboard.fetch_text(platform::Selection::primary); };
    EXPECT_EQ(rig.deliver("终端").kind, Kind::insertedViaPasteboard);
    EXPECT_EQ(rig.pasted, "终端");
    EXPECT_EQ(rig.pasteboard.primary[0].at("x-kde-passwordManagerHint"), "secret");
    if (newer_selection) rig.pasteboard.external_write("newer", platform::Selection::primary);
    rig.dispatch.advance(220ms);
    EXPECT_EQ(rig.pasteboard.items, kTwoItems) << newer_selection;
    EXPECT_EQ(rig.pasteboard.fetch_text(platform::Selection::primary), newer_selection ? "newer" : "user selection");
  }

  // A primary owner that never answers: the selection the terminal pastes cannot be saved, so
  // neither it nor the clipboard is written over and the delivery fails after the fetch limit.
  Rig silent;
  silent.pasteboard.keystroke = platform::PasteKeystroke::shift_insert;
  silent.pasteboard.items = kTwoItems;
  silent.pasteboard.primary = selection;
  silent.pasteboard.primary_silent = true;
  auto out = silent.start("终端");
  silent.dispatch.advance(1999ms);
  EXPECT_FALSE(out->has_value());
  silent.dispatch.advance(1ms);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, (DeliveryOutcome{Kind::failed, kClipboardBusy}));
  EXPECT_EQ(silent.pasteboard.pastes, 0);
  EXPECT_EQ(silent.pasteboard.items, kTwoItems);
  EXPECT_EQ(silent.pasteboard.primary, selection);
}

TEST(DeliveryEngine, UnpostablePasteFailsAndLeavesTheTextOnTheClipboard) {
  Rig rig;
  rig.pasteboard.items = kTwoItems;
  rig.pasteboard.paste_fails = true;
  EXPECT_EQ(rig.deliver("text"), (DeliveryOutcome{Kind::failed, "cannot post paste event"}));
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
    bool focused_program_owns_it;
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
      {"element selection trimmed", true, sel, "other", true, "world"},
      {"blank selection is nothing", true, spaces, "other", true, std::nullopt},
      {"password field is nothing", true, password, "other", true, std::nullopt},
      {"unreadable element falls back to the desktop selection", true, unreadable, " desk ", true, "desk"},
      {"nothing focused reads the desktop selection", true, std::nullopt, "desk", true, "desk"},
      {"untrusted reads the desktop selection", false, sel, "desk", true, "desk"},
      {"another program's selection is not the user's", true, std::nullopt, "stale", false, std::nullopt},
      {"nothing anywhere", true, std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.ax.trusted = c.trusted;
    if (c.element) rig.ax.focused = std::make_shared<headless::ScriptedElement>(*c.element);
    if (c.desktop_selection) rig.pasteboard.primary = {{{"text/plain;charset=utf-8", *c.desktop_selection}}};
    rig.pasteboard.primary_is_focused_programs = c.focused_program_owns_it;
    auto got = rig.read_selection();
    ASSERT_TRUE(got->has_value()) << c.name;
    EXPECT_EQ(**got, c.want) << c.name;
  }
}

// A read asked for during a paste waits for it: the xterm road's own text in the primary
// selection is never taken for the user's selection. A silent owner answers nothing in time.
TEST(DeliveryEngine, SelectionReadsWaitForThePasteAndForASilentOwnerOnlyUpToTheLimit) {
  Rig rig;
  rig.pasteboard.keystroke = platform::PasteKeystroke::shift_insert;
  rig.pasteboard.primary = {{{"text/plain;charset=utf-8", "user selection"}}};
  rig.pasteboard.on_paste = [&] { rig.pasteboard.fetch_text(platform::Selection::primary); };
  rig.deliver("dictated");
  auto read = rig.read_selection();
  EXPECT_FALSE(read->has_value());
  rig.dispatch.advance(220ms);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, "user selection");

  rig.pasteboard.primary_silent = true;
  rig.pasteboard.keystroke = platform::PasteKeystroke::control_v;
  auto silent = rig.read_selection();
  auto after = rig.start("after");
  rig.dispatch.advance(2s);
  ASSERT_TRUE(silent->has_value());
  EXPECT_EQ(**silent, std::nullopt);
  EXPECT_TRUE(after->has_value());
}

}  // namespace
}  // namespace corvane::app
