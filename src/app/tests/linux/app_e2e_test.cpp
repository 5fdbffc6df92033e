// The installed application on the private desktop: right Alt held through XTest while speech
// plays into the microphone; the scripted recogniser's text, corrected by the scripted worker,
// arrives in the entry of another GTK program, and in third-party editors, a Chromium textarea and
// xterm. The status menu is read over D-Bus; the workbench page and the application's dialogs are
// driven over the accessibility bus.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/testing/models.h"
#include "corvane/testing/support.h"
#include "atspi_probe.h"
#include "dbus_menu_probe.h"
#include "status_watcher.h"
#include "desktop_fixture.h"
#include "garbled_media.h"
#include "screen_shot.h"
#include "third_party_desktop.h"
#include "xtest_input.h"

#include <X11/extensions/Xfixes.h>

namespace corvane::app {
namespace {
using namespace testing_desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::shell_quote;

constexpr unsigned kRightAlt = 108;  // the evdev key code of right Alt

class InstalledApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
    gtk_init(nullptr, nullptr);
    prefix = dir.path() / "prefix";
    ASSERT_EQ(corvane::testing::run_command("cmake --install " + shell_quote(corvane::testing::build_dir()) +
                                            " --prefix " + shell_quote(prefix.string()) + " >" +
                                            shell_quote(dir / "install.log") + " 2>&1"),
              0);
    data = dir.path() / "data";
    corvane::testing::write_models_folder(data / "models", "segment=二零二四年开会\n");
    corvane::testing::write_file(data / "config.json", R"({"onboarding_completed": true})");
  }

  // The scripted recogniser and worker: fixed candidates and the reply file's answer.
  void use_scripted_models() {
    fs::copy_file(SCRIPTED_CRISPASR, prefix / "lib/corvane/asr/libcrispasr.so", fs::copy_options::overwrite_existing);
    fs::create_directories(prefix / "lib/corvane/llm");
    fs::copy_file(SCRIPTED_WORKER, prefix / "lib/corvane/llm/corvane-llm-worker", fs::copy_options::overwrite_existing);
    corvane::testing::write_file(data / "models/llm_pro.bin", "weights");
    corvane::testing::write_file(dir.path() / "reply.json", R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
  }

  // The demonstration models: random-weight whisper models in the installed recogniser, the
  // real worker with the tiny language model. False when the worker is not built here.
  bool use_demo_models() {
    const char* worker = std::getenv("CORVANE_WORKER_BIN");
    const char* model = std::getenv("CORVANE_TINY_MODEL");
    const fs::path model_path = model && *model ? model : CORVANE_TINY_MODEL_PATH;
    const fs::path installed = prefix / "lib/corvane/llm/corvane-llm-worker";
    // The installed worker runs as installed, with its llama.cpp libraries beside it; a build
    // without the worker (the sanitizer builds) borrows the normal build's.
    if (worker && *worker && fs::exists(worker)) {
      fs::create_directories(installed.parent_path());
      fs::copy_file(worker, installed, fs::copy_options::overwrite_existing);
    }
    if (!fs::exists(installed) || !fs::exists(model_path)) return false;
    fs::copy_file(model_path, data / "models/llm_pro.bin");
    corvane::testing::write_file(data / "models/demonstration-models.txt", "random weights\n");
    for (uint32_t i = 1; i <= 3; ++i)
      corvane::testing::write_tiny_whisper_model((data / "models" / ("asr_" + std::to_string(i) + ".bin")).string(), i);
    return true;
  }

  // The command line that starts the installed application with `env` (further "NAME=value"
  // or "-u NAME" words) and its standard error into `err`.
  std::string app_command(const std::string& env, const std::string& err) const {
    return "env " + env + " KESTRUNE_DATA_DIR=" + shell_quote(data.string()) +
           " CORVANE_TEST_WORKER_SCRIPT=reply_file CORVANE_TEST_WORKER_REPLY_FILE=" + shell_quote(dir / "reply.json") +
           " " + shell_quote((prefix / "bin/CorvaneApp").string()) + " 2>" + shell_quote(dir / err);
  }

  // Starts the installed application; its standard error goes to app.err.
  std::unique_ptr<testing_desktop::Child> start_app(const std::string& env = "", const std::string& err = "app.err") {
    return std::make_unique<testing_desktop::Child>(std::vector<std::string>{"sh", "-c", "exec " + app_command(env, err)});
  }

  // Whether the application finished launching within 20 s.
  static bool launched(const testing_desktop::Child& app) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const bool served = !menu_bus_name(bus, app).empty();
    g_object_unref(bus);
    return served;
  }

