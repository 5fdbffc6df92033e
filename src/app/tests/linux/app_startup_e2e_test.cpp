// The installed application on the private desktop, starting: a second start, one application
// for each display, X11 whatever the session asks, the tray host's item, and the waits of the
// tests that ride out a crash of the page process.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "installed_app.h"

namespace corvane::app::testing_desktop {
namespace {

// A wait for the page rides out the application's reload after its page process crashes, and
// finds the page again in the new process; a second crash in the same test fails the test and
// names the crashes. The page process is ended as a crash would end it.
TEST_F(InstalledApp, AWaitForThePageRidesOutOneCrashAndFailsOnASecond) {
  use_scripted_models();
  auto app = start_app();
  const int pid = app->pid();
  ASSERT_TRUE(open_from_the_menu(*app)) << corvane::testing::read_file(dir / "app.err");
  PageCrashes crashes(dir / "app.err");
  const auto navigation = [&] { return wait_for_page_object(pid, object_with_text("section", "会议"), crashes, 60s); };
  // Ends the page's process and answers once its name has left the bus.
  const auto crash = [](const BusObject& page) {
    const int page_pid = owner_pid(page.bus);
    return page_pid > 0 && kill(page_pid, SIGKILL) == 0 &&
           testing_desktop::pump_until([&] { return owner_pid(page.bus) < 0; }, 10s);
  };

  const BusObject first = navigation();
  ASSERT_TRUE(first) << corvane::testing::read_file(dir / "app.err");
  ASSERT_TRUE(crash(first));
  const BusObject second = navigation();
  ASSERT_TRUE(second) << corvane::testing::read_file(dir / "app.err");
  EXPECT_NE(second.bus, first.bus) << "found in the page loaded again";
  EXPECT_EQ(crashes.reports().size(), 1u);

  ASSERT_TRUE(crash(second));
  EXPECT_NONFATAL_FAILURE(
      {
        PageCrashes again(dir / "app.err");
        (void)wait_for_page_object(pid, object_button("不存在的按钮"), again, 60s);
      },
      "the workbench page crashed 2 times in this test:\n  CorvaneApp: the workbench page crashed; loading it again");
}

// With a tray host on the desktop the item registers with it and shows the installed idle
// image, the private image once private mode is switched on from its menu, the recording image
// while a dictation records, and the application says nothing about a missing host.
TEST_F(InstalledApp, ATrayHostShowsTheItemWithItsOwnImages) {
  use_scripted_models();
  StatusWatcher watcher;
  ASSERT_TRUE(testing_desktop::pump_until([&] { return watcher.owned(); }));
  auto app = start_app();
  ASSERT_TRUE(testing_desktop::pump_until([&] { return !watcher.items().empty(); }, 10s))
      << corvane::testing::read_file(dir / "app.err");
  const auto item = watcher.items().front();
  EXPECT_EQ(watcher.item_string(item, "Status"), "Active");
  EXPECT_EQ(watcher.item_string(item, "Menu"), "/org/ayatana/NotificationItem/corvane/Menu");
  EXPECT_TRUE(testing_desktop::pump_until([&] { return watcher.item_string(item, "IconName") == "idle_00"; }));
  EXPECT_EQ(fs::path(watcher.item_string(item, "IconThemePath")), prefix / "share/corvane/menubar/light");

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(click_menu_item(bus, item.first, layout(bus, item.first).children[3].id));
  g_object_unref(bus);
  EXPECT_TRUE(testing_desktop::pump_until([&] { return watcher.item_string(item, "IconName") == "private_idle"; }));
  EXPECT_EQ(fs::path(watcher.item_string(item, "IconThemePath")), prefix / "share/corvane/menubar/dark");

  // While right Alt records, the red recording image.
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  keys.key(kRightAlt, true);
  EXPECT_TRUE(testing_desktop::pump_until([&] { return watcher.item_string(item, "IconName") == "recording"; }));
  EXPECT_EQ(fs::path(watcher.item_string(item, "IconThemePath")), prefix / "share/corvane/menubar/dark");
  keys.key(kRightAlt, false);
  EXPECT_TRUE(testing_desktop::pump_until([&] { return watcher.item_string(item, "IconName") == "private_idle"; }));

  testing_desktop::pump_for(3s);  // past the time the application gives a host to appear
  EXPECT_EQ(corvane::testing::read_file(dir / "app.err").find("no status-notifier host"), std::string::npos);
}

// A second start while one runs hands over: the running application shows its workbench, the
// second says so and leaves with status 0, and one dictation types its text once and stores one
// record. The name it handed over through is the one --print-paths gives for the display, which
// scripts/run.sh asks the bus about before it starts anything.
TEST_F(InstalledApp, ASecondStartShowsTheRunningOnesWorkbenchAndLeaves) {
  use_scripted_models();
  testing_desktop::EntryApp entry({});
  ASSERT_TRUE(entry.wait_for("ready"));
  const auto instance_owned = [&] {
    const fs::path paths = dir / "paths.txt";
    EXPECT_EQ(corvane::testing::run_command(shell_quote((prefix / "bin/CorvaneApp").string()) + " --print-paths >" +
                                            shell_quote(paths.string())),
              0);
    const std::string text = corvane::testing::read_file(paths);
    const auto at = text.find("\ninstance: ");
    if (at == std::string::npos) return std::optional<bool>();
    const std::string name = text.substr(at + 11, text.find('\n', at + 1) - at - 11);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::optional<bool>();
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return std::optional<bool>();
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return std::optional<bool>(owned);
  };
  EXPECT_EQ(instance_owned(), std::optional<bool>(false)) << "nothing runs yet";
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  EXPECT_EQ(instance_owned(), std::optional<bool>(true));
  const auto workbench_shown = [&](std::chrono::milliseconds limit) {
    return static_cast<bool>(wait_for_object(
        app->pid(),
        [](const BusObject& a) {
          return role_of(a) == "frame" && name_of(a) == "工作台" && has_state(a, ATSPI_STATE_SHOWING);
        },
        limit));
  };
  ASSERT_FALSE(workbench_shown(0ms)) << "this data root has finished onboarding: no window at start";

  EXPECT_EQ(corvane::testing::run_command("timeout 30 " + app_command("", "second.err")), 0)
      << corvane::testing::read_file(dir / "second.err");
  EXPECT_NE(corvane::testing::read_file(dir / "second.err")
                .find("CorvaneApp: already running on this display (app.corvane.Corvane.x11_"),
            std::string::npos)
      << corvane::testing::read_file(dir / "second.err");
  EXPECT_NE(corvane::testing::read_file(dir / "second.err").find("it was asked to show its window"), std::string::npos);
  EXPECT_TRUE(workbench_shown(20s)) << corvane::testing::read_file(dir / "app.err");
  PageCrashes crashes(dir / "app.err");
  EXPECT_TRUE(wait_for_page_object(app->pid(), object_with_text("section", "会议"), crashes, 30s))
      << "the page rendered";
  testing_desktop::pump_for(500ms);
  GdkWindow* root = gdk_get_default_root_window();
  shoot(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), "app-second-start.png");
  EXPECT_EQ(processes_of("bin/CorvaneApp"), 1);

