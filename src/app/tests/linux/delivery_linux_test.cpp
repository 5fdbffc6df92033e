#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "corvane/app/dictation/delivery.h"
#include "corvane/app/linux/desktop_text.h"
#include "corvane/app/linux/glib_dispatch.h"
#include "corvane/testing/support.h"
#include "desktop_fixture.h"
#include "third_party_desktop.h"
#include "xtest_input.h"

#include <X11/Xatom.h>

namespace corvane::app {
namespace {
using namespace std::chrono_literals;
using testing_desktop::EntryApp;
using testing_desktop::pump_for;
using testing_desktop::pump_until;
using Kind = DeliveryOutcome::Kind;

class LinuxDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
    gtk_init(nullptr, nullptr);
    dispatch = linux_desktop::make_glib_dispatch();
    ax = linux_desktop::make_atspi_accessibility(*dispatch);
    pasteboard = linux_desktop::make_gtk_pasteboard();
    engine = std::make_unique<DeliveryEngine>(*dispatch, *ax, *pasteboard);
  }

  // A fresh application registers on the accessibility bus a moment after its window shows.
  void wait_until_accessible() {
    ASSERT_TRUE(pump_until([&] { return ax->focused_element() != nullptr; }));
  }

  // The main loop runs while the owner answers, as it does in the application.
  std::string selection_text(GdkAtom selection = GDK_SELECTION_CLIPBOARD) {
    std::optional<std::string> out;
    gtk_clipboard_request_text(
        gtk_clipboard_get(selection),
        +[](GtkClipboard*, const gchar* t, gpointer data) {
          *static_cast<std::optional<std::string>*>(data) = t ? t : "<none>";
        },
        &out);
    pump_until([&] { return out.has_value(); }, 35s);
    return out.value_or("<no answer>");
  }
  std::string clipboard_text() { return selection_text(); }

  DeliveryOutcome deliver(const std::string& text, std::optional<platform::FocusedProgram> meant_for = std::nullopt) {
    std::optional<DeliveryOutcome> out;
    engine->deliverText(
        text, false, [&](DeliveryOutcome o) { out = std::move(o); }, std::move(meant_for));
    EXPECT_TRUE(pump_until([&] { return out.has_value(); }, 30s)) << text;
    return out.value_or(DeliveryOutcome{Kind::failed, "no outcome"});
  }
  std::optional<std::string> read_selection(std::optional<platform::FocusedProgram> in = std::nullopt) {
    std::optional<std::optional<std::string>> out;
    engine->readSelectedText([&](std::optional<std::string> t) { out = std::move(t); }, std::move(in));
    EXPECT_TRUE(pump_until([&] { return out.has_value(); }, 30s));
    return out.value_or(std::nullopt);
  }
  // Waits until the engine has put the user's selections back.
  bool idle() {
    return pump_until([&] { return !engine->busy(); }, 30s);
  }

  std::unique_ptr<platform::Dispatch> dispatch;
  std::unique_ptr<platform::AccessibilityAccess> ax;
  std::unique_ptr<platform::Pasteboard> pasteboard;
  std::unique_ptr<DeliveryEngine> engine;
};

// A GTK entry takes the text through AT-SPI: the selection is replaced and read back.
TEST_F(LinuxDelivery, AccessibilityReplacesTheSelectionOfAGtkEntry) {
  EntryApp app({"--text", "hello world", "--select", "6", "11"});
  ASSERT_TRUE(app.wait_for("ready"));
  wait_until_accessible();
  ASSERT_TRUE(engine->isAccessibilityTrusted());
  EXPECT_EQ(read_selection(), "world");
  EXPECT_EQ(deliver(" 地球\n").kind, Kind::insertedViaAX);
  EXPECT_TRUE(pump_until([&] { return app.last("plain") == "hello 地球"; })) << app.last("plain");
}

TEST_F(LinuxDelivery, PasswordEntryIsRefusedAndUntouched) {
  EntryApp app({"--focus", "password"});
  ASSERT_TRUE(app.wait_for("ready"));
  wait_until_accessible();
  const auto before = pasteboard->change_count(platform::Selection::clipboard);
  EXPECT_EQ(deliver("secret").kind, Kind::refusedPasswordField);
  EXPECT_EQ(read_selection(), std::nullopt);
  pump_for(300ms);
  EXPECT_EQ(app.last("password"), "");
  EXPECT_EQ(pasteboard->change_count(platform::Selection::clipboard), before);
}