  // The /proc folders of the running processes of the installed program at `relative`.
  std::vector<fs::path> processes_running(const std::string& relative) const {
    const fs::path program = fs::canonical(prefix / relative);
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code gone;
      if (fs::read_symlink(entry.path() / "exe", gone) == program) found.push_back(entry.path());
    }
    return found;
  }
  int processes_of(const std::string& relative) const {
    return static_cast<int>(processes_running(relative).size());
  }
  // The memory maps of all processes of the installed program at `relative`, one after another.
  std::string maps_of(const std::string& relative) const {
    std::string maps;
    for (const fs::path& proc : processes_running(relative)) maps += corvane::testing::read_file(proc / "maps");
    return maps;
  }

  // The application's bus connection that serves its status menu, once the menu holds its items
  // (launching has finished: the same step starts the hotkeys), or "" after 20 s.
  static std::string menu_bus_name(GDBusConnection* bus, const testing_desktop::Child& app) {
    std::string name;
    const bool served = testing_desktop::pump_until([&] {
      if (name.empty()) name = bus_name_of(bus, app.pid());
      return !name.empty() && !layout(bus, name).children.empty();
    }, 20s);
    return served ? name : "";
  }

  // Holds right Alt through XTest while espeak-ng speech plays into the microphone, photographs
  // the HUD's place as `shot` and releases; answers the HUD's red pixels.
  int dictate_by_right_alt(const std::string& shot) {
    Injector keys;
    if (!keys.dpy) return -1;
    keys.key(kRightAlt, true);
    testing_desktop::pump_for(400ms);
    const int spoken = speak_into_microphone("ni hao, jin tian kai hui");
    testing_desktop::pump_for(600ms);
    const int red = hud_red_pixels(shot);
    keys.key(kRightAlt, false);
    return spoken == 0 ? red : -1;
  }

  // espeak-ng speech written into the private sound server's microphone pipe; answers the
  // commands' status.
  // PulseAudio's pipe source hands on what was written at once; PipeWire's plays it in real time,
  // so the last of it is still in the pipe when the write returns and is waited for.
  int speak_into_microphone(const std::string& words) {
    const std::string speech = dir / "speech.wav";
    const std::string raw = dir / "speech.raw";
    const int status =
        corvane::testing::run_command("espeak-ng -v zh -w " + shell_quote(speech) + " " + shell_quote(words) + " && sox " +
                                      shell_quote(speech) + " -t raw -r 16000 -e signed -b 16 -c 1 " + shell_quote(raw) +
                                      " && cat " + shell_quote(raw) + " > " + shell_quote(std::getenv("CORVANE_MIC_FIFO")));
    if (status == 0 && corvane::testing::env_or("CORVANE_SOUND_SERVER", "pulseaudio") == "pipewire") {
      // The pipe holds up to 64 KiB, two seconds of speech; a little more for the server's own buffers.
      const auto held = std::min<std::uintmax_t>(fs::file_size(raw), 65536);
      testing_desktop::pump_for(std::chrono::milliseconds(held * 1000 / 32000 + 300));
    }
    return status;
  }

  // The red pixels where the HUD stands (bottom centre), kept as a PNG when `shot` is named.
  static int hud_red_pixels(const std::string& shot = "") {
    GdkWindow* root = gdk_get_default_root_window();
    const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    const Shot hud = shoot(w / 2 - 126, h - 64 - 48, 252, 48, shot);
    if (!hud.pixbuf) return -1;
    int red = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 252; ++x) {
        const auto p = hud.at(x, y);
        red += p[0] > 180 && p[1] < 110 && p[2] < 110;
      }
    return red;
  }

  // Presses the page's import button and picks `file` in the real file chooser, as a person
  // types a path into it; answers whether the chooser took the file and went.
  static bool import_through_chooser(int pid, const fs::path& file, PageCrashes& crashes) {
    if (!press(wait_for_page_object(pid, object_button("导入音频文件"), crashes))) return false;
    BusObject chooser = wait_for_object(pid, [](const BusObject& a) {
      return role_of(a) == "file chooser" && name_of(a) == "导入并转写";
    });
    if (!chooser) return false;
    // Control+L opens the chooser's location field; sent again should the dialog not have the
    // keyboard yet.
    BusObject location;
    Injector keys;
    if (!keys.dpy) return false;
    for (int attempt = 0; attempt < 5 && !location; ++attempt) {
      keys.chord({keys.code("Control_L"), keys.code("l")});
      location = wait_for_object(pid, [](const BusObject& a) {
        return role_of(a) == "text" && has_state(a, ATSPI_STATE_EDITABLE) && has_state(a, ATSPI_STATE_SHOWING);
      }, 2s);
    }
    if (!location || !set_text(location, file.string())) return false;
    // The chooser ignores its button until it has taken in the typed location: pressed again
    // until the chooser goes.
    const auto chooser_open = [&] {
      return static_cast<bool>(find_in_process(pid, [](const BusObject& a) { return role_of(a) == "file chooser"; }));
    };
    for (int attempt = 0; attempt < 20 && chooser_open(); ++attempt) {
      if (!press(find_object(chooser, object_button("导入并转写")))) return false;
      testing_desktop::pump_for(500ms);
    }
    return !chooser_open();
  }

  // Chooses the online one-to-one mode, the option after the default, in the meetings section:
  // it records the system's sound too.
  static bool choose_online_one_to_one(int pid, PageCrashes& crashes) {
    const BusObject mode =
        wait_for_page_object(pid, [](const BusObject& o) { return role_of(o) == "combo box"; }, crashes);
    if (!mode || !grab_focus(mode)) return false;
    {
      Injector keys;
      if (!keys.dpy) return false;
      testing_desktop::pump_for(300ms);
      keys.tap(keys.code("Down"));
    }
    testing_desktop::pump_for(500ms);
    return true;
  }

  // Opens the workbench from the status menu and shows its meetings section; answers the
  // section's "开始录制" button, or nothing (the screen is then kept as a picture). The page is
  // looked up one object at a time and a crash of its process is ridden out once.
  BusObject open_meetings_section(const testing_desktop::Child& app, PageCrashes& crashes) {
    const int pid = app.pid();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
      ADD_FAILURE() << "no session bus";
      return {};
    }
    const std::string name = menu_bus_name(bus, app);
    if (name.empty()) {
      g_object_unref(bus);
      ADD_FAILURE() << "the application never served its menu";
      return {};
    }
    // A web view's first page can take long on a loaded machine: the menu item is clicked again
    // (opening an open workbench only shows it) until the page's navigation is on the bus.
    const auto navigation = [&] { return wait_for_page_object(pid, object_with_text("section", "会议"), crashes, 30s); };
    BusObject nav;
    for (int attempt = 0; attempt < 3 && !nav; ++attempt) {
      if (!click_menu_item(bus, name, layout(bus, name).children[0].id)) break;
      nav = navigation();
    }
    g_object_unref(bus);
    if (!nav) {
      ADD_FAILURE() << "the workbench's navigation never showed";
      return {};
    }

    // The navigation may be on the accessibility bus before the page's script takes its presses,
    // and the page may draw it anew meanwhile: found and pressed again until the section shows. A
    // press that took may show the section before its button reaches the bus, while the page's
    // tree is being redrawn and the navigation cannot be found either: then the wait goes on.
    BusObject start;
    for (int attempt = 0; attempt < 10 && !start; ++attempt) {
      if (attempt > 0) {
        nav = wait_for_page_object(pid, object_with_text("section", "会议"), crashes, 5s);
        if (!nav) {
          start = wait_for_page_object(pid, object_button("开始录制"), crashes, 5s);
          continue;
        }
      }
      (void)press(nav);
      start = wait_for_page_object(pid, object_button("开始录制"), crashes, 3s);
    }
    if (!start) {
      GdkWindow* root = gdk_get_default_root_window();
      shoot(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), "app-e2e-meeting-no-section.png");
    }
    return start;
  }

  // The dialogue archives the core saved.
  std::vector<nlohmann::json> archives() const {
    std::vector<nlohmann::json> found;
    if (fs::exists(data / "dialogue-archives"))
      for (const auto& d : fs::directory_iterator(data / "dialogue-archives"))
        found.push_back(nlohmann::json::parse(corvane::testing::read_file(d.path() / "archive.json")));
    return found;
  }

  corvane::testing::TempDir dir{"corvane-e2e"};
  fs::path prefix, data;
};

TEST_F(InstalledApp, RightAltDictatesIntoAnotherApplicationAndTheMenuHoldsItsItems) {
  use_scripted_models();
  testing_desktop::EntryApp entry({});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const std::string name = menu_bus_name(bus, *app);
  ASSERT_FALSE(name.empty()) << corvane::testing::read_file(dir / "app.err");

  MenuItem menu = layout(bus, name);
  ASSERT_EQ(menu.children.size(), 6u);
  const std::string open = menu.children[0].label;
  EXPECT_TRUE(open.starts_with("打开 ") && open.ends_with(" 工作台")) << open;
  EXPECT_EQ(menu.children[1].label, "---");
  EXPECT_EQ(menu.children[2].label, "语音输出模式");
  ASSERT_EQ(menu.children[2].children.size(), 8u);
  EXPECT_EQ(menu.children[2].children[0].label, "中文智能润色");
  EXPECT_EQ(menu.children[2].children[0].toggle, 1);
  EXPECT_EQ(menu.children[2].children[7].label, "中译法实时输入");
  EXPECT_EQ(menu.children[2].children[7].toggle, 0);
  EXPECT_EQ(menu.children[3].label, "私密模式（左 Alt 轻点切换）");
  EXPECT_EQ(menu.children[3].toggle, 0);
  EXPECT_TRUE(menu.children[5].label.starts_with("退出 "));

  // Right Alt held while the microphone hears speech; the HUD shows meanwhile.
  EXPECT_GT(dictate_by_right_alt("app-e2e-hud.png"), 20) << "the HUD's recording dot";

  EXPECT_TRUE(entry.wait_for("plain=2024年开会。", 15s)) << corvane::testing::read_file(dir / "app.err");
  EXPECT_FALSE(fs::is_empty(data / "output-archive"));

  // Private mode from the menu, clicked over D-Bus as a tray host would.
  ASSERT_TRUE(click_menu_item(bus, name, menu.children[3].id));
  EXPECT_TRUE(testing_desktop::pump_until([&] { return layout(bus, name).children[3].toggle == 1; }, 5s));

  // No tray host on this desktop: the application said so once and keeps running.
  EXPECT_TRUE(testing_desktop::pump_until(
      [&] { return corvane::testing::read_file(dir / "app.err").find("no status-notifier host") != std::string::npos; },
      30s));
  testing_desktop::pump_for(3s);
  const std::string said = corvane::testing::read_file(dir / "app.err");
  const auto first = said.find("no status-notifier host");
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find("no status-notifier host", first + 1), std::string::npos) << said;
  EXPECT_FALSE(layout(bus, name).children.empty());
  g_object_unref(bus);
}

