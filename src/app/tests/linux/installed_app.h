// The installed application on the private desktop, as the end-to-end tests start and drive
// it: installed into a folder of the test's own, its data there, its dialogs and page reached
// over the accessibility bus.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "atspi_probe.h"
#include "corvane/testing/models.h"
#include "corvane/testing/support.h"
#include "dbus_menu_probe.h"
#include "desktop_fixture.h"
#include "garbled_media.h"
#include "screen_shot.h"
#include "status_watcher.h"
#include "third_party_desktop.h"
#include "xtest_input.h"

namespace corvane::app::testing_desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::shell_quote;

inline constexpr unsigned kRightAlt = 108;  // the evdev key code of right Alt

class InstalledApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
    gtk_init(nullptr, nullptr);
    prefix = dir.path() / "prefix";
    ASSERT_EQ(
        corvane::testing::run_command("cmake --install " + shell_quote(corvane::testing::build_dir()) + " --prefix " +
                                      shell_quote(prefix.string()) + " >" + shell_quote(dir / "install.log") + " 2>&1"),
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
    return std::make_unique<testing_desktop::Child>(
        std::vector<std::string>{"sh", "-c", "exec " + app_command(env, err)});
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
  int processes_of(const std::string& relative) const { return static_cast<int>(processes_running(relative).size()); }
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
    const bool served = testing_desktop::pump_until(
        [&] {
          if (name.empty()) name = bus_name_of(bus, app.pid());
          return !name.empty() && !layout(bus, name).children.empty();
        },
        20s);
    return served ? name : "";
  }

  // Opens the workbench with the status menu's first item, as the user does; answers whether the
  // menu took the click.
  static bool open_from_the_menu(const testing_desktop::Child& app) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const std::string name = menu_bus_name(bus, app);
    const bool clicked = !name.empty() && click_menu_item(bus, name, layout(bus, name).children[0].id);
    g_object_unref(bus);
    return clicked;
  }

  // Holds right Alt through XTest while espeak-ng speech plays into the microphone, photographs
  // the HUD's place as `shot` and releases; answers the HUD's red pixels.
  int dictate_by_right_alt(const std::string& shot) {
    Injector keys;
    if (!keys.dpy) return -1;
    keys.key(kRightAlt, true);
    wait_for_hud();
    const int spoken = speak_into_microphone("ni hao, jin tian kai hui");
    testing_desktop::pump_for(600ms);
    const int red = hud_red_pixels(shot);
    keys.key(kRightAlt, false);
    return spoken == 0 ? red : -1;
  }

  // Waits, at most 10 s, until the HUD shows: after right Alt went down, the application shows it
  // once the microphone records. Speech written before then is lost (PulseAudio's pipe source
  // hands on only what is written while a recording runs), and on a busy machine the start takes
  // longer than any fixed pause.
  static void wait_for_hud() {
    auto looked = std::chrono::steady_clock::now() - 1s;
    (void)testing_desktop::pump_until(
        [&] {
          if (std::chrono::steady_clock::now() < looked + 50ms) return false;  // a screenshot each time
          looked = std::chrono::steady_clock::now();
          return hud_red_pixels() > 20;
        },
        10s);
  }

  // espeak-ng speech written into the private sound server's microphone pipe; answers the
  // commands' status.
  // PulseAudio's pipe source hands on what was written at once; PipeWire's plays it in real time,
  // so the last of it is still in the pipe when the write returns and is waited for.
  int speak_into_microphone(const std::string& words) {
    const std::string speech = dir / "speech.wav";
    const std::string raw = dir / "speech.raw";
    const int status = corvane::testing::run_command(
        "espeak-ng -v zh -w " + shell_quote(speech) + " " + shell_quote(words) + " && sox " + shell_quote(speech) +
        " -t raw -r 16000 -e signed -b 16 -c 1 " + shell_quote(raw) + " && cat " + shell_quote(raw) + " > " +
        shell_quote(std::getenv("CORVANE_MIC_FIFO")));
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
    BusObject chooser = wait_for_object(
        pid, [](const BusObject& a) { return role_of(a) == "file chooser" && name_of(a) == "导入并转写"; });
    if (!chooser) return false;
    // Control+L opens the chooser's location field; sent again should the dialog not have the
    // keyboard yet.
    BusObject location;
    Injector keys;
    if (!keys.dpy) return false;
    for (int attempt = 0; attempt < 5 && !location; ++attempt) {
      keys.chord({keys.code("Control_L"), keys.code("l")});
      location = wait_for_object(
          pid,
          [](const BusObject& a) {
            return role_of(a) == "text" && has_state(a, ATSPI_STATE_EDITABLE) && has_state(a, ATSPI_STATE_SHOWING);
          },
          2s);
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
    const BusObject mode = wait_for_page_object(
        pid, [](const BusObject& o) { return role_of(o) == "combo box"; }, crashes);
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
    const auto navigation = [&] {
      return wait_for_page_object(pid, object_with_text("section", "会议"), crashes, 30s);
    };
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

  // The application as the meeting tests start it: its workbench open on the meetings section.
  struct MeetingsApp {
    std::unique_ptr<testing_desktop::Child> process;
    fs::path err;         // its standard error
    PageCrashes crashes;  // of its page, read from `err`
    BusObject start;      // the section's "开始录制" button; nothing when the section never showed

    int pid() const { return process->pid(); }
    std::string log() const { return corvane::testing::read_file(err); }
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) { return process->wait_for_exit(limit); }
    // Whether the page says within 15 s that a meeting records.
    bool says_recording() {
      return static_cast<bool>(wait_for_page_object(
          pid(), [](const BusObject& o) { return text_of(o) == "● 正在录制…"; }, crashes));
    }
  };

  // Starts the application as `start_app` does and opens its meetings section.
  MeetingsApp start_on_meetings_section(const std::string& env = "", const std::string& err = "app.err") {
    MeetingsApp app{start_app(env, err), dir / err, PageCrashes(dir / err), {}};
    app.start = open_meetings_section(*app.process, app.crashes);
    return app;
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

}  // namespace corvane::app::testing_desktop