// An application without accessibility gets the paste; the owner's clipboard (text and an
// extra type) is back afterwards, served by this process.
TEST_F(LinuxDelivery, PasteFallbackDeliversAndRestoresTheClipboard) {
  EntryApp owner({"--clipboard", "previous"});
  ASSERT_TRUE(owner.wait_for("ready"));
  ASSERT_EQ(clipboard_text(), "previous");
  EntryApp app({"--text", ""}, /*accessible=*/false);
  ASSERT_TRUE(app.wait_for("ready"));
  const auto served = pasteboard->served_count();
  EXPECT_EQ(deliver("粘贴测试").kind, Kind::insertedViaPasteboard);
  EXPECT_TRUE(pump_until([&] { return app.last("plain") == "粘贴测试"; })) << app.last("plain");
  EXPECT_GT(pasteboard->served_count(), served);
  // Asked before the restore, every read would count as the target's and keep the text longer.
  ASSERT_TRUE(idle());
  EXPECT_EQ(clipboard_text(), "previous");
  GtkSelectionData* html =
      gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern("text/html", FALSE));
  ASSERT_NE(html, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(html)),
                        size_t(gtk_selection_data_get_length(html))),
            "<i>x</i>");
  gtk_selection_data_free(html);
}

// A copy made by someone else between the paste and the restore stays on the clipboard.
TEST_F(LinuxDelivery, LaterCopyByAnotherApplicationIsKept) {
  EntryApp app({"--text", ""}, /*accessible=*/false);
  ASSERT_TRUE(app.wait_for("ready"));
  EXPECT_EQ(deliver("mine").kind, Kind::insertedViaPasteboard);
  ASSERT_TRUE(pump_until([&] { return app.last("plain") == "mine"; }));
  EntryApp other({"--clipboard", "theirs"});
  ASSERT_TRUE(other.wait_for("ready"));
  pump_for(2500ms);
  EXPECT_EQ(clipboard_text(), "theirs");
}

// Ctrl+V in a terminal types a literal ^V; the xterm family pastes the primary selection
// with Shift+Insert, which the delivery offers there too and then gives back.
TEST_F(LinuxDelivery, XtermReceivesTheTextThroughItsOwnPasteKey) {
  if (corvane::testing::run_command("command -v xterm >/dev/null") != 0) GTEST_SKIP() << "xterm is not installed";
  corvane::testing::TempDir dir;
  const std::string typed = dir / "typed";
  EntryApp selection({"--primary", "the user's selection"});
  ASSERT_TRUE(selection.wait_for("ready"));
  EntryApp clipboard({"--clipboard", "previous"});
  ASSERT_TRUE(clipboard.wait_for("ready"));
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const testing_desktop::FocusedProgram xterm(
      dpy, dir / "xterm-home",
      "exec xterm -geometry 80x10+0+0 -e sh -c " +
          corvane::testing::shell_quote("cat > " + corvane::testing::shell_quote(typed)),
      dir / "xterm.log");
  XCloseDisplay(dpy);
  if (HasFatalFailure()) return;
  const auto served = pasteboard->served_count();
  const DeliveryOutcome outcome = deliver("终端 terminal");
  EXPECT_EQ(outcome.kind, Kind::insertedViaPasteboard) << outcome.error;
  // The terminal's fetch lets the restore go ahead.
  EXPECT_TRUE(pump_until([&] { return pasteboard->served_count() > served; }));
  ASSERT_EQ(corvane::testing::run_command("xdotool key Return"), 0);
  // What the terminal's own process writes, runnable but unrun for long on a busy machine.
  EXPECT_TRUE(testing_desktop::pump_while_on_its_way(
      xterm.pid(), [&] { return corvane::testing::read_file(typed) == "终端 terminal\n"; }, 30s))
      << corvane::testing::read_file(typed);
  // Both selections are the user's again.
  ASSERT_TRUE(idle());
  EXPECT_EQ(selection_text(GDK_SELECTION_PRIMARY), "the user's selection");
  EXPECT_EQ(clipboard_text(), "previous");
}