// The same road with the demonstration models: whatever the guards make of the gibberish of
// random weights, the entry shows exactly what the core stored, and nothing when it stored nothing,
// in which case the HUD says the demonstration models recognise nothing.
TEST_F(InstalledApp, DemonstrationModelsShowTheGuardsHonestVerdict) {
  if (!use_demo_models()) GTEST_SKIP() << "the worker is not built in this configuration";
  testing_desktop::EntryApp entry({});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  atspi_init();
  ASSERT_GT(dictate_by_right_alt("app-e2e-demo-hud.png"), 20);
  const auto stored_text = [&] {
    std::string stored;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(data / "output-archive", ec))
      stored = nlohmann::json::parse(corvane::testing::read_file(f.path()))["text"].get<std::string>();
    return stored;
  };
  // The models load on this first dictation. Text that passes the guards is typed; none makes the
  // HUD say why, as the demonstration models' folder is marked.
  bool said = false;
  EXPECT_TRUE(testing_desktop::pump_until([&] {
    said = static_cast<bool>(wait_for_accessible(app->pid(), showing_label("演示模型无法识别语音：请安装模型"), 0ms));
    return said || !stored_text().empty();
  }, 90s)) << corvane::testing::read_file(dir / "app.err");
  EXPECT_TRUE(testing_desktop::pump_until([] { return hud_red_pixels() == 0; }, 30s));
  testing_desktop::pump_for(1s);
  const std::string stored = stored_text();
  EXPECT_EQ(entry.last("plain"), stored) << corvane::testing::read_file(dir / "app.err");
  EXPECT_EQ(said, stored.empty()) << stored;

  // llama.cpp's ggml (shared libraries in the worker) and whisper.cpp's (linked into the
  // recogniser library) share names: each stays in its own process.
  const std::string worker_maps = maps_of("lib/corvane/llm/corvane-llm-worker");
  EXPECT_NE(worker_maps.find("/libggml-base.so"), std::string::npos) << "the worker is running";
  EXPECT_NE(worker_maps.find("/libggml-cpu-"), std::string::npos);
  EXPECT_EQ(worker_maps.find("crispasr"), std::string::npos);
  if (!std::getenv("CORVANE_WORKER_BIN")) {
    EXPECT_NE(worker_maps.find((prefix / "lib/corvane/llm/libllama.v0.4.0.so").string()), std::string::npos)
        << "the installed worker runs with the libraries beside it";
  }
  const std::string app_maps = maps_of("bin/CorvaneApp");
  EXPECT_NE(app_maps.find("/libcrispasr.so"), std::string::npos);
  EXPECT_EQ(app_maps.find("libggml"), std::string::npos);
}

// Control+T over a selection in another program: the popover beside the pointer shows the
// worker's translation, and its replace button types it over the selection.
TEST_F(InstalledApp, ControlTTranslatesTheSelectionAndReplaceTypesIt) {
  use_scripted_models();
  corvane::testing::write_file(dir.path() / "reply.json", R"({"ok":true,"ready":true,"text":" Good morning. "})");
  testing_desktop::EntryApp entry({"--text", "早上好", "--select", "0", "3"});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  Injector input;
  ASSERT_NE(input.dpy, nullptr);
  const int px = 400, py = 300;  // the pointer, X coordinates
  input.move(px, py);
  input.chord({input.code("Control_L"), input.code("t")});
  // The panel's top left sits 12 points right of and 16 points below the pointer.
  const int left = px + 12, top = py + 16;
  testing_desktop::pump_for(2s);
  ASSERT_NE(shoot(left, top, 340, 130, "app-e2e-popover.png").pixbuf, nullptr);

  input.click(left + 108 + 44, top + 130 - 10 - 12);
  EXPECT_TRUE(entry.wait_for("plain=Good morning.", 10s)) << corvane::testing::read_file(dir / "app.err");
}

// A popover closed while its translation is still being made never shows that translation.
TEST_F(InstalledApp, AClosedPopoversTranslationNeverAppears) {
  use_scripted_models();
  corvane::testing::write_file(dir.path() / "reply.json", R"({"ok":true,"ready":true,"text":"Good morning."})");
  testing_desktop::EntryApp entry({"--text", "早上好", "--select", "0", "3"});
  ASSERT_TRUE(entry.wait_for("ready"));
  // The language model answers three seconds after it is asked.
  auto app = start_app("CORVANE_TEST_WORKER_DELAY_MS=3000");
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  ASSERT_TRUE(launched(*app)) << log();
  atspi_init();
  Injector input;
  ASSERT_NE(input.dpy, nullptr);
  input.move(400, 300);
  input.chord({input.code("Control_L"), input.code("t")});
  ASSERT_TRUE(wait_for_accessible(app->pid(), showing_label("正在本机离线翻译..."), 20s)) << log();
  Accessible close = wait_for_accessible(app->pid(), button_named("✕"), 5s);
  ASSERT_TRUE(close);
  const ScreenBox b = box_of(close.get());
  input.click(b.x + b.width / 2, b.y + b.height / 2);
  EXPECT_TRUE(testing_desktop::pump_until(
      [&] { return !wait_for_accessible(app->pid(), showing_label("正在本机离线翻译..."), 0ms); }, 5s));
  // Well past the answer.
  testing_desktop::pump_for(6s);
  EXPECT_FALSE(wait_for_accessible(app->pid(), showing_label("Good morning."), 0ms)) << log();
}

// A 2,000-character translation near the screen's bottom right corner: the popover keeps its
// 340 x 130, placed by that size left of and above the pointer; its text and buttons are on the
// accessibility bus, and "复制译文" still copies the whole text.
TEST_F(InstalledApp, ALongTranslationStaysInsideThePopover) {
  use_scripted_models();
  std::string translation;
  for (int i = 0; i < 200; ++i) translation += "长译文第" + std::to_string(i % 10) + "句的内容。";
  corvane::testing::write_file(dir.path() / "reply.json",
                               nlohmann::json{{"ok", true}, {"ready", true}, {"text", translation}}.dump());
  testing_desktop::EntryApp entry({"--text", "早上好", "--select", "0", "3"});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  ASSERT_TRUE(launched(*app)) << log();
  atspi_init();
  Injector input;
  ASSERT_NE(input.dpy, nullptr);
  const int w = DisplayWidth(input.dpy, DefaultScreen(input.dpy)), h = input.root_height();
  const int px = w - 10, py = h - 10;
  input.move(px, py);
  input.chord({input.code("Control_L"), input.code("t")});
  Accessible label = wait_for_accessible(app->pid(), showing_label(translation), 30s);
  ASSERT_TRUE(label) << log();
  const ScreenBox panel = box_of(window_holding(label.get()).get());
  EXPECT_EQ(panel.width, 340);
  EXPECT_EQ(panel.height, 130);
  EXPECT_EQ(panel.x, w - 340 - 12);
  EXPECT_EQ(panel.y, py - 18 - 130);
  testing_desktop::pump_for(300ms);
  ASSERT_NE(shoot(panel.x, panel.y, 340, 130, "app-e2e-popover-long.png").pixbuf, nullptr);
  ScreenBox copy_box;
  for (const char* name : {"复制译文", "原位替换"}) {
    Accessible button = wait_for_accessible(app->pid(), button_named(name), 5s);
    ASSERT_TRUE(button) << name;
    EXPECT_TRUE(has_state(button.get(), ATSPI_STATE_SHOWING)) << name;
    const ScreenBox b = box_of(button.get());
    EXPECT_TRUE(panel.holds(b)) << name << " at " << b.x << "," << b.y;
    if (name == std::string("复制译文")) copy_box = b;
  }
  input.click(copy_box.x + copy_box.width / 2, copy_box.y + copy_box.height / 2);
  EXPECT_TRUE(testing_desktop::pump_until(
      [&] { return !wait_for_accessible(app->pid(), showing_label(translation), 0ms); }, 10s));
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_EQ(std::string(copied ? copied : ""), translation);
  g_free(copied);
}

// The light recogniser chosen while its models are not installed: the HUD says so as the key
// goes down, whole and on the accessibility bus, then goes; nothing is typed.
TEST_F(InstalledApp, AFailedDictationSaysWhyOnTheHud) {
  use_scripted_models();
  corvane::testing::write_file(data / "config.json", R"({"onboarding_completed": true, "offline_tier": "lite"})");
  testing_desktop::EntryApp entry({});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  ASSERT_TRUE(launched(*app)) << log();
  atspi_init();
  // Said as the key goes down, before anything is spoken; nothing records.
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  keys.key(kRightAlt, true);
  const std::string notice = "识别模型未安装：轻量";
  Accessible label = wait_for_accessible(app->pid(), showing_label(notice), 10s);
  keys.key(kRightAlt, false);
  ASSERT_TRUE(label) << log();
  const ScreenBox capsule = box_of(window_holding(label.get()).get());
  ASSERT_NE(shoot(capsule.x, capsule.y, capsule.width, capsule.height, "app-e2e-hud-failure.png").pixbuf, nullptr);
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  EXPECT_EQ(capsule.height, 48);
  EXPECT_EQ(capsule.y, h - 64 - 48);
  EXPECT_NEAR(capsule.x + capsule.width / 2.0, w / 2.0, 1);
  const ScreenBox text = box_of(label.get());
  EXPECT_TRUE(capsule.holds(text));
  // The last character stands inside the label: nothing was cut off.
  GObjectRef<AtspiText> text_iface(atspi_accessible_get_text_iface(label.get()));
  ASSERT_TRUE(text_iface);
  AtspiRect* last = atspi_text_get_character_extents(text_iface.get(), 9, ATSPI_COORD_TYPE_SCREEN, nullptr);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(text.holds({last->x, last->y, last->width, last->height}))
      << last->x << "+" << last->width << " in " << text.x << "+" << text.width;
  EXPECT_GT(last->width, 0);
  g_free(last);
  EXPECT_TRUE(testing_desktop::pump_until(
      [&] { return !wait_for_accessible(app->pid(), showing_label(notice), 0ms); }, 10s));
  EXPECT_EQ(hud_red_pixels(), 0);
  EXPECT_EQ(entry.last("plain"), "");
}

