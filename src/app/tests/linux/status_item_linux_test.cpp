#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/app/linux/indicator_status_item.h"
#include "corvane/testing/support.h"
#include "desktop_fixture.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;
using platform::MenuEntry;

std::vector<GtkWidget*> children(GtkWidget* menu) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

std::string label_of(GtkWidget* item) {
  const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return text ? text : "";
}

class LinuxStatusItem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
    gtk_init(nullptr, nullptr);
  }
};

TEST_F(LinuxStatusItem, MenuIsBuiltFromTheEntriesAndClicksComeBackAsIds) {
  auto item = linux_desktop::make_indicator_status_item("corvane-status-test", "Corvane");
  std::vector<MenuEntry> sub = {{.id = 10, .title = "甲", .state = true, .represented = "a"},
                                {.id = 11, .title = "乙", .state = false, .represented = "b"}};
  std::vector<MenuEntry> menu = {{.id = 1, .title = "打开", .key_equivalent = ","},
                                 {.separator = true},
                                 {.id = 2, .title = "模式", .has_action = false, .submenu = sub},
                                 {.id = 3, .title = "私密", .state = false},
                                 {.id = 4, .title = "退出", .key_equivalent = "q"}};
  std::vector<int> clicked;
  item->set_menu(menu, [&](int id) { clicked.push_back(id); });

  auto* indicator = static_cast<AppIndicator*>(linux_desktop::indicator_of(*item));
  GtkWidget* root = static_cast<GtkWidget*>(linux_desktop::indicator_menu_of(*item));
  EXPECT_EQ(app_indicator_get_menu(indicator), GTK_MENU(root));
  EXPECT_EQ(app_indicator_get_status(indicator), APP_INDICATOR_STATUS_ACTIVE);
  auto top = children(root);
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(label_of(top[0]), "打开");
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(top[1]));
  EXPECT_EQ(label_of(top[2]), "模式");
  EXPECT_TRUE(GTK_IS_CHECK_MENU_ITEM(top[3]));
  EXPECT_FALSE(GTK_IS_CHECK_MENU_ITEM(top[0]));
  guint key = 0;
  GdkModifierType mods{};
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(top[4]))), &key, &mods);
  EXPECT_EQ(key, static_cast<guint>(GDK_KEY_q));
  EXPECT_EQ(mods, GDK_CONTROL_MASK);

  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[2]));
  ASSERT_NE(submenu, nullptr);
  auto modes = children(submenu);
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(modes[0])));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(modes[1])));
  EXPECT_TRUE(gtk_check_menu_item_get_draw_as_radio(GTK_CHECK_MENU_ITEM(modes[1])));

  // A click reaches the owner once; the holder of the submenu has no action. States set
  // by the owner do not count as clicks.
  gtk_menu_item_activate(GTK_MENU_ITEM(top[2]));
  gtk_menu_item_activate(GTK_MENU_ITEM(modes[1]));
  gtk_menu_item_activate(GTK_MENU_ITEM(top[0]));
  item->set_state(3, true);
  item->set_state(10, false);
  EXPECT_EQ(clicked, (std::vector<int>{11, 1}));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(top[3])));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(modes[0])));

  // GTK flips a clicked check item by itself; the owner's states win unless it changes them.
  gtk_menu_item_activate(GTK_MENU_ITEM(modes[0]));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(modes[0])));
  EXPECT_EQ(clicked.back(), 10);
}