// Two deliveries asked for at once arrive whole and in order, and the clipboard that comes
// back is the user's, not the first delivery's text.
TEST_F(LinuxDelivery, BackToBackPastesArriveInOrderAndRestoreTheUsersClipboard) {
  EntryApp owner({"--clipboard", "previous"});
  ASSERT_TRUE(owner.wait_for("ready"));
  EntryApp app({"--text", ""}, /*accessible=*/false);
  ASSERT_TRUE(app.wait_for("ready"));
  std::vector<DeliveryOutcome> outcomes;
  for (const char* text : {"第一段", "第二段"})
    engine->deliverText(text, false, [&](DeliveryOutcome o) { outcomes.push_back(std::move(o)); });
  EXPECT_TRUE(pump_until([&] { return app.last("plain") == "第一段第二段"; })) << app.last("plain");
  ASSERT_TRUE(idle());
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) EXPECT_EQ(o.kind, Kind::insertedViaPasteboard);
  EXPECT_EQ(clipboard_text(), "previous");
}

// A bare X client (no toolkit, no window properties) owning a selection on a connection of
// its own, served from the test's main loop: it lists `answered` and `hung` among its targets,
// gives the data of `answered` and never answers a request for a `hung` type. With `serving`
// false it never reads its connection at all: no request is answered. Each answer comes `pace`
// after its request, as from an owner a busy machine runs late.
class BareSelectionOwner {
 public:
  BareSelectionOwner(const char* selection, std::map<std::string, std::string> answered,
                     std::vector<std::string> hung = {}, bool serving = true,
                     std::chrono::milliseconds pace = std::chrono::milliseconds(0))
      : answered_(std::move(answered)), hung_(std::move(hung)), pace_(pace) {
    if (!dpy) return;
    window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, XInternAtom(dpy, selection, False), window, CurrentTime);
    XSync(dpy, False);
    if (serving) source_ = g_timeout_add(10, &BareSelectionOwner::serve, this);
  }
  ~BareSelectionOwner() {
    if (source_) g_source_remove(source_);
    if (dpy) XCloseDisplay(dpy);
  }
  BareSelectionOwner(const BareSelectionOwner&) = delete;
  BareSelectionOwner& operator=(const BareSelectionOwner&) = delete;

  Display* dpy = XOpenDisplay(nullptr);
  Window window = 0;

 private:
  static gboolean serve(gpointer self_ptr) {
    auto* self = static_cast<BareSelectionOwner*>(self_ptr);
    const auto now = std::chrono::steady_clock::now();
    while (XPending(self->dpy) > 0) {
      XEvent event;
      XNextEvent(self->dpy, &event);
      if (event.type == SelectionRequest) self->requests_.emplace_back(now + self->pace_, event.xselectionrequest);
    }
    while (!self->requests_.empty() && self->requests_.front().first <= now) {
      self->answer(self->requests_.front().second);
      self->requests_.pop_front();
    }
    return G_SOURCE_CONTINUE;
  }

  void answer(const XSelectionRequestEvent& request) {
    char* name_c = XGetAtomName(dpy, request.target);
    const std::string target = name_c ? name_c : "";
    if (name_c) XFree(name_c);
    if (std::find(hung_.begin(), hung_.end(), target) != hung_.end()) return;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;  // refused unless answered below
    const Atom property = request.property != None ? request.property : request.target;
    if (target == "TARGETS") {
      std::vector<long> atoms = {long(XInternAtom(dpy, "TARGETS", False))};
      for (const auto& [type, data] : answered_) atoms.push_back(long(XInternAtom(dpy, type.c_str(), False)));
      for (const auto& type : hung_) atoms.push_back(long(XInternAtom(dpy, type.c_str(), False)));
      XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
      reply.property = property;
    } else if (auto it = answered_.find(target); it != answered_.end()) {
      XChangeProperty(dpy, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->second.data()), int(it->second.size()));
      reply.property = property;
    }
    XSendEvent(dpy, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  std::map<std::string, std::string> answered_;
  std::vector<std::string> hung_;
  std::chrono::milliseconds pace_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, XSelectionRequestEvent>> requests_;
  guint source_ = 0;
};