// The workbench opened from the status menu: a meeting recorded from the microphone and a file
// imported through the file chooser both land in the archive and open on the page, each pressed
// over the accessibility bus as a screen reader would.
TEST_F(InstalledApp, MeetingAndImportFromTheWorkbenchReachTheArchiveAndThePage) {
  use_scripted_models();
  corvane::testing::write_file(dir.path() / "reply.json",
                               R"({"ok":true,"ready":true,"text":"{\"title\":\"周会纪要\",\"category\":\"工作会议\"}"})");
  TreeRequestWatch tree_requests;
  ASSERT_TRUE(tree_requests.ok());
  auto app = start_app();
  const int pid = app->pid();
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  PageCrashes crashes(dir / "app.err");
  BusObject start = open_meetings_section(*app, crashes);
  ASSERT_TRUE(start) << log();
  // The page asks nothing itself: the first recording brings up the native consent alert. A
  // modal alert may hold back the press's answer until it closes, so that answer is not read.
  (void)press(start);
  ASSERT_TRUE(press(wait_for_object(pid, object_button("我已了解并同意"), 30s))) << log();
  ASSERT_TRUE(wait_for_page_object(pid, [](const BusObject& a) { return text_of(a) == "● 正在录制…"; }, crashes))
      << log();
  // The dictation key meanwhile: the HUD says, whole, why nothing records.
  {
    Injector keys;
    ASSERT_NE(keys.dpy, nullptr);
    keys.key(kRightAlt, true);
    const ObjectInWindow notice = wait_for_object_in_window(pid, object_showing_label("会议录制中，暂不能语音输入"), 10s);
    if (notice.object) {
      const ScreenBox capsule = box_of(notice.window);
      EXPECT_TRUE(capsule.holds(box_of(notice.object)));
      shoot(capsule.x, capsule.y, capsule.width, capsule.height, "app-e2e-hud-meeting-notice.png");
    }
    keys.key(kRightAlt, false);
    EXPECT_TRUE(notice.object) << log();
  }
  ASSERT_EQ(speak_into_microphone("da jia hao, jin tian kai hui"), 0);
  ASSERT_TRUE(press(wait_for_page_object(pid, object_button("停止并转写"), crashes)));
  // The page opens the new meeting under the title the summary gave it.
  EXPECT_TRUE(wait_for_page_object(pid, object_with_text("heading", "周会纪要"), crashes, 30s)) << log();
  const auto stored = nlohmann::json::parse(corvane::testing::read_file(data / "config.json"));
  EXPECT_EQ(stored["dialogue_recording_consent_accepted"], true) << "the alert's answer is stored";

  auto saved = archives();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["title"], "周会纪要");
  EXPECT_EQ(saved[0]["source_kind"], "offline_single");
  ASSERT_FALSE(saved[0]["turns"].empty());
  const std::string turn = saved[0]["turns"][0]["text"].get<std::string>();
  EXPECT_FALSE(turn.empty());
  EXPECT_TRUE(wait_for_page_object(pid, [&](const BusObject& a) { return text_of(a).find(turn) != std::string::npos; },
                                   crashes))
      << "the turn's text on the page: " << turn;

  // A reply without a summary keeps the imported file's own name as the title.
  corvane::testing::write_file(dir.path() / "reply.json", R"({"ok":true,"ready":true,"text":"无"})");
  const fs::path recording = dir.path() / "周会录音.wav";
  ASSERT_EQ(corvane::testing::run_command("espeak-ng -v zh -w " + shell_quote(recording.string()) +
                                          " 'wo men kai shi kai hui ba'"),
            0);
  ASSERT_TRUE(import_through_chooser(pid, recording, crashes)) << log();

  EXPECT_TRUE(wait_for_page_object(pid, object_with_text("heading", "周会录音"), crashes, 30s)) << log();
  saved = archives();
  ASSERT_EQ(saved.size(), 2u);
  const auto imported = std::find_if(saved.begin(), saved.end(), [](const auto& a) { return a["title"] == "周会录音"; });
  ASSERT_NE(imported, saved.end());
  EXPECT_EQ((*imported)["source_kind"], "imported_file");
  EXPECT_FALSE((*imported)["turns"].empty());
  EXPECT_GT((*imported)["duration_s"].get<double>(), 1.0);

  // A file whose audio never decodes: the page shows the reader's failure and nothing is saved.
  const fs::path coded = dir.path() / "coded.m4a", broken = dir.path() / "损坏的录音.m4a";
  ASSERT_EQ(corvane::testing::run_command("ffmpeg -nostdin -loglevel error -y -i " + shell_quote(recording.string()) +
                                          " -c:a aac " + shell_quote(coded.string())),
            0);
  ASSERT_TRUE(testing_desktop::remux_garbled(coded.string(), broken.string(), [](int) { return true; }));
  ASSERT_TRUE(import_through_chooser(pid, broken, crashes)) << log();
  EXPECT_TRUE(wait_for_page_object(pid, [](const BusObject& a) {
    return text_of(a).find("原生音频解码失败：") != std::string::npos;
  }, crashes, 30s)) << log();
  GdkWindow* root = gdk_get_default_root_window();
  EXPECT_NE(shoot(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), "app-e2e-import-undecodable.png").pixbuf,
            nullptr);
  EXPECT_EQ(archives().size(), 2u) << "no dialogue for a file without audio";
  // The application never asks its own page for the page's whole tree, the question WebKitGTK's
  // page process can crash answering while the page changes.
  const auto asked = tree_requests.asked_of_pages_by(pid);
  EXPECT_EQ(asked, std::vector<std::string>{});
}