  // The user goes back to the program they were typing into.
  ASSERT_EQ(corvane::testing::run_command("timeout 10 xdotool search --sync --onlyvisible --name '^entry fixture$' "
                                          "windowfocus --sync"),
            0);
  ASSERT_GT(dictate_by_right_alt(""), 20);
  EXPECT_TRUE(entry.wait_for("plain=2024年开会。", 15s)) << corvane::testing::read_file(dir / "app.err");
  testing_desktop::pump_for(2s);
  EXPECT_EQ(entry.last("plain"), "2024年开会。") << "typed once";
  int records = 0;
  for (const auto& f : fs::directory_iterator(data / "output-archive")) records += f.is_regular_file();
  EXPECT_EQ(records, 1);
  EXPECT_EQ(processes_of("bin/CorvaneApp"), 1);
  EXPECT_EQ(processes_of("lib/corvane/llm/corvane-llm-worker"), 1);
}

// The workbench's X window destroyed by another client (`xdotool windowclose` destroys it with
// XDestroyWindow): the application lets the window and its page go and touches neither again;
// opened again from the tray, a new window comes up whole, on the section the page was on, and
// takes clicks. Nothing is logged: no assertion, and not even GDK's word that its window was
// destroyed unexpectedly (it had been the end of the process: an X error on the dead window).
TEST_F(InstalledApp, AWorkbenchWindowDestroyedFromOutsideIsLetGoAndOpensWholeAgain) {
  use_scripted_models();
  auto app = start_app();
  const int pid = app->pid();
  PageCrashes crashes(dir / "app.err");
  const auto meetings_shown = [&] {
    return wait_for_page_object(pid, object_with_text("section", "会议"), crashes, 60s);
  };
  ASSERT_TRUE(open_from_the_menu(*app)) << corvane::testing::read_file(dir / "app.err");
  ASSERT_TRUE(meetings_shown()) << corvane::testing::read_file(dir / "app.err");

  ASSERT_EQ(corvane::testing::run_command(
                "timeout 20 xdotool search --sync --onlyvisible --name '^工作台$' windowclose >/dev/null 2>&1"),
            0);
  testing_desktop::pump_for(2s);
  ASSERT_TRUE(open_from_the_menu(*app)) << corvane::testing::read_file(dir / "app.err");
  EXPECT_TRUE(meetings_shown()) << "the page of the new window: " << corvane::testing::read_file(dir / "app.err");
  // Clicks on the new window, over its section list.
  EXPECT_EQ(corvane::testing::run_command("timeout 20 xdotool search --sync --onlyvisible --name '^工作台$' "
                                          "mousemove --window %1 80 120 click 1 mousemove --window %1 80 160 click 1"),
            0);
  testing_desktop::pump_for(1s);
  GdkWindow* root = gdk_get_default_root_window();
  shoot(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), "workbench-after-outside-destroy.png");
  const std::string err = corvane::testing::read_file(dir / "app.err");
  for (const char* word : {"CRITICAL", "assertion", "WARNING", "X Window System error"})
    EXPECT_EQ(err.find(word), std::string::npos) << word << " in:\n" << err;
  EXPECT_EQ(processes_of("bin/CorvaneApp"), 1);
}

