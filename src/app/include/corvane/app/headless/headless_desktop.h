// Headless twins of the desktop interfaces for tests: input fed by hand, scripted focused
// elements, an in-memory clipboard with a scripted paste target, fixed screens and views
// that record what they were asked to show.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/app/platform/accessibility.h"
#include "corvane/app/platform/global_input.h"
#include "corvane/app/platform/panel_views.h"
#include "corvane/app/platform/pasteboard.h"
#include "corvane/app/platform/screens.h"

namespace corvane::app::headless {

class HeadlessInputSource : public platform::GlobalInputSource {
 public:
  bool start(platform::InputHandler& handler) override;
  void stop() override;
  // Delivers `unread`, in order.
  void read_pending() override;
  platform::Point pointer_location() override { return pointer; }
  void mask_held_modifier() override { ++masks; }
  bool take_chord(std::uint64_t modifiers, std::int64_t key_code) override;
  // Live, as the X source's is: a chord asked for is the application's once `held_elsewhere`
  // no longer names it and the display is reachable.
  platform::ChordState chord_state() const override;

  // Delivers `event` when started; the pointer follows its location.
  void feed(const platform::InputEvent& event);
  void key_down(std::int64_t code, std::uint64_t flags);
  void flags_changed(std::int64_t code, std::uint64_t flags);
  void mouse(bool down, platform::Point at);
  // Tells the handler the chord now stands otherwise, as the X source does when it takes a chord
  // another program let go: call after changing `held_elsewhere` or `display_unreachable`.
  void chord_changed() {
    if (handler_) handler_->on_chord_state_changed();
  }

  std::vector<platform::InputEvent> unread;              // sent by the server, not yet read by the main loop
  bool refuse = false;                                   // start() answers false (no display)
  platform::Point pointer;                               // where the pointer is now
  int starts = 0;                                        // how often start() reached the system
  int masks = 0;                                         // how often a held modifier was masked
  using Chord = std::pair<std::uint64_t, std::int64_t>;  // modifiers and key code
  std::optional<Chord> taken;                            // the chord held for the application now
  std::optional<Chord> held_elsewhere;                   // a chord another program holds: taking it is refused
  bool display_unreachable = false;                      // the chord's own connection to the display fails
  std::optional<Chord> asked;                            // the chord asked for last
  int takes = 0;                                         // how often take_chord() reached the system

 private:
  platform::InputHandler* handler_ = nullptr;
};

// A focused element whose behaviour a test scripts; `value` is what it holds.
struct ScriptedElement {
  bool secure = false;
  bool settable = true;
  std::optional<std::string> value = std::string();
  std::optional<std::string> selected;  // what selected_text() answers
  bool write_fails = false;             // set_selected_text answers false
  bool ignores_write = false;           // answers true but keeps its value
  bool value_unreadable_after_write = false;
  bool write_unanswered = false;  // takes the text but answers the write too late (a stopped program)
  int writes = 0;
};

// Notes the focus at once, unless the test holds them: a focused program that does not answer.
class HeadlessAccessibility : public platform::AccessibilityAccess {
 public:
  bool is_trusted() override { return trusted; }
  std::unique_ptr<platform::FocusedElement> focused_element() override;
  void note_focused_program(std::function<void(platform::FocusedProgram)> done) override;
  void write_focused(const std::string& text, const std::optional<platform::FocusedProgram>& in,
                     std::function<void(platform::AccessibleWrite)> done) override;
  // Answers every held note with `program` as it is now, in the order they were asked.
  void answer_held_notes();
  std::size_t held_notes() const { return held_.size(); }

  bool trusted = true;
  std::shared_ptr<ScriptedElement> focused;  // nothing focused when empty
  // The focused program a test moves the focus to: at first one X program with no accessible focus.
  platform::FocusedProgram program{.window = 0x200001, .pid = 2000};
  bool hold_notes = false;  // notes wait for answer_held_notes()
  int elements = 0;         // how often the focused element was asked for