// A wait for the page rides out the application's reload after its page process crashes, and
// finds the page again in the new process; a second crash in the same test fails the test and
// names the crashes. The page process is ended as a crash would end it.
TEST_F(InstalledApp, AWaitForThePageRidesOutOneCrashAndFailsOnASecond) {
  use_scripted_models();
  auto app = start_app();
  const int pid = app->pid();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const std::string name = menu_bus_name(bus, *app);
  ASSERT_FALSE(name.empty()) << corvane::testing::read_file(dir / "app.err");
  ASSERT_TRUE(click_menu_item(bus, name, layout(bus, name).children[0].id));
  g_object_unref(bus);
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

// Speech written into the microphone's pipe at the pace it is spoken, from a thread of its own,
// until the object goes.
class PacedMicrophone {
 public:
  explicit PacedMicrophone(std::vector<float> speech) : speech_(std::move(speech)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PacedMicrophone() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Never blocked for good: PipeWire's pipe source stops reading once nobody records, and a
  // full pipe must not hold the destructor.
  void run() {
    const int fd = ::open(std::getenv("CORVANE_MIC_FIFO"), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    constexpr std::size_t kPiece = 1600;  // 0.1 s
    std::string bytes(kPiece * 2, '\0');
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; !stop_; at = (at + kPiece) % (speech_.size() / kPiece * kPiece)) {
      for (std::size_t i = 0; i < kPiece; ++i) {
        const auto v = static_cast<int16_t>(std::lround(std::clamp(speech_[at + i], -1.0f, 0.99f) * 32767));
        bytes[2 * i] = static_cast<char>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
      }
      std::size_t done = 0;
      while (done < bytes.size() && !stop_) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
        } else {
          break;
        }
      }
      if (done < bytes.size()) break;
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  }

  std::vector<float> speech_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The seconds of audio a WAV file's header counts, or -1 when it is not a 16 kHz mono 16-bit
// WAV file whose header fits what the file holds.
double wav_seconds(const fs::path& file) {
  const std::string bytes = corvane::testing::read_file(file);
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0 ||
      bytes.compare(36, 4, "data") != 0)
    return -1;
  uint32_t riff = 0, rate = 0, data = 0;
  std::memcpy(&riff, bytes.data() + 4, 4);
  std::memcpy(&rate, bytes.data() + 24, 4);
  std::memcpy(&data, bytes.data() + 40, 4);
  if (rate != 16000 || bytes[22] != 1 || bytes[34] != 16 || riff != data + 36 || data > bytes.size() - 44) return -1;
  return data / 32000.0;
}

// A tap helper that dies mid-meeting on the real sound server: the meetings section says at
// once that the system audio stopped, when and why, while the meeting goes on recording.
TEST_F(InstalledApp, ATapHelperKilledMidMeetingIsSaidOnThePage) {
  use_scripted_models();
  corvane::testing::write_file(data / "config.json",
                               R"({"onboarding_completed": true, "dialogue_recording_consent_accepted": true})");
  auto app = start_app();
  const int pid = app->pid();
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  PageCrashes crashes(dir / "app.err");
  BusObject start = open_meetings_section(*app, crashes);
  ASSERT_TRUE(start) << log();
  ASSERT_TRUE(choose_online_one_to_one(pid, crashes));
  ASSERT_TRUE(press(start));
  ASSERT_TRUE(wait_for_page_object(pid, [](const BusObject& o) { return text_of(o) == "● 正在录制…"; }, crashes)) << log();
  const std::vector<fs::path> helpers = processes_running("bin/corvane-audio-tap");
  ASSERT_EQ(helpers.size(), 1u);
  testing_desktop::pump_for(1s);
  ASSERT_EQ(::kill(std::stoi(helpers[0].filename().string()), SIGKILL), 0);
  const BusObject notice = wait_for_page_object(pid, [](const BusObject& o) {
    const std::string text = text_of(o);
    return text.starts_with("系统声音已停止（0:0") && text.ends_with("）：killed by signal 9");
  }, crashes);
  EXPECT_TRUE(notice) << log();
  EXPECT_TRUE(find_in_process(pid, [](const BusObject& o) { return text_of(o) == "● 正在录制…"; }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(app->wait_for_exit(20s), std::optional<int>(0));
}

// A meeting the application never finishes: 20 s in, it is killed (kill -9, as a crash),
// terminated (SIGTERM or SIGHUP, as a logout) or loses its X display (the session ends). Each
// track is on disk with at least 18 s, an orderly end says where, and the next start lists the
// meeting as one row under "未完成的会议录音": "转写" makes it one dialogue of its mode, titled
// by its start (its files then go), or "删除" removes it.
TEST_F(InstalledApp, AMeetingCutShortIsOnDiskAndTranscribedAtTheNextStart) {
  use_scripted_models();
  // No summary: a transcribed track keeps its file's name as the title.
  corvane::testing::write_file(dir.path() / "reply.json", R"({"ok":true,"ready":true,"text":"无"})");
  corvane::testing::write_file(data / "config.json",
                               R"({"onboarding_completed": true, "dialogue_recording_consent_accepted": true})");
  corvane::testing::TempDir voice;
  const std::vector<float> speech = corvane::testing::pad(
      corvane::testing::make_speech(voice, "da jia hao, jin tian wo men tao lun xia ge yue de ji hua", "zh"), 4000,
      4000);
  const fs::path folder = data / "meeting-recordings";
  const fs::path err = dir / "cut.err";
  const auto log = [&] { return corvane::testing::read_file(err); };
  struct Case {
    const char* what;
    int signal;       // sent to the application; 0: its display goes away instead
    bool online;      // the one-to-one mode with the system's sound, else the microphone alone
    int exit_status;  // -1: ended by the signal
    bool transcribe;  // at the next start "转写", else "删除"
  } cases[] = {
      {"kill -9", SIGKILL, true, -1, true},
      {"SIGTERM", SIGTERM, true, 0, false},
      {"SIGHUP", SIGHUP, false, 0, true},
      {"display lost", 0, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    // A display of its own for the application whose display goes away.
    std::unique_ptr<testing_desktop::Child> own_display;
    std::string display_env;
    if (!c.signal) {
      const fs::path number = dir / "display";
      fs::remove(number);
      own_display = std::make_unique<testing_desktop::Child>(
          std::vector<std::string>{"sh", "-c",
                                   "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>" +
                                       shell_quote(number.string()) + " 2>/dev/null"});
      ASSERT_TRUE(testing_desktop::pump_until([&] { return fs::exists(number) && fs::file_size(number) > 0; }, 10s));
      std::string n = corvane::testing::read_file(number);
      display_env = "DISPLAY=:" + n.substr(0, n.find('\n'));
    }
    auto app = start_app(display_env, "cut.err");
    const int pid = app->pid();
    PageCrashes crashes(dir / "cut.err");
    BusObject start = open_meetings_section(*app, crashes);
    ASSERT_TRUE(start) << log();
    if (c.online) ASSERT_TRUE(choose_online_one_to_one(pid, crashes));
    ASSERT_TRUE(press(start));
    ASSERT_TRUE(wait_for_page_object(pid, [](const BusObject& o) { return text_of(o) == "● 正在录制…"; }, crashes)) << log();
    ASSERT_EQ(processes_of("bin/corvane-audio-tap"), c.online ? 1 : 0) << "the online mode runs the tap helper";
    {
      PacedMicrophone microphone(speech);
      // The 20 s count from when every track has its first audio on disk: the system's sound
      // starts up to 2 s late on an idle sink.
      const std::size_t track_count = c.online ? 2 : 1;
      EXPECT_TRUE(testing_desktop::pump_until(
          [&] {
            std::size_t started = 0;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(folder, ec)) started += wav_seconds(e.path()) > 0;
            return started == track_count;
          },
          10s));
      testing_desktop::pump_for(20s);
      if (c.signal)
        ASSERT_EQ(::kill(pid, c.signal), 0);
      else
        own_display.reset();
    }
    const std::optional<int> status = app->wait_for_exit(20s);
    ASSERT_TRUE(status) << "the application did not end";
    EXPECT_EQ(*status, c.exit_status) << log();
    // An orphaned tap helper ends once its reader is gone.
    EXPECT_TRUE(testing_desktop::pump_until([&] { return processes_of("bin/corvane-audio-tap") == 0; }, 10s));

    std::vector<fs::path> tracks;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".wav") tracks.push_back(e.path());
    std::sort(tracks.begin(), tracks.end());
    ASSERT_EQ(tracks.size(), c.online ? 2u : 1u) << log();
    EXPECT_TRUE(tracks[0].filename().string().ends_with("_microphone.wav")) << tracks[0];
    if (c.online) EXPECT_TRUE(tracks[1].filename().string().ends_with("_system-audio.wav")) << tracks[1];
    for (const fs::path& t : tracks) {
      const double seconds = wav_seconds(t);
      EXPECT_GE(seconds, 18.0) << t;
      EXPECT_LE(seconds, 25.0) << t;
      if (c.signal != SIGKILL) {
        EXPECT_EQ(fs::file_size(t), 44 + static_cast<uintmax_t>(seconds * 32000)) << "closed whole: " << t;
        EXPECT_NE(log().find("its track is kept for a later transcription: " + t.string() + "\n"), std::string::npos)
            << log();
      }
    }
    // sox reads the files as they are (a third-party reader of the header).
    EXPECT_EQ(corvane::testing::run_command("sox " + shell_quote(tracks[0].string()) + " -n stat 2>/dev/null"), 0);

    // The next start offers them.
    const std::size_t saved_before = archives().size();
    app = start_app("", "cut.err");
    const int next = app->pid();
    PageCrashes next_crashes(dir / "cut.err");
    ASSERT_TRUE(open_meetings_section(*app, next_crashes)) << log();
    ASSERT_TRUE(wait_for_page_object(next, object_with_text("heading", "未完成的会议录音"), next_crashes, 30s)) << log();
    const std::string stamp = tracks[0].filename().string().substr(0, 19);
    const std::string started =
        stamp.substr(0, 10) + " " + stamp.substr(11, 2) + ":" + stamp.substr(14, 2) + ":" + stamp.substr(17, 2);
    EXPECT_TRUE(wait_for_page_object(next, [&](const BusObject& o) { return text_of(o) == started; }, next_crashes)) << started;
    const std::string track_names = c.online ? "麦克风 + 系统声音" : "麦克风";
    EXPECT_TRUE(wait_for_page_object(next, [&](const BusObject& o) { return text_of(o) == track_names; }, next_crashes));
    const auto length = [](const BusObject& o) {
      const std::string t = text_of(o);
      return t >= "0:18" && t <= "0:25" && t.size() == 4;
    };
    EXPECT_TRUE(wait_for_page_object(next, length, next_crashes)) << "a length of about 20 s";
    if (c.signal == SIGKILL) {
      testing_desktop::pump_for(1500ms);  // drawn, not only on the accessibility bus
      GdkWindow* root = gdk_get_default_root_window();
      EXPECT_NE(
          shoot(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), "app-e2e-unfinished-meeting.png").pixbuf,
          nullptr);
    }

    const std::string key = stamp + tracks[0].filename().string().substr(19, tracks[0].filename().string().rfind('_') - 19);
    if (c.transcribe) {
      // One dialogue of the meeting's mode, titled by its start as the core titles a meeting.
      const nlohmann::json note = nlohmann::json::parse(corvane::testing::read_file(folder / (key + "_meeting.json")));
      const std::time_t began = note["started_utc"].get<std::time_t>();
      std::tm tm{};
      ::gmtime_r(&began, &tm);
      char minute[32];
      std::strftime(minute, sizeof minute, "%Y-%m-%d %H:%M", &tm);
      const std::string title = std::string("会议记录 ") + minute;
      ASSERT_TRUE(press(wait_for_page_object(next, object_button("转写"), next_crashes)));
      EXPECT_TRUE(wait_for_page_object(next, object_with_text("heading", title), next_crashes, 60s)) << log();
      const auto saved = archives();
      ASSERT_EQ(saved.size(), saved_before + 1) << log();
      EXPECT_TRUE(std::any_of(saved.begin(), saved.end(), [&](const auto& a) {
        return a["title"] == title && a["source_kind"] == (c.online ? "online_1v1" : "offline_single") &&
               !a["turns"].empty() && a["duration_s"].template get<double>() >= 18.0;
      }));
    } else {
      // "删除" asks once more, and a second press removes the meeting's files.
      const BusObject remove = wait_for_page_object(next, object_button("删除"), next_crashes);
      ASSERT_TRUE(remove);
      ASSERT_TRUE(press(remove));
      testing_desktop::pump_for(500ms);
      EXPECT_TRUE(fs::exists(tracks[0])) << "one press only asks";
      ASSERT_TRUE(press(remove));
    }
    EXPECT_TRUE(testing_desktop::pump_until([&] { return fs::is_empty(folder); }, 10s));
    EXPECT_TRUE(testing_desktop::pump_until(
        [&] { return !find_in_process(next, object_with_text("heading", "未完成的会议录音")); }, 10s));
    ASSERT_EQ(::kill(next, SIGTERM), 0);
    EXPECT_EQ(app->wait_for_exit(20s), std::optional<int>(0));
  }
}

// A quit while the core transcribes a stopped meeting (its language model answering only after
// a minute) ends the application within two seconds, with status 0; the meeting's tracks stay
// on disk for the next start.
TEST_F(InstalledApp, AQuitWhileAMeetingIsTranscribedEndsAtOnceAndKeepsItsTracks) {
  use_scripted_models();
  corvane::testing::write_file(data / "config.json",
                               R"({"onboarding_completed": true, "dialogue_recording_consent_accepted": true})");
  auto app = start_app("CORVANE_TEST_WORKER_DELAY_MS=60000");
  const int pid = app->pid();
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  PageCrashes crashes(dir / "app.err");
  BusObject start = open_meetings_section(*app, crashes);
  ASSERT_TRUE(start) << log();
  ASSERT_TRUE(press(start));
  ASSERT_TRUE(wait_for_page_object(pid, [](const BusObject& o) { return text_of(o) == "● 正在录制…"; }, crashes)) << log();
  {
    corvane::testing::TempDir voice;
    PacedMicrophone microphone(corvane::testing::pad(corvane::testing::make_speech(voice, "da jia hao", "zh"), 4000, 4000));
    testing_desktop::pump_for(4s);
  }
  ASSERT_TRUE(press(wait_for_page_object(pid, object_button("停止并转写"), crashes)));
  ASSERT_TRUE(wait_for_page_object(pid, [](const BusObject& o) { return text_of(o) == "正在转写…"; }, crashes)) << log();
  testing_desktop::pump_for(1s);  // inside the core by now

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const std::optional<int> status = app->wait_for_exit(20s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(status) << "the application did not end";
  EXPECT_EQ(*status, 0) << log();
  EXPECT_LT(took, 2s) << log();
  EXPECT_NE(log().find("quitting while the core still works"), std::string::npos) << log();
  std::size_t tracks = 0;
  for (const auto& e : fs::directory_iterator(data / "meeting-recordings")) tracks += e.path().extension() == ".wav";
  EXPECT_EQ(tracks, 1u) << log();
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

// Changes of the CLIPBOARD owner seen through XFixes: a paste delivery takes the clipboard and
// gives it back; a delivery through accessibility leaves it alone.
class ClipboardOwnerWatch {
 public:
  ClipboardOwnerWatch() {
    int error_base = 0;
    if (!dpy_ || !XFixesQueryExtension(dpy_, &event_base_, &error_base)) return;
    XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(dpy_, False);
  }
  ~ClipboardOwnerWatch() { if (dpy_) XCloseDisplay(dpy_); }
  // Owner changes since the last call.
  int changes() {
    int n = 0;
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      n += e.type == event_base_ + XFixesSelectionNotify;
    }
    return n;
  }

 private:
  Display* dpy_ = XOpenDisplay(nullptr);
  int event_base_ = 0;
};

// The text a selection holds now, asked as any program would.
std::string selection_text(GdkAtom selection) {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(selection));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// One third-party program: how it is started, how its text is read back, which road the
// application's delivery takes into it.
struct Target {
  std::string name;
  std::string command;                          // run by sh
  std::string road;                             // "accessibility" or "paste"
  std::function<std::string(int pid)> read;     // the field's text now ("" when unreadable)
  std::function<void(Injector&, Window)> focus_field;  // puts the caret into the field, once focused
};

// A page with one text field for Chromium, in `folder`. Its title mirrors the field ("=" and the
// text; "-" before any input), so the window's name shows what the field holds.
fs::path write_field_page(const fs::path& folder) {
  const fs::path page = folder / "page.html";
  corvane::testing::write_file(page,
                               "<!doctype html><meta charset=utf-8><title>-</title>"
                               "<textarea id=t autofocus style='width:90%;height:200px'></textarea>"
                               "<script>t.oninput=()=>document.title='='+t.value</script>");
  return page;
}

// What the field page holds, read from the name of Chromium's window of a process.
std::function<std::string(int pid)> field_page_text(Display* dpy) {
  return [dpy](int pid) {
    const std::string name = window_property(dpy, window_of(dpy, pid), "_NET_WM_NAME");
    return name.starts_with("=") ? name.substr(1) : "";
  };
}

// Puts the caret into the field page's field in Chromium. On a loaded machine the window shows
// long before the page, and the page can take keys only many seconds after it is drawn: a paste
// before then goes nowhere. Keys typed until one arrives, then all taken back, show the field has
// the keyboard.
void page_field_takes_keys(Injector& in, Window window) {
  const auto title = [&] { return window_property(in.dpy, window, "_NET_WM_NAME"); };
  ASSERT_TRUE(testing_desktop::pump_until([&] { return title() == "-"; }, 30s)) << "the page never loaded";
  in.click(60, 120);
  bool arrived = false;
  for (int attempt = 0; attempt < 30 && !arrived; ++attempt) {
    in.tap(in.code("a"));
    arrived = testing_desktop::pump_until([&] { return title().starts_with("=a"); }, 3s);
  }
  ASSERT_TRUE(arrived) << "the field takes no keys";
  // Keys are handled in order: the ones still on their way go before the selection.
  in.chord({in.code("Control_L"), in.code("a")});
  in.tap(in.code("BackSpace"));
  ASSERT_TRUE(testing_desktop::pump_until([&] { return title() == "="; }, 30s)) << title();
}

// The focused editable object of process `pid`, as a screen reader finds it.
BusObject focused_field(int pid, std::chrono::milliseconds limit) { return wait_for_focused_field(pid, limit); }

std::string accessible_text(int pid) {
  BusObject field = focused_field(pid, 2s);
  return field ? text_of(field) : "";
}

// Dictation with right Alt into a GTK 3, a GTK 4 and a Qt 5 editor, a Chromium textarea and
// xterm, each started once: the exact text arrives by the road each program allows, CLIPBOARD
// and PRIMARY hold what they held before, and the next key the user types still goes into the
// field (no menu took the keyboard on the release of Alt).
TEST_F(InstalledApp, DictationLandsInThirdPartyProgramsAndLeavesNoTrace) {
  use_scripted_models();
  const std::string spoken = "2024年开会。";
  const fs::path page = write_field_page(dir.path());
  const std::string xterm_out = dir / "xterm.out";
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  const std::vector<Target> targets = {
      {"mousepad", "exec mousepad --disable-server", "accessibility", accessible_text, {}},
      {"gnome-text-editor", "GSK_RENDERER=cairo exec gnome-text-editor --standalone --ignore-session", "accessibility",
       accessible_text, {}},
      {"featherpad", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec featherpad --standalone", "accessibility", accessible_text,
       {}},
      {"chromium",
       std::string("exec chromium --no-sandbox --no-first-run --disable-gpu --force-renderer-accessibility ") +
           kFreshChromiumProfile + " --window-position=0,0 --window-size=800,500 --app=file://" +
           shell_quote(page.string()),
       "paste", field_page_text(keys.dpy),
       page_field_takes_keys},
      {"xterm",
       "exec xterm -geometry 80x12+0+0 -fa 'WenQuanYi Micro Hei Mono' -fs 12 -e sh -c " +
           shell_quote("stty -icanon; exec cat > " + shell_quote(xterm_out)),
       "paste", [&](int) { return fs::exists(xterm_out) ? corvane::testing::read_file(xterm_out) : ""; }, {}},
  };

  AccessibleDesktop switches;
  ASSERT_TRUE(switches.ok());
  atspi_init();
  auto app = start_app();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_FALSE(menu_bus_name(bus, *app).empty()) << corvane::testing::read_file(dir / "app.err");
  g_object_unref(bus);
  ClipboardOwnerWatch watch;
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };

  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    testing_desktop::Child program =
        start_fresh(dir.path() / (t.name + "-home"), t.command, dir / (t.name + ".log"));
    const Window window = window_of(keys.dpy, program.pid());
    ASSERT_NE(window, 0u) << corvane::testing::read_file(dir / (t.name + ".log"));
    ASSERT_EQ(corvane::testing::run_command("xdotool windowfocus --sync " + std::to_string(window)), 0);
    testing_desktop::pump_for(1s);
    if (t.focus_field) {
      t.focus_field(keys, window);
      if (HasFatalFailure()) return;
    }
    if (t.road == "accessibility") {
      ASSERT_TRUE(focused_field(program.pid(), 20s))
          << "no focused field on the bus; the program's windows:\n" << describe_windows(program.pid())
          << (shoot(0, 0, DisplayWidth(keys.dpy, DefaultScreen(keys.dpy)), keys.root_height(),
                    "app-targets-" + t.name + "-unfocused.png").pixbuf ? "" : "(no screenshot)");
    }

    // Another program owns both selections, as the user's last copy and selection.
    testing_desktop::EntryApp owner({"--clipboard", "copied before " + t.name, "--primary", "selected before " + t.name});
    ASSERT_TRUE(owner.wait_for("ready"));
    testing_desktop::pump_for(200ms);
    watch.changes();

    dictate_by_right_alt("");
    std::string text;
    EXPECT_TRUE(testing_desktop::pump_until([&] { return (text = t.read(program.pid())) == spoken; }, 20s))
        << "holds: " << text << "\n" << log();
    // Past the clipboard's restore: a second after the target's last read (each read here would
    // count as the target's), at most three after the paste.
    testing_desktop::pump_for(3500ms);
    EXPECT_EQ(watch.changes() > 0 ? "paste" : "accessibility", t.road);
    EXPECT_EQ(selection_text(GDK_SELECTION_CLIPBOARD), "copied before " + t.name);
    EXPECT_EQ(selection_text(GDK_SELECTION_PRIMARY), "selected before " + t.name);

    // The user's next key goes into the field, not into a menu bar the Alt release opened.
    keys.tap(keys.code("x"));
    EXPECT_TRUE(testing_desktop::pump_until([&] { return (text = t.read(program.pid())) == spoken + "x"; }, 5s))
        << "holds: " << text;
    if (t.road == "accessibility") {
      EXPECT_TRUE(focused_field(program.pid(), 2s)) << "the field lost the focus";
    }
    const int w = DisplayWidth(keys.dpy, DefaultScreen(keys.dpy)), h = keys.root_height();
    shoot(0, 0, w, h, "app-targets-" + t.name + ".png");
  }
}