// Two graphical sessions of one user share a per-user session bus: each display runs its own
// application with its own hotkeys, and a start on a display hands over to the one running there.
TEST_F(InstalledApp, EachDisplayRunsItsOwnApplication) {
  use_scripted_models();
  const fs::path number = dir.path() / "second-display";
  testing_desktop::Child xvfb({"sh", "-c",
                               "exec Xvfb -displayfd 3 -screen 0 1024x600x24 -nolisten tcp 3>" +
                                   shell_quote(number.string()) + " 2>/dev/null"});
  ASSERT_TRUE(testing_desktop::pump_until([&] { return fs::exists(number) && fs::file_size(number) > 0; }, 10s));
  std::string second = ":" + corvane::testing::read_file(number);
  second.erase(second.find_last_not_of(" \n") + 1);
  const auto log = [&](const char* err) { return corvane::testing::read_file(dir / err); };

  auto first_app = start_app();
  auto second_app = start_app("DISPLAY=" + second, "second.err");
  ASSERT_TRUE(launched(*first_app)) << log("app.err");
  ASSERT_TRUE(launched(*second_app)) << log("second.err");
  EXPECT_EQ(processes_of("bin/CorvaneApp"), 2);
  atspi_init();

  // Right Alt on the second display records there, in the application of that display.
  Injector keys(second.c_str());
  ASSERT_NE(keys.dpy, nullptr);
  keys.key(kRightAlt, true);
  EXPECT_TRUE(wait_for_accessible(second_app->pid(), showing_label("正在聆听..."), 10s)) << log("second.err");
  EXPECT_FALSE(wait_for_accessible(first_app->pid(), showing_label("正在聆听..."), 0ms));
  const fs::path shots = fs::path(corvane::testing::build_dir()) / "test-artefacts";
  fs::create_directories(shots);
  EXPECT_EQ(corvane::testing::run_command("import -display " + second + " -window root " +
                                          shell_quote((shots / "app-second-display-hud.png").string())),
            0);
  keys.key(kRightAlt, false);

  // A start on the second display shows the workbench of the application there and leaves.
  EXPECT_EQ(corvane::testing::run_command("timeout 30 " + app_command("DISPLAY=" + second, "third.err")), 0)
      << log("third.err");
  // Looked up one object at a time: the window matches before its page would be walked.
  const auto workbench = [](const BusObject& o) {
    return role_of(o) == "frame" && name_of(o) == "工作台" && has_state(o, ATSPI_STATE_SHOWING);
  };
  EXPECT_TRUE(wait_for_object(second_app->pid(), workbench, 30s)) << log("second.err");
  EXPECT_FALSE(find_in_process(first_app->pid(), workbench));
  EXPECT_EQ(processes_of("bin/CorvaneApp"), 2);
}

// GTK is held to X11 even where the session asks for Wayland; without a session bus the
// application runs unchecked and says so once; without any X display it says why it cannot run.
TEST_F(InstalledApp, StartsOnX11AndSaysWhatItCannotHave) {
  use_scripted_models();
  const auto said_once = [&](const std::string& err, const std::string& words) {
    const std::string text = corvane::testing::read_file(dir / err);
    const auto first = text.find(words);
    return first != std::string::npos && text.find(words, first + 1) == std::string::npos;
  };
  {
    auto app = start_app("GDK_BACKEND=wayland WAYLAND_DISPLAY=corvane-no-such-compositor", "wayland.err");
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    EXPECT_FALSE(menu_bus_name(bus, *app).empty()) << corvane::testing::read_file(dir / "wayland.err");
    g_object_unref(bus);
  }
  {
    auto app = start_app("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-bus", "nobus.err");
    // Said as it starts; on a loaded machine that can take many seconds.
    EXPECT_TRUE(
        testing_desktop::pump_until([&] { return said_once("nobus.err", "cannot check for a running instance"); }, 30s))
        << corvane::testing::read_file(dir / "nobus.err");
    testing_desktop::pump_for(1s);
    EXPECT_EQ(waitpid(app->pid(), nullptr, WNOHANG), 0) << "still running";
  }
  EXPECT_EQ(corvane::testing::run_command("timeout 30 " + app_command("-u DISPLAY", "nodisplay.err")), 1);
  EXPECT_TRUE(said_once("nodisplay.err", "no X display")) << corvane::testing::read_file(dir / "nodisplay.err");
}

}  // namespace
}  // namespace corvane::app::testing_desktop