TEST_F(LinuxStatusItem, ImagesComeFromOurFolderAndSymbolsFromTheTheme) {
  auto item = linux_desktop::make_indicator_status_item("corvane-icon-test", "Corvane");
  auto* indicator = static_cast<AppIndicator*>(linux_desktop::indicator_of(*item));
  const std::filesystem::path menubar = CORVANE_MENUBAR_DIR;

  ASSERT_TRUE(item->show_image(
      {.file = menubar / "dark/private_idle.png", .accessibility_description = "Corvane", .tint_red = true}));
  EXPECT_STREQ(app_indicator_get_icon(indicator), "private_idle");
  EXPECT_EQ(std::string(app_indicator_get_icon_theme_path(indicator)), (menubar / "dark").string());
  EXPECT_STREQ(app_indicator_get_icon_desc(indicator), "Corvane");

  // A file that does not load leaves the icon as it was.
  EXPECT_FALSE(item->show_image({.file = menubar / "missing.png"}));
  EXPECT_STREQ(app_indicator_get_icon(indicator), "private_idle");

  struct Case {
    platform::StatusSymbol symbol;
    const char* icon;
  } cases[] = {{platform::StatusSymbol::record, "media-record-symbolic"},
               {platform::StatusSymbol::lock, "changes-prevent-symbolic"},
               {platform::StatusSymbol::waveform, "audio-input-microphone-symbolic"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(item->show_image({.symbol = c.symbol, .accessibility_description = "Recording"}));
    EXPECT_STREQ(app_indicator_get_icon(indicator), c.icon);
    // Every symbol exists in the installed icon theme.
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), c.icon)) << c.icon;
  }
}

// The private desktop has no status-notifier host: the item says so once and keeps working.
TEST_F(LinuxStatusItem, WithoutAHostItSaysSoOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const int saved = dup(2);
  dup2(fds[1], 2);
  {
    auto item = linux_desktop::make_indicator_status_item("corvane-host-test", "Corvane");
    testing_desktop::pump_for(3500ms);
    EXPECT_TRUE(item->show_image({.symbol = platform::StatusSymbol::waveform}));
  }
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  close(fds[0]);
  const std::string line = "no status-notifier host";
  const auto first = said.find(line);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// The import chooser: one file, our extensions in any case, cancel gives nothing.
TEST_F(LinuxStatusItem, FileChooserOffersTheExtensionsAndAnswersTheChosenFile) {
  corvane::testing::TempDir dir;
  const auto wanted = dir.path() / "周会.M4A";
  corvane::testing::write_file(wanted, "x");
  auto shell = linux_desktop::make_gtk_shell();
  struct Answer {
    std::filesystem::path file;
    int response;
    std::vector<std::string> matched;  // which probe names the filter lets through
    GtkWidget* dialog = nullptr;
  };
  static Answer answer;  // a timer still queued after the test must find it alive
  for (int response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL}) {
    answer = {wanted, response, {}, nullptr};
    g_timeout_add(
        300,
        [](gpointer data) -> gboolean {
          auto* a = static_cast<Answer*>(data);
          for (GtkWindow* w : testing_desktop::toplevels()) {
            if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) continue;
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
            EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
            EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
            GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
            for (const char* name : {"a.wav", "b.M4A", "c.Flac", "d.aif", "e.txt", "f.wav.part"}) {
              GtkFileFilterInfo info{};
              info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
              info.display_name = name;
              if (filter && gtk_file_filter_filter(filter, &info)) a->matched.push_back(name);
            }
            gtk_file_chooser_set_filename(chooser, a->file.c_str());
            a->dialog = GTK_WIDGET(w);
            g_signal_connect(
                a->dialog, "destroy",
                G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Answer*>(data)->dialog = nullptr; }), a);
            // The chooser refuses an answer until it has loaded the folder and selected the file:
            // answer again until it takes it.
            g_timeout_add(
                200,
                [](gpointer data) -> gboolean {
                  auto* b = static_cast<Answer*>(data);
                  if (!b->dialog) return G_SOURCE_REMOVE;
                  gtk_dialog_response(GTK_DIALOG(b->dialog), b->response);
                  return G_SOURCE_CONTINUE;
                },
                a);
          }
          return G_SOURCE_REMOVE;
        },
        &answer);
    std::optional<std::optional<std::filesystem::path>> answered;
    shell->choose_file("导入并转写", {"wav", "m4a", "flac", "aif"},
                       [&](std::optional<std::filesystem::path> file) { answered = std::move(file); });
    ASSERT_TRUE(testing_desktop::pump_until([&] { return answered.has_value(); }, 15s));
    const std::optional<std::filesystem::path> chosen = *answered;
    if (response == GTK_RESPONSE_ACCEPT) {
      ASSERT_TRUE(chosen);
      EXPECT_EQ(*chosen, wanted);
      EXPECT_EQ(answer.matched, (std::vector<std::string>{"a.wav", "b.M4A", "c.Flac", "d.aif"}));
    } else {
      EXPECT_FALSE(chosen);
    }
  }
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// A path typed into the import chooser's location field, then Enter, chooses that file, and GTK
// reports nothing on the way: a chooser opened on its recent list rebuilt the field under the
// keys, a critical for each key that found it gone (in half the runs or more).
TEST_F(LinuxStatusItem, APathTypedIntoTheChooserIsChosenWithoutACritical) {
  corvane::testing::TempDir dir;
  const auto wanted = dir.path() / "interview.wav";
  corvane::testing::write_file(wanted, "x");
  static int criticals = 0;  // a GTK message after a failure must find it alive
  criticals = 0;
  const guint handler = g_log_set_handler(
      "Gtk", G_LOG_LEVEL_CRITICAL,
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
        ++criticals;
        std::fprintf(stderr, "GTK: %s\n", message);
      },
      nullptr);
  auto shell = linux_desktop::make_gtk_shell();
  std::optional<std::optional<std::filesystem::path>> answered;
  shell->choose_file("导入并转写", {"wav"},
                     [&](std::optional<std::filesystem::path> file) { answered = std::move(file); });
  // Typed as a user types, while this main loop runs.
  testing_desktop::Child typist(
      {"sh", "-c",
       "xdotool search --sync --onlyvisible --name '^导入并转写$' windowfocus --sync && sleep 0.5 && "
       "xdotool key ctrl+l && sleep 0.3 && xdotool type --delay 30 " +
           corvane::testing::shell_quote(wanted.string()) + " && sleep 0.3 && xdotool key Return"});
  EXPECT_TRUE(testing_desktop::pump_until([&] { return answered.has_value(); }, 30s));
  EXPECT_EQ(typist.wait_for_exit(10s), std::optional<int>(0));
  testing_desktop::pump_for(500ms);  // anything GTK still had to say about those keys
  g_log_remove_handler("Gtk", handler);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, std::optional<std::filesystem::path>(wanted));
  EXPECT_EQ(criticals, 0);
}