// A dictation spoken into mousepad whose text comes back after the user moved to a terminal:
// nothing is typed into either, the HUD says why and the history holds the text.
TEST_F(InstalledApp, ADictationAnsweredAfterTheFocusMovedIsTypedNowhere) {
  use_scripted_models();
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  // The top-level window holding the X input focus now.
  const auto focused_toplevel = [&] {
    Window w = None, root = None, parent = None, *children = nullptr;
    int revert = 0;
    unsigned n = 0;
    XGetInputFocus(keys.dpy, &w, &revert);
    while (w != None && w != PointerRoot && XQueryTree(keys.dpy, w, &root, &parent, &children, &n)) {
      if (children) XFree(children);
      if (parent == root) break;
      w = parent;
    }
    return w;
  };
  const auto give_focus = [&](Window w) {
    return corvane::testing::run_command("xdotool windowfocus --sync " + std::to_string(w)) == 0 &&
           testing_desktop::pump_until([&] { return focused_toplevel() == w; }, 10s);
  };
  AccessibleDesktop switches;
  ASSERT_TRUE(switches.ok());
  atspi_init();
  // The other window: a terminal writing what it is given to a file.
  const std::string typed_there = dir / "xterm.out";
  testing_desktop::Child other =
      start_fresh(dir.path() / "xterm-home",
                  "exec xterm -geometry 80x12+0+400 -e sh -c " +
                      shell_quote("stty -icanon; exec cat > " + shell_quote(typed_there)),
                  dir / "xterm.log");
  const Window elsewhere = window_of(keys.dpy, other.pid());
  ASSERT_NE(elsewhere, 0u);
  testing_desktop::Child mousepad =
      start_fresh(dir.path() / "mousepad-home", "exec mousepad --disable-server", dir / "mousepad.log");
  const Window pad = window_of(keys.dpy, mousepad.pid());
  ASSERT_NE(pad, 0u) << corvane::testing::read_file(dir / "mousepad.log");
  ASSERT_TRUE(give_focus(pad));
  ASSERT_TRUE(focused_field(mousepad.pid(), 20s));

  // The language model answers four seconds after it is asked.
  auto app = start_app("CORVANE_TEST_WORKER_DELAY_MS=4000");
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  ASSERT_TRUE(launched(*app)) << log();
  ASSERT_EQ(focused_toplevel(), pad);
  ASSERT_GE(dictate_by_right_alt(""), 0);
  // The application has taken the key's release (and noted the focus) once the HUD says it
  // processes; only then does the user move on.
  ASSERT_TRUE(wait_for_accessible(app->pid(), showing_label("本机校对中..."), 10s)) << log();
  ASSERT_TRUE(give_focus(elsewhere));

  EXPECT_TRUE(wait_for_accessible(app->pid(), showing_label("焦点已变化，文字已存入听写历史"), 40s)) << log();
  testing_desktop::pump_for(1s);
  EXPECT_EQ(accessible_text(mousepad.pid()), "");
  EXPECT_EQ(fs::exists(typed_there) ? corvane::testing::read_file(typed_there) : "", "");
  std::string stored;
  if (fs::exists(data / "output-archive"))
    for (const auto& f : fs::directory_iterator(data / "output-archive"))
      stored = nlohmann::json::parse(corvane::testing::read_file(f.path()))["text"].get<std::string>();
  EXPECT_EQ(stored, "2024年开会。");
}