// A clipboard that cannot be saved whole is not pasted over: the delivery fails once the owner
// has answered nothing for the limit, the target gets nothing, the owner keeps its clipboard
// with every type it had, and the next delivery is not held up longer either.
TEST_F(LinuxDelivery, ClipboardThatCannotBeSavedWholeIsNotPastedOver) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answered;
    std::vector<std::string> hung;
    bool serving;
  };
  const Case cases[] = {
      {"an owner that never answers", {}, {}, false},
      {"an owner that gives its text but never its other type",
       {{"UTF8_STRING", "copied before"}},
       {"text/html"},
       true},
  };
  EntryApp app({"--text", ""}, /*accessible=*/false);
  ASSERT_TRUE(app.wait_for("ready"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareSelectionOwner owner("CLIPBOARD", c.answered, c.hung, c.serving);
    ASSERT_NE(owner.dpy, nullptr);
    const DeliveryOutcome busy{Kind::failed, kClipboardBusy};
    for (const char* text : {"无人应答", "之后"}) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(deliver(text), busy);
      const auto waited = std::chrono::steady_clock::now() - t0;
      EXPECT_GE(waited, 1900ms);  // ended by the 2 s limit, the owner still holding the rest
    }
    ASSERT_TRUE(idle());
    pump_for(300ms);
    EXPECT_EQ(app.last("plain"), "");
    EXPECT_EQ(XGetSelectionOwner(owner.dpy, XInternAtom(owner.dpy, "CLIPBOARD", False)), owner.window);
    if (c.serving) {
      EXPECT_EQ(clipboard_text(), "copied before");
    }
  }
}

// An owner that answers every type, each 0.6 s after it was asked, takes longer than the limit
// for the whole clipboard but never falls silent for it: the delivery waits, the text is pasted
// and the clipboard comes back with every type.
TEST_F(LinuxDelivery, ClipboardOwnerAnsweringSlowlyIsWaitedForAndGivenBackWhole) {
  EntryApp app({"--text", ""}, /*accessible=*/false);
  ASSERT_TRUE(app.wait_for("ready"));
  const std::map<std::string, std::string> types = {{"UTF8_STRING", "copied before"},
                                                    {"text/html", "<b>copied before</b>"},
                                                    {"text/x-first", "1"},
                                                    {"text/x-second", "2"}};
  BareSelectionOwner owner("CLIPBOARD", types, {}, true, 600ms);
  ASSERT_NE(owner.dpy, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const DeliveryOutcome outcome = deliver("慢慢来");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s) << "every type was read before the paste";
  EXPECT_EQ(outcome.kind, Kind::insertedViaPasteboard) << outcome.error;
  EXPECT_TRUE(pump_until([&] { return app.last("plain") == "慢慢来"; })) << app.last("plain");
  ASSERT_TRUE(idle());
  EXPECT_EQ(clipboard_text(), "copied before");
  for (const auto& [type, data] : types) {
    if (type == "UTF8_STRING") continue;
    GtkSelectionData* got = gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                                            gdk_atom_intern(type.c_str(), FALSE));
    ASSERT_NE(got, nullptr) << type;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(got)),
                          size_t(gtk_selection_data_get_length(got))),
              data)
        << type;
    gtk_selection_data_free(got);
  }
}

// A program whose selection window carries neither _NET_WM_PID nor WM_CLIENT_LEADER (as
// Chromium's hidden clipboard window does) is tied to its focused window by the X client that
// made both: its selection is read. With another program focused it is not.
TEST_F(LinuxDelivery, BareSelectionWindowIsTiedToTheFocusedProgramByItsClient) {
  BareSelectionOwner owner("PRIMARY", {{"UTF8_STRING", "Budget meeting at noon."}});
  ASSERT_NE(owner.dpy, nullptr);
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window focused = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0);
  XMapWindow(dpy, focused);
  XSync(dpy, False);
  ASSERT_TRUE(pump_until([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy, focused, &a) && a.map_state == IsViewable;
  }));
  XSetInputFocus(dpy, focused, RevertToParent, CurrentTime);
  XSync(dpy, False);
  EXPECT_EQ(read_selection(), "Budget meeting at noon.");

  EntryApp other({"--text", ""}, /*accessible=*/false);
  ASSERT_TRUE(other.wait_for("ready"));
  ASSERT_EQ(corvane::testing::run_command("timeout 10 sh -c 'w=$(xdotool search --sync --onlyvisible --pid " +
                                          std::to_string(other.pid()) + " | head -1); xdotool windowfocus --sync $w'"),
            0);
  EXPECT_EQ(read_selection(), std::nullopt);
  XCloseDisplay(dpy);
}