 private:
  std::vector<std::function<void(platform::FocusedProgram)>> held_;
};

// Both selections in memory. An owner answers reads at once unless the test makes it silent:
// its reads then wait until answer_pending() (a slow owner) or finish_request (never).
class HeadlessPasteboard : public platform::Pasteboard {
 public:
  platform::PasteboardRequest request_snapshot(platform::Selection which,
                                               std::function<void(platform::PasteboardSnapshot)> done) override;
  platform::PasteboardRequest request_text(platform::Selection which,
                                           std::function<void(std::optional<std::string>)> done) override;
  void finish_request(platform::PasteboardRequest id) override;
  void write_text(platform::Selection which, const std::string& text, bool transient_markers) override;
  void write_items(platform::Selection which, const platform::PasteboardSnapshot& new_items) override;
  std::int64_t change_count(platform::Selection which) override;
  std::int64_t served_count() override { return served; }
  std::int64_t answered_count() override { return answered; }
  platform::PasteKeystroke paste_keystroke() override { return keystroke; }
  bool post_paste_keystroke(platform::PasteKeystroke keys) override;
  bool primary_owned_by_focused_program() override { return primary_is_focused_programs; }

  // Another application writes a selection.
  void external_write(const std::string& text, platform::Selection which = platform::Selection::clipboard);
  // The paste target fetches the plain text of `which` now; answers it.
  std::optional<std::string> fetch_text(platform::Selection which = platform::Selection::clipboard);
  // A silent owner answers every read it still holds, with what it holds now.
  void answer_pending();
  std::size_t pending_requests() const { return pending_.size(); }

  platform::PasteboardSnapshot items;    // the clipboard
  platform::PasteboardSnapshot primary;  // the primary selection
  std::int64_t changes = 0;              // clipboard writes
  std::int64_t primary_changes = 0;
  std::int64_t served = 0;
  std::int64_t answered = 0;      // parts of reads a silent owner answered (a slow owner's progress)
  bool clipboard_silent = false;  // the clipboard's owner does not answer reads
  bool primary_silent = false;
  bool primary_is_focused_programs = true;
  platform::PasteKeystroke keystroke = platform::PasteKeystroke::control_v;
  bool paste_fails = false;
  int pastes = 0;
  // Runs at every posted paste (a test's paste target); a target that fetches at once calls fetch_text().
  std::function<void()> on_paste;

 private:
  struct Pending {
    platform::Selection which;
    std::function<void(platform::PasteboardSnapshot)> snapshot;
    std::function<void(std::optional<std::string>)> text;
  };
  platform::PasteboardSnapshot& items_of(platform::Selection which);
  bool silent(platform::Selection which) const;
  std::map<platform::PasteboardRequest, Pending> pending_;
  platform::PasteboardRequest next_request_ = 1;
};

class HeadlessScreens : public platform::Screens {
 public:
  std::vector<platform::ScreenGeometry> screens() override { return all; }
  std::optional<platform::ScreenGeometry> main_screen() override;
  std::vector<platform::ScreenGeometry> all;  // the first is the main screen
};

class RecordingHudView : public platform::HudView {
 public:
  void show(const platform::HudState& state) override {
    calls.push_back("show");
    last = state;
    shown = true;
  }
  void update(const platform::HudState& state) override {
    calls.push_back("update");
    last = state;
  }
  void hide() override {
    calls.push_back("hide");
    shown = false;
  }
  // A fixed advance per character: 7 points for ASCII, 13 (the font's size) for the rest.
  double text_width(const std::string& text) override {
    double w = 0;
    for (unsigned char c : text) w += c < 0x80 ? 7 : (c & 0xC0) == 0xC0 ? 13 : 0;
    return w;
  }
  std::vector<std::string> calls;
  platform::HudState last;
  bool shown = false;
};

class RecordingPopoverView : public platform::PopoverView {
 public:
  void set_actions(platform::PopoverActions a) override { actions = std::move(a); }
  void show(const platform::PopoverState& state) override {
    calls.push_back("show");
    texts.push_back(state.text);
    last = state;
    shown = true;
  }
  void hide() override {
    calls.push_back("hide");
    shown = false;
  }
  platform::PopoverActions actions;
  std::vector<std::string> calls;
  std::vector<std::string> texts;  // the text of every show, in order
  platform::PopoverState last;
  bool shown = false;
};

// Answers every alert with `answer` at once, or, when `answer` is empty, keeps it open until respond().
class ScriptedAlertView : public platform::AlertView {
 public:
  void present(const platform::AlertSpec& spec, std::function<void(int)> on_response) override;
  // Ends the open alert with button `index` (-1: closed otherwise); false when none is open.
  bool respond(int index);
  bool is_open() const { return static_cast<bool>(open_); }
  std::optional<int> answer = 0;
  std::vector<platform::AlertSpec> shown;

 private:
  std::function<void(int)> open_;
};

}  // namespace corvane::app::headless