// The viewable top-level windows of process `pid` (by _NET_WM_PID).
int windows_of(Display* dpy, int pid) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  int found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n; ++i) {
    const std::string owner = window_property(dpy, children[i], "_NET_WM_PID");
    XWindowAttributes attributes;
    found += owner.size() >= sizeof(long) && *reinterpret_cast<const long*>(owner.data()) == pid &&
             XGetWindowAttributes(dpy, children[i], &attributes) && attributes.map_state == IsViewable;
  }
  if (children) XFree(children);
  return found;
}

// Control+T over a selection in mousepad and in a Chromium page, as a new user tries it: the
// popover shows the translation and neither program acts on the chord (mousepad would change
// the selected text, Chromium would open a tab). Chromium is started with the desktop's
// accessibility switch off, so it stays off the bus and its selection is read from PRIMARY,
// which a hidden window of its own holds.
TEST_F(InstalledApp, ControlTIsTheApplicationsAloneInMousepadAndChromium) {
  use_scripted_models();
  const std::string original = "Budget meeting at noon.";
  const fs::path page = write_field_page(dir.path());
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  const std::vector<Target> targets = {
      {"mousepad", "exec mousepad --disable-server", "accessibility", accessible_text, {}},
      {"chromium",
       std::string("exec chromium --no-sandbox --no-first-run --disable-gpu ") + kFreshChromiumProfile +
           " --window-position=0,0 --window-size=800,500 --app=file://" + shell_quote(page.string()),
       "selection", field_page_text(keys.dpy),
       page_field_takes_keys},
  };
  atspi_init();
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };

  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const std::string translation = "预算会议定在中午。（" + t.name + "）";
    corvane::testing::write_file(dir.path() / "reply.json",
                                 nlohmann::json{{"ok", true}, {"ready", true}, {"text", translation}}.dump());
    // The switches are on only for the program that is to be on the bus.
    std::optional<AccessibleDesktop> switches;
    if (t.road == "accessibility") ASSERT_TRUE(switches.emplace().ok());
    testing_desktop::Child program =
        start_fresh(dir.path() / (t.name + "-home"), t.command, dir / (t.name + ".log"));
    const Window window = window_of(keys.dpy, program.pid());
    ASSERT_NE(window, 0u) << corvane::testing::read_file(dir / (t.name + ".log"));
    ASSERT_EQ(corvane::testing::run_command("xdotool windowfocus --sync " + std::to_string(window)), 0);
    testing_desktop::pump_for(1s);
    if (t.focus_field) {
      t.focus_field(keys, window);
      if (HasFatalFailure()) return;
    } else {
      ASSERT_TRUE(focused_field(program.pid(), 20s)) << "no focused field on the bus";
    }
    ASSERT_EQ(corvane::testing::run_command("xdotool type --delay 20 " + shell_quote(original)), 0);
    std::string text;
    ASSERT_TRUE(testing_desktop::pump_until([&] { return (text = t.read(program.pid())) == original; }, 20s)) << text;
    keys.chord({keys.code("Control_L"), keys.code("a")});
    if (t.road == "selection") {
      ASSERT_TRUE(testing_desktop::pump_until([&] { return selection_text(GDK_SELECTION_PRIMARY) == original; }, 10s))
          << "the page's selection is not the primary selection";
    }
    testing_desktop::pump_for(300ms);
    const int windows = windows_of(keys.dpy, program.pid());

    keys.move(400, 300);
    keys.chord({keys.code("Control_L"), keys.code("t")});
    EXPECT_TRUE(wait_for_accessible(app->pid(), [&](AtspiAccessible* a) {
      return role_of(a) == "label" && (name_of(a) == translation || text_of(a) == translation);
    }, 20s)) << log();
    testing_desktop::pump_for(1500ms);
    EXPECT_EQ(t.read(program.pid()), original) << "the program acted on the chord";
    EXPECT_EQ(windows_of(keys.dpy, program.pid()), windows) << "a tab or window opened";
    shoot(0, 0, DisplayWidth(keys.dpy, DefaultScreen(keys.dpy)), keys.root_height(), "app-chord-" + t.name + ".png");
  }
}