// Without a focused element the selection comes from PRIMARY, but only when the program
// that has the focus owns it: a stale selection of another window is not the user's.
TEST_F(LinuxDelivery, SelectionFallbackReadsOnlyTheFocusedProgramsSelection) {
  EntryApp selecting({"--text", "hello world", "--select", "6", "11"}, /*accessible=*/false);
  ASSERT_TRUE(selecting.wait_for("ready"));
  EntryApp other({"--text", ""}, /*accessible=*/false);
  ASSERT_TRUE(other.wait_for("ready"));
  ASSERT_EQ(selection_text(GDK_SELECTION_PRIMARY), "world");
  auto focus = [](const EntryApp& app) {
    return corvane::testing::run_command("timeout 10 sh -c 'w=$(xdotool search --sync --onlyvisible --pid " +
                                         std::to_string(app.pid()) + " | head -1); xdotool windowfocus --sync $w'") ==
           0;
  };
  ASSERT_TRUE(focus(other));
  EXPECT_EQ(read_selection(), std::nullopt);
  ASSERT_TRUE(focus(selecting));
  EXPECT_EQ(read_selection(), "world");
}

// The note of the focus as `ax` takes it, once it is back on the main loop.
std::optional<platform::FocusedProgram> note_of(platform::AccessibilityAccess& ax) {
  std::optional<platform::FocusedProgram> noted;
  ax.note_focused_program([&](platform::FocusedProgram p) { noted = std::move(p); });
  EXPECT_TRUE(pump_until([&] { return noted.has_value(); }, 30s));
  return noted;
}

// A focused GTK program that stops answering the accessibility bus (stopped by a signal): the
// note of its focus is asked off the main loop, which keeps turning while the question hangs
// (here the note's bound outlasts the test: only the program's answer ends it). With the
// application's bound the note says the program is silent, and a delivery meant for its field
// types nothing, there or anywhere. Once the program answers again the held note names the
// same field as before it stopped.
TEST_F(LinuxDelivery, AFocusedProgramThatDoesNotAnswerHoldsNoTurnOfTheMainLoop) {
  EntryApp app({"--text", ""});
  ASSERT_TRUE(app.wait_for("ready"));
  ASSERT_EQ(corvane::testing::run_command("timeout 10 sh -c 'w=$(xdotool search --sync --onlyvisible --pid " +
                                          std::to_string(app.pid()) + " | head -1); xdotool windowfocus --sync $w'"),
            0);
  std::optional<platform::FocusedProgram> spoken_into;
  ASSERT_TRUE(pump_until([&] { return (spoken_into = note_of(*ax)) && !spoken_into->focus.empty(); }, 30s));
  EXPECT_EQ(spoken_into->pid, app.pid());
  EXPECT_FALSE(spoken_into->silent);

  ASSERT_EQ(kill(app.pid(), SIGSTOP), 0);
  struct Resumed {  // a stopped program would not end at the fixture's SIGTERM
    pid_t pid;
    ~Resumed() { kill(pid, SIGCONT); }
  } resumed{app.pid()};
  std::optional<platform::FocusedProgram> late;
  auto held = linux_desktop::make_atspi_accessibility(*dispatch, std::chrono::hours(1));
  held->note_focused_program([&](platform::FocusedProgram p) { late = std::move(p); });
  EXPECT_FALSE(late.has_value());
  // Work queued behind the question runs, and a delivery is checked and refused meanwhile.
  bool turned = false;
  dispatch->post_main([&] { turned = true; });
  ASSERT_TRUE(pump_until([&] { return turned; }, 30s));
  EXPECT_EQ(deliver("不该出现的文字", spoken_into), (DeliveryOutcome{Kind::failed, kFocusChanged}));
  const std::optional<platform::FocusedProgram> silent = note_of(*ax);
  ASSERT_TRUE(silent.has_value());
  EXPECT_TRUE(silent->silent);
  EXPECT_EQ(silent->pid, app.pid());
  EXPECT_EQ(silent->focus, "");
  EXPECT_FALSE(late.has_value()) << "only the program's answer ends the held question";

  ASSERT_EQ(kill(app.pid(), SIGCONT), 0);
  ASSERT_TRUE(pump_until([&] { return late.has_value(); }, 30s));
  EXPECT_EQ(*late, *spoken_into);
  ASSERT_TRUE(idle());
  pump_for(500ms);
  EXPECT_EQ(app.last("plain"), "");
}