// Quitting (the menu's quit, SIGTERM) while the import chooser is open: the chooser answers
// nothing and the main loop ends, instead of the process waiting for someone to close it.
TEST_F(LinuxStatusItem, QuitWhileTheChooserIsOpenEndsTheMainLoop) {
  auto shell = linux_desktop::make_gtk_shell();
  struct Run {
    platform::AppShell* shell;
    bool returned = false;
    std::optional<std::filesystem::path> chosen = std::filesystem::path("unset");
  };
  static Run run;  // timers still queued after a failure must find it alive
  run = {shell.get()};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        r->shell->choose_file("导入并转写", {"wav"}, [r](std::optional<std::filesystem::path> file) {
          r->chosen = std::move(file);
          r->returned = true;
        });
        return G_SOURCE_REMOVE;
      },
      &run);
  g_timeout_add(
      400,
      [](gpointer data) -> gboolean {
        static_cast<Run*>(data)->shell->quit();
        return G_SOURCE_REMOVE;
      },
      &run);
  // Should quitting fail, this ends the test instead of hanging it.
  static bool guard_fired;
  guard_fired = false;
  const guint guard = g_timeout_add(
      10000,
      [](gpointer) -> gboolean {
        guard_fired = true;
        ADD_FAILURE() << "the chooser kept the process waiting";
        for (GtkWindow* w : testing_desktop::toplevels())
          if (GTK_IS_DIALOG(w)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  if (!guard_fired) g_source_remove(guard);
  EXPECT_TRUE(run.returned);
  EXPECT_FALSE(run.chosen);
}

}  // namespace
}  // namespace corvane::app