// A program that took the clipboard and never answers: the dictation is not pasted over it, the
// field stays empty, the clipboard stays that program's, the HUD says where the text went for a
// moment, and the dictation history holds the text.
TEST_F(InstalledApp, HungClipboardOwnerLosesNothingAndTheHudSaysWhy) {
  use_scripted_models();
  testing_desktop::EntryApp entry({}, /*accessible=*/false);
  ASSERT_TRUE(entry.wait_for("ready"));
  Display* hung = XOpenDisplay(nullptr);
  ASSERT_NE(hung, nullptr);
  const Atom clipboard = XInternAtom(hung, "CLIPBOARD", False);
  const Window owner = XCreateSimpleWindow(hung, DefaultRootWindow(hung), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(hung, clipboard, owner, CurrentTime);
  XSync(hung, False);  // its connection is never read again: no request is answered
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  ASSERT_GT(dictate_by_right_alt(""), 20);
  // The notice comes once the clipboard could not be saved, whole in its capsule, then goes.
  const std::string busy = "剪贴板被占用，文字已存入听写历史";
  const ObjectInWindow notice = wait_for_object_in_window(app->pid(), object_showing_label(busy), 20s);
  ASSERT_TRUE(notice.object) << corvane::testing::read_file(dir / "app.err");
  const ScreenBox capsule = box_of(notice.window);
  EXPECT_TRUE(capsule.holds(box_of(notice.object)));
  testing_desktop::pump_for(200ms);  // drawn, not only on the accessibility bus
  EXPECT_GT(shoot(capsule.x, capsule.y, capsule.width, capsule.height, "app-e2e-clipboard-busy.png").pixels_unlike_corner(),
            500);
  GdkWindow* root = gdk_get_default_root_window();
  shoot(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), "app-e2e-clipboard-busy-screen.png");
  EXPECT_TRUE(testing_desktop::pump_until([&] { return !find_in_process(app->pid(), object_showing_label(busy)); }, 10s))
      << "the notice goes again";

  EXPECT_EQ(entry.last("plain"), "");
  EXPECT_EQ(XGetSelectionOwner(hung, clipboard), owner);
  std::vector<std::string> stored;
  for (const auto& f : fs::directory_iterator(data / "output-archive"))
    stored.push_back(nlohmann::json::parse(corvane::testing::read_file(f.path()))["text"].get<std::string>());
  EXPECT_EQ(stored, std::vector<std::string>{"2024年开会。"});
  XCloseDisplay(hung);
}

// A second start while one runs hands over: the running application shows its workbench, the
// second leaves with status 0, and one dictation types its text once and stores one record.
TEST_F(InstalledApp, ASecondStartShowsTheRunningOnesWorkbenchAndLeaves) {
  use_scripted_models();
  testing_desktop::EntryApp entry({});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  const auto workbench_shown = [&](std::chrono::milliseconds limit) {
    return static_cast<bool>(wait_for_object(app->pid(), [](const BusObject& a) {
      return role_of(a) == "frame" && name_of(a) == "工作台" && has_state(a, ATSPI_STATE_SHOWING);
    }, limit));
  };
  ASSERT_FALSE(workbench_shown(0ms)) << "this data root has finished onboarding: no window at start";

  EXPECT_EQ(corvane::testing::run_command("timeout 30 " + app_command("", "second.err")), 0)
      << corvane::testing::read_file(dir / "second.err");
  EXPECT_TRUE(workbench_shown(20s)) << corvane::testing::read_file(dir / "app.err");
  PageCrashes crashes(dir / "app.err");
  EXPECT_TRUE(wait_for_page_object(app->pid(), object_with_text("section", "会议"), crashes, 30s)) << "the page rendered";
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

// Two graphical sessions of one user share a per-user session bus: each display runs its own
// application with its own hotkeys, and a start on a display hands over to the one running there.
TEST_F(InstalledApp, EachDisplayRunsItsOwnApplication) {
  use_scripted_models();
  const fs::path number = dir.path() / "second-display";
  testing_desktop::Child xvfb({"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1024x600x24 -nolisten tcp 3>" +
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
    EXPECT_TRUE(testing_desktop::pump_until([&] { return said_once("nobus.err", "cannot check for a running instance"); },
                                            30s))
        << corvane::testing::read_file(dir / "nobus.err");
    testing_desktop::pump_for(1s);
    EXPECT_EQ(waitpid(app->pid(), nullptr, WNOHANG), 0) << "still running";
  }
  EXPECT_EQ(corvane::testing::run_command("timeout 30 " + app_command("-u DISPLAY", "nodisplay.err")), 1);
  EXPECT_TRUE(said_once("nodisplay.err", "no X display")) << corvane::testing::read_file(dir / "nodisplay.err");
}

}  // namespace
}  // namespace corvane::app