void focus_window_of(pid_t pid) {
  ASSERT_EQ(corvane::testing::run_command("timeout 10 sh -c 'w=$(xdotool search --sync --onlyvisible --pid " +
                                          std::to_string(pid) + " | head -1); xdotool windowfocus --sync $w'"),
            0);
}

// A stopped program would not end at the fixture's SIGTERM.
struct ResumedAtTheEnd {
  pid_t pid;
  ~ResumedAtTheEnd() { kill(pid, SIGCONT); }
};

// The real access, with the program `pid` stopped the moment a write is asked of it: after the
// note found the focus unmoved, before anything is asked of the element.
class StopsAtTheWrite : public platform::AccessibilityAccess {
 public:
  StopsAtTheWrite(platform::AccessibilityAccess& real, pid_t pid) : real_(real), pid_(pid) {}
  bool is_trusted() override { return real_.is_trusted(); }
  std::unique_ptr<platform::FocusedElement> focused_element() override { return real_.focused_element(); }
  void note_focused_program(std::function<void(platform::FocusedProgram)> done) override {
    real_.note_focused_program(std::move(done));
  }
  void write_focused(const std::string& text, const std::optional<platform::FocusedProgram>& in,
                     std::function<void(platform::AccessibleWrite)> done) override {
    stopped = kill(pid_, SIGSTOP) == 0;
    real_.write_focused(text, in, std::move(done));
  }
  bool stopped = false;

 private:
  platform::AccessibilityAccess& real_;
  pid_t pid_;
};

// A program stopped between the note that found its field unmoved and the insertion. With the
// application's bound the write gives up unanswered and nothing has been asked of the field, so
// the delivery goes on as for a field that takes no accessible text: the paste's own focus check
// finds the program silent and nothing is typed, there or anywhere. With a bound that outlasts
// the test, the main loop keeps turning while the question hangs, and the text lands in the
// field it was meant for once the program runs again.
TEST_F(LinuxDelivery, AProgramStoppedBetweenTheNoteAndTheWriteHoldsNoTurnOfTheMainLoop) {
  EntryApp app({"--text", ""});
  ASSERT_TRUE(app.wait_for("ready"));
  focus_window_of(app.pid());
  if (HasFatalFailure()) return;
  std::optional<platform::FocusedProgram> spoken_into;
  ASSERT_TRUE(pump_until([&] { return (spoken_into = note_of(*ax)) && !spoken_into->focus.empty(); }, 30s));
  ResumedAtTheEnd resumed{app.pid()};

  StopsAtTheWrite bounded(*ax, app.pid());
  engine = std::make_unique<DeliveryEngine>(*dispatch, bounded, *pasteboard);
  EXPECT_EQ(deliver("不该出现的文字", spoken_into), (DeliveryOutcome{Kind::failed, kFocusChanged}));
  EXPECT_TRUE(bounded.stopped);
  ASSERT_TRUE(idle());
  ASSERT_EQ(kill(app.pid(), SIGCONT), 0);
  // The program answers every question it was left with; none of them wrote anything.
  ASSERT_TRUE(pump_until([&] { return note_of(*ax) == spoken_into; }, 30s));
  EXPECT_EQ(app.last("plain"), "");

  auto held_ax = linux_desktop::make_atspi_accessibility(*dispatch, std::chrono::hours(1));
  StopsAtTheWrite held(*held_ax, app.pid());
  engine = std::make_unique<DeliveryEngine>(*dispatch, held, *pasteboard);
  std::optional<DeliveryOutcome> late;
  engine->deliverText(
      "停下后的文字", false, [&](DeliveryOutcome o) { late = std::move(o); }, spoken_into);
  ASSERT_TRUE(pump_until([&] { return held.stopped; }, 30s));
  bool turned = false;
  dispatch->post_main([&] { turned = true; });
  ASSERT_TRUE(pump_until([&] { return turned; }, 30s));
  EXPECT_FALSE(late.has_value()) << "only the program's answer ends the held write";
  ASSERT_EQ(kill(app.pid(), SIGCONT), 0);
  ASSERT_TRUE(pump_until([&] { return late.has_value(); }, 30s));
  EXPECT_EQ(late->kind, Kind::insertedViaAX);
  EXPECT_TRUE(pump_until([&] { return app.last("plain") == "停下后的文字"; })) << app.last("plain");
}

