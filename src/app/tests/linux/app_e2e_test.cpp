// The installed application on the private desktop: right Alt held through XTest while speech
// plays into the microphone; the scripted recogniser's text, corrected by the scripted worker,
// arrives in the entry of another GTK program, and in third-party editors, a Chromium textarea and
// xterm. The status menu is read over D-Bus; the workbench page and the application's dialogs are
// driven over the accessibility bus.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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
  int speak_into_microphone(const std::string& words) {
    const std::string speech = dir / "speech.wav";
    return corvane::testing::run_command("espeak-ng -v zh -w " + shell_quote(speech) + " " + shell_quote(words) +
                                         " && sox " + shell_quote(speech) + " -t raw -r 16000 -e signed -b 16 -c 1 - > " +
                                         shell_quote(std::getenv("CORVANE_MIC_FIFO")));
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
// random weights, the entry shows exactly what the core stored, and nothing when it stored nothing.
TEST_F(InstalledApp, DemonstrationModelsShowTheGuardsHonestVerdict) {
  if (!use_demo_models()) GTEST_SKIP() << "the worker is not built in this configuration";
  testing_desktop::EntryApp entry({});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  ASSERT_GT(dictate_by_right_alt("app-e2e-demo-hud.png"), 20);
  // The HUD goes once the core has answered (the models load on this first dictation).
  EXPECT_TRUE(testing_desktop::pump_until([] { return hud_red_pixels() == 0; }, 90s));
  testing_desktop::pump_for(1s);
  std::string stored;
  if (fs::exists(data / "output-archive"))
    for (const auto& f : fs::directory_iterator(data / "output-archive"))
      stored = nlohmann::json::parse(corvane::testing::read_file(f.path()))["text"].get<std::string>();
  EXPECT_EQ(entry.last("plain"), stored) << corvane::testing::read_file(dir / "app.err");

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
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const std::string name = menu_bus_name(bus, *app);
  ASSERT_FALSE(name.empty()) << corvane::testing::read_file(dir / "app.err");
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  PageCrashes crashes(dir / "app.err");
  // A web view's first page can take long on a loaded machine: the menu item is clicked again
  // (opening an open workbench only shows it) until the page's navigation is on the bus.
  const auto navigation = [&] { return wait_for_page_object(pid, object_with_text("section", "会议"), crashes, 30s); };
  BusObject nav;
  for (int attempt = 0; attempt < 3 && !nav; ++attempt) {
    ASSERT_TRUE(click_menu_item(bus, name, layout(bus, name).children[0].id));
    nav = navigation();
  }
  g_object_unref(bus);
  ASSERT_TRUE(nav) << "the workbench's navigation " << log();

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
  ASSERT_TRUE(start) << log();
  // The page asks nothing itself: the first recording brings up the native consent alert. A
  // modal alert may hold back the press's answer until it closes, so that answer is not read.
  (void)press(start);
  ASSERT_TRUE(press(wait_for_object(pid, object_button("我已了解并同意"), 30s))) << log();
  ASSERT_TRUE(wait_for_page_object(pid, [](const BusObject& a) { return text_of(a) == "● 正在录制…"; }, crashes))
      << log();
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
  const fs::path page = dir.path() / "page.html";
  // The page's title mirrors the textarea, so the window's name shows what the field holds.
  corvane::testing::write_file(page,
                               "<!doctype html><meta charset=utf-8><title>-</title>"
                               "<textarea id=t autofocus style='width:90%;height:200px'></textarea>"
                               "<script>t.oninput=()=>document.title='='+t.value</script>");
  const std::string xterm_out = dir / "xterm.out";
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  const auto window_name = [&](int pid) {
    const std::string name = window_property(keys.dpy, window_of(keys.dpy, pid), "_NET_WM_NAME");
    return name.starts_with("=") ? name.substr(1) : "";
  };
  const std::vector<Target> targets = {
      {"mousepad", "exec mousepad --disable-server", "accessibility", accessible_text, {}},
      {"gnome-text-editor", "GSK_RENDERER=cairo exec gnome-text-editor --standalone --ignore-session", "accessibility",
       accessible_text, {}},
      {"featherpad", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec featherpad --standalone", "accessibility", accessible_text,
       {}},
      {"chromium",
       "exec chromium --no-sandbox --no-first-run --disable-gpu --force-renderer-accessibility --user-data-dir=" +
           shell_quote(dir / "chromium") + " --window-position=0,0 --window-size=800,500 --app=file://" +
           shell_quote(page.string()),
       "paste", window_name,
       [&](Injector& in, Window window) {
         // On a loaded machine the window shows long before the page, and the page can take
         // keys only many seconds after it is drawn: a paste before then goes nowhere. Keys
         // typed until one arrives, then all taken back, show the field has the keyboard.
         const auto title = [&] { return window_property(keys.dpy, window, "_NET_WM_NAME"); };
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
       }},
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
    // Each program starts as on a fresh account: killed with unsaved text, Mousepad asks at its
    // next start whether to restore that session, in a dialog that takes the focus, and GNOME
    // Text Editor opens its saved draft; runs under one desktop must not meet each other's.
    const fs::path home = dir.path() / (t.name + "-home");
    std::string fresh = "GSETTINGS_BACKEND=memory";
    for (const char* kind : {"CONFIG", "DATA", "STATE", "CACHE"})
      fresh += std::string(" XDG_") + kind + "_HOME=" + shell_quote((home / kind).string());
    testing_desktop::Child program(
        {"sh", "-c", "export " + fresh + "; " + t.command + " >" + shell_quote(dir / (t.name + ".log")) + " 2>&1"});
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
    testing_desktop::pump_for(1500ms);  // past the clipboard's restore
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
