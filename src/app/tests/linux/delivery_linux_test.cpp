#include <gtest/gtest.h>

#include "corvane/app/delivery.h"
#include "corvane/app/linux/desktop_text.h"
#include "corvane/app/linux/glib_dispatch.h"
#include "corvane/testing/support.h"
#include "desktop_fixture.h"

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
    ax = linux_desktop::make_atspi_accessibility();
    pasteboard = linux_desktop::make_gtk_pasteboard();
    engine = std::make_unique<DeliveryEngine>(*dispatch, *ax, *pasteboard);
  }

  // A fresh application registers on the accessibility bus a moment after its window shows.
  void wait_until_accessible() {
    ASSERT_TRUE(pump_until([&] { return ax->focused_element() != nullptr; }));
  }

  std::string clipboard_text() {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = t ? t : "<none>";
    g_free(t);
    return out;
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
  EXPECT_EQ(engine->readSelectedText(), "world");
  EXPECT_EQ(engine->deliverText(" 地球\n", false).kind, Kind::insertedViaAX);
  EXPECT_TRUE(pump_until([&] { return app.last("plain") == "hello 地球"; })) << app.last("plain");
}

TEST_F(LinuxDelivery, PasswordEntryIsRefusedAndUntouched) {
  EntryApp app({"--focus", "password"});
  ASSERT_TRUE(app.wait_for("ready"));
  wait_until_accessible();
  const auto before = pasteboard->change_count();
  EXPECT_EQ(engine->deliverText("secret", false).kind, Kind::refusedPasswordField);
  EXPECT_EQ(engine->readSelectedText(), std::nullopt);
  pump_for(300ms);
  EXPECT_EQ(app.last("password"), "");
  EXPECT_EQ(pasteboard->change_count(), before);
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
  EXPECT_EQ(engine->deliverText("粘贴测试", false).kind, Kind::insertedViaPasteboard);
  EXPECT_TRUE(pump_until([&] { return app.last("plain") == "粘贴测试"; })) << app.last("plain");
  EXPECT_GT(pasteboard->served_count(), served);
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "previous"; }, 3s));
  GtkSelectionData* html = gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                                           gdk_atom_intern("text/html", FALSE));
  ASSERT_NE(html, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(html)),
                        size_t(gtk_selection_data_get_length(html))), "<i>x</i>");
  gtk_selection_data_free(html);
}

// A copy made by someone else between the paste and the restore stays on the clipboard.
TEST_F(LinuxDelivery, LaterCopyByAnotherApplicationIsKept) {
  EntryApp app({"--text", ""}, /*accessible=*/false);
  ASSERT_TRUE(app.wait_for("ready"));
  EXPECT_EQ(engine->deliverText("mine", false).kind, Kind::insertedViaPasteboard);
  ASSERT_TRUE(pump_until([&] { return app.last("plain") == "mine"; }));
  EntryApp other({"--clipboard", "theirs"});
  ASSERT_TRUE(other.wait_for("ready"));
  pump_for(2500ms);
  EXPECT_EQ(clipboard_text(), "theirs");
}

// Ctrl+V in a terminal types a literal ^V; the xterm family pastes the primary selection
// with Shift+Insert, which the delivery offers there too.
TEST_F(LinuxDelivery, XtermReceivesTheTextThroughItsOwnPasteKey) {
  if (corvane::testing::run_command("command -v xterm >/dev/null") != 0) GTEST_SKIP() << "xterm is not installed";
  corvane::testing::TempDir dir;
  const std::string typed = dir / "typed";
  testing_desktop::Child xterm({"xterm", "-geometry", "80x10+0+0", "-e", "sh", "-c", "cat > " + corvane::testing::shell_quote(typed)});
  // Xvfb has no window manager: the test focuses the terminal as a click would.
  ASSERT_EQ(corvane::testing::run_command(
                "timeout 10 sh -c 'w=$(xdotool search --sync --onlyvisible --class xterm | head -1); "
                "xdotool windowfocus --sync $w'"), 0);
  pump_for(300ms);
  const auto served = pasteboard->served_count();
  EXPECT_EQ(engine->deliverText("终端 terminal", false).kind, Kind::insertedViaPasteboard);
  pump_for(300ms);
  EXPECT_GT(pasteboard->served_count(), served);  // the terminal's fetch lets the restore go ahead
  ASSERT_EQ(corvane::testing::run_command("xdotool key Return"), 0);
  EXPECT_TRUE(pump_until([&] { return corvane::testing::read_file(typed) == "终端 terminal\n"; }))
      << corvane::testing::read_file(typed);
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