// A program stopped in the background is never asked while a delivery and a selection read go to
// the focused one: with a bound that outlasts the test, one question to it would hold them.
TEST_F(LinuxDelivery, AStoppedProgramInTheBackgroundHoldsNoDeliveryElsewhere) {
  EntryApp background({"--text", "背景"});
  ASSERT_TRUE(background.wait_for("ready"));
  focus_window_of(background.pid());
  if (HasFatalFailure()) return;
  // On the bus with a field of its own before it stops.
  ASSERT_TRUE(pump_until(
      [&] {
        const auto noted = note_of(*ax);
        return noted && noted->pid == background.pid() && !noted->focus.empty();
      },
      30s));
  EntryApp app({"--text", "hello world", "--select", "6", "11"});
  ASSERT_TRUE(app.wait_for("ready"));
  focus_window_of(app.pid());
  if (HasFatalFailure()) return;
  std::optional<platform::FocusedProgram> spoken_into;
  ASSERT_TRUE(pump_until(
      [&] {
        spoken_into = note_of(*ax);
        return spoken_into && spoken_into->pid == app.pid() && !spoken_into->focus.empty();
      },
      30s));
  ASSERT_EQ(kill(background.pid(), SIGSTOP), 0);
  ResumedAtTheEnd resumed{background.pid()};

  auto held_ax = linux_desktop::make_atspi_accessibility(*dispatch, std::chrono::hours(1));
  engine = std::make_unique<DeliveryEngine>(*dispatch, *held_ax, *pasteboard);
  EXPECT_EQ(read_selection(spoken_into), "world");
  EXPECT_EQ(deliver(" 地球", spoken_into).kind, Kind::insertedViaAX);
  EXPECT_TRUE(pump_until([&] { return app.last("plain") == "hello 地球"; })) << app.last("plain");
  // Without a note the program with the focus now is the one asked.
  EXPECT_EQ(deliver("！").kind, Kind::insertedViaAX);
  EXPECT_TRUE(pump_until([&] { return app.last("plain") == "hello 地球！"; })) << app.last("plain");
}

TEST(PasteKeystroke, TerminalsGetTheirOwnPasteKeys) {
  struct Case {
    const char* instance;
    const char* klass;
    PasteKeystroke want;
  };
  const Case cases[] = {
      {"gnome-terminal-server", "Gnome-terminal", PasteKeystroke::control_shift_v},
      {"konsole", "konsole", PasteKeystroke::control_shift_v},
      {"Alacritty", "Alacritty", PasteKeystroke::control_shift_v},
      {"xterm", "XTerm", PasteKeystroke::shift_insert},
      {"urxvt", "URxvt", PasteKeystroke::shift_insert},
      {"chromium", "Chromium", PasteKeystroke::control_v},
      {"gedit", "Gedit", PasteKeystroke::control_v},
      {"", "", PasteKeystroke::control_v},
  };
  for (const auto& c : cases) EXPECT_EQ(paste_keystroke_for_window_class(c.instance, c.klass), c.want) << c.klass;
}

}  // namespace
}  // namespace corvane::app
