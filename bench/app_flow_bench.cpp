// The application's share of a dictation, its start-up and its quit, without recogniser or model
// time, and how long the main thread's steps take while a meeting holds the core or a focused
// program does not answer.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "corvane/app/app_delegate.h"
#include "corvane/app/dictation/dictation_notices.h"
#include "corvane/app/headless/headless_desktop.h"
#include "corvane/app/headless/headless_dispatch.h"
#include "corvane/app/headless/headless_shell.h"
#include "corvane/app/headless/headless_web_view.h"
#include "corvane/app/headless/scripted_audio.h"
#include "corvane/app/linux/desktop_text.h"
#include "corvane/app/linux/glib_dispatch.h"
#include "corvane/app/meeting/meeting_recordings.h"
#include "corvane/app/workbench_window_controller.h"
#include "corvane/testing/models.h"
#include "corvane/testing/processes.h"
#include "corvane/testing/support.h"
#include "corvane_core.h"
#include "dbus_menu_probe.h"
#include "desktop_fixture.h"
#include "held_core.h"
#include "lock_fs_mount.h"
// Last: Xlib's macros (None, Bool) would rename names in the headers above.
#include "xtest_input.h"

namespace {
using namespace corvane;
using namespace corvane::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using corvane::app::testing_app::held;
using corvane::testing::percentile;

// The real core for settings; its dictation answers at once with a fixed text, so what is
// measured is the application's road: the key event, the microphone stop, the background job,
// the bridge's lock, copy and decoding, the hop back and the delivery.
const CoreApi& instant_dictation_api() {
  static const CoreApi api = [] {
    CoreApi a = CoreApi::real();
    a.process_dictation_pcm = [](void*, const float*, std::size_t, const char* mode, const char*, bool) -> char* {
      std::string answer =
          std::string(
              R"({"ok":true,"text":"二零二四年的项目总结会议在明天下午开始。","session_id":"sess-1","mode":")") +
          mode +
          R"(","private":false,"skipped_silence":false,"fallback_used":false,"guard_reason":"","asr_elapsed_ms":0,"llm_elapsed_ms":0,"error":""})";
      return ::strdup(answer.c_str());
    };
    return a;
  }();
  return api;
}

// The application on the headless layer over `api`, its data root in `root` (settings `config`),
// launched.
struct HeadlessApp {
  headless::HeadlessDispatch dispatch{false};
  headless::RecordingStatusItem status;
  headless::ScriptedShell shell;
  headless::HeadlessInputSource input;
  headless::HeadlessAccessibility ax;
  std::shared_ptr<headless::ScriptedElement> element = std::make_shared<headless::ScriptedElement>();
  headless::HeadlessPasteboard pasteboard;
  headless::HeadlessScreens screens;
  headless::RecordingHudView hud;
  headless::RecordingPopoverView popover;
  headless::ScriptedAlertView alert;
  headless::ScriptedAudioInput audio;
  headless::ScriptedMediaDecoder decoder;
  headless::HeadlessNativeActions native;
  headless::HeadlessWebView* view = nullptr;
  std::shared_ptr<CorvaneAppDelegate> app;

  // The real accessibility of the desktop instead of the scripted one, when given.
  std::unique_ptr<platform::AccessibilityAccess> desktop_ax;

  HeadlessApp(const CoreApi& api, const fs::path& root, const std::string& config,
              std::function<std::unique_ptr<platform::AccessibilityAccess>(platform::Dispatch&)> accessibility = {}) {
    testing::write_file(root / "config.json", config);
    if (accessibility) desktop_ax = accessibility(dispatch);
    ax.focused = element;
    screens.all = {{{0, 0, 1280, 800}, {0, 0, 1280, 770}}};
    AppLocations locations;
    locations.core_api = &api;
    locations.core.data_root = root.string();
    locations.resource_dir = fs::path(CORVANE_MENUBAR_DIR).parent_path();
    app = CorvaneAppDelegate::create(
        AppPlatform{dispatch, status, shell, input, desktop_ax ? *desktop_ax : ax, pasteboard, screens, hud, popover,
                    alert, audio, decoder, native, headless::headless_web_view_factory(&view)},
        locations);
    app->applicationDidFinishLaunching();
  }
};

void BM_KeyReleaseToDeliveredText(benchmark::State& state) {
  testing::TempDir dir("corvane-bench-flow");
  // The core answers the dictation itself; the recogniser's files only have to be there, else the
  // dictation says so on the HUD and types nothing.
  testing::write_models_folder(dir.path() / "root/models", "weights");
  HeadlessApp rig(instant_dictation_api(), dir.path() / "root", R"({"onboarding_completed": true})");
  auto& dispatch = rig.dispatch;
  auto& input = rig.input;
  auto& element = rig.element;
  auto& audio = rig.audio;
  dispatch.run_pending();
  dispatch.drain_background();  // the engine and the settings: a press before them records nothing
  const std::vector<float> second(16000, 0.01f);
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    element->value = "";
    input.flags_changed(platform::kKeyOptionRight, platform::kFlagOption);
    dispatch.run_pending();
    for (std::size_t i = 0; i < second.size(); i += 2048)
      audio.deliver(std::span<const float>(second).subspan(i, std::min<std::size_t>(2048, second.size() - i)));
    dispatch.run_pending();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    input.flags_changed(platform::kKeyOptionRight, 0);
    dispatch.run_pending();
    // A hang limit only: the text arrives in milliseconds.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (element->value->empty() && std::chrono::steady_clock::now() < limit) dispatch.drain_background();
    if (element->value->empty())
      return state.SkipWithError(("the dictation typed nothing; the HUD: " + rig.hud.last.status).c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_KeyReleaseToDeliveredText)->Iterations(200)->Unit(benchmark::kMillisecond);

// The main thread's steps while a meeting's transcription holds the core (argument 0), or while
// the meetings folder stops answering (argument 1: the lock fixture's gate held, with the page's
// 转写 and 删除 of a meeting kept there among the steps): opening and loading the workbench, a
// setting saved by the page, a mode picked in the menu, a meeting asked for, and turns of the main
// loop. The longest step and the longest turn, in ms; nothing here waits for the core or the disk
// (the main-thread tests show it with each held).
void BM_MainThreadBesideAHeldMeeting(benchmark::State& state) {
  const bool held_folder = state.range(0) == 1;
  std::vector<double> steps, turns;
  for (auto _ : state) {
    testing::TempDir dir("corvane-bench-main");
    {
      std::lock_guard lock(held().mu);
      held().release = held_folder;
    }
    const fs::path folder = dir.path() / "root" / "meeting-recordings";
    fs::create_directories(folder);
    std::optional<app::testing_locks::LockFsMount> mount;
    if (held_folder) {
      mount.emplace(dir.path(), "local,gate", folder);
      if (!mount->mounted()) return state.SkipWithError(mount->why().c_str());
    }
    HeadlessApp rig(testing_app::held_api(), dir.path() / "root",
                    R"({"onboarding_completed": true, "dialogue_recording_consent_accepted": true})");
    auto& dispatch = rig.dispatch;
    auto& app = rig.app;
    auto*& view = rig.view;
    dispatch.drain_background();
    std::optional<std::optional<NativeFailure>> started;
    app->nativeStartMeeting("offline_single", [&](std::optional<NativeFailure> f) { started = std::move(f); });
    while (!started) {
      dispatch.run_pending();
      std::this_thread::sleep_for(1ms);
    }
    const std::vector<float> second(16000, 0.01f);
    rig.audio.deliver(second);
    app->nativeStopMeeting([](NativeResult) {});
    std::string kept;
    if (held_folder) {
      // The meeting is transcribed (the core answers at once here): what stays is a meeting kept
      // from before, and the folder stops answering.
      dispatch.drain_background();
      kept = KeptRecording::keep(folder, std::chrono::system_clock::now() - 1h, second, std::nullopt)
                 .files()
                 .at(0)
                 .stem()
                 .string();
      kept = kept.substr(0, kept.rfind('_'));
      mount->hold();
    } else {
      std::unique_lock lock(held().mu);
      held().cv.wait(lock, [] { return held().holding; });
    }

    const auto timed = [](std::vector<double>& into, const std::function<void()>& f) {
      const auto t0 = std::chrono::steady_clock::now();
      f();
      into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    };
    const auto turn = [&] { timed(turns, [&] { dispatch.run_pending(); }); };
    timed(steps, [&] { app->openWorkbench(); });
    turn();
    if (!view) return state.SkipWithError("no workbench view");
    timed(steps, [&] { (void)view->request(std::string(kWorkbenchPageUrl)); });
    timed(steps,
          [&] { view->post(R"({"id":7,"method":"config.update","params":{"selection_translate_target":"en"}})"); });
    turn();
    timed(steps, [&] { app->nativeConfigDidUpdate(); });
    turn();
    timed(steps, [&] { (void)rig.status.activate("中译日实时输入"); });
    turn();
    timed(steps, [&] { (void)view->request(std::string(kWorkbenchPageUrl)); });
    if (held_folder) {
      const std::string name = nlohmann::json{{"name", kept}}.dump();
      timed(steps,
            [&] { view->post(R"({"id":8,"method":"native.transcribeUnfinishedRecording","params":)" + name + "}"); });
      timed(steps,
            [&] { view->post(R"({"id":9,"method":"native.deleteUnfinishedRecording","params":)" + name + "}"); });
      turn();
    }
    timed(steps, [&] { app->nativeStartMeeting("offline_single", [](std::optional<NativeFailure>) {}); });
    for (int i = 0; i < 20; ++i) {
      turn();
      std::this_thread::sleep_for(10ms);
    }
    if (held_folder) mount->release();
    {
      std::lock_guard lock(held().mu);
      held().release = true;
    }
    held().cv.notify_all();
    dispatch.drain_background();
    dispatch.run_pending();
    app->nativeStopMeeting([](NativeResult) {});
    dispatch.drain_background();
  }
  state.counters["step_p50_ms"] = percentile(steps, 0.5);
  state.counters["step_max_ms"] = percentile(steps, 1.0);
  state.counters["turn_max_ms"] = percentile(turns, 1.0);
}
BENCHMARK(BM_MainThreadBesideAHeldMeeting)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The main thread's steps around a dictation while a program has stopped answering the
// accessibility bus (a GTK entry stopped by a signal), with the desktop's real accessibility.
// Argument 0: the stopped program has the focus, and the HUD comes to say the text went only to
// the history. Argument 1: the stopped program is in the background and another entry has the
// focus, which the text reaches through accessibility. Steps: the key going down and up (which
// notes the focus), the workbench opened and loaded, a mode picked, then turns of the main loop
// until the end. The longest step and turn in ms, and how long after the key's release the end
// came.
void BM_MainThreadBesideASilentProgram(benchmark::State& state) {
  if (!std::getenv("CORVANE_DESKTOP_SESSION") || !gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("needs the private desktop session");
    return;
  }
  const bool in_background = state.range(0) == 1;
  const auto focus = [](const testing_desktop::EntryApp& app) {
    return testing::run_command("timeout 10 sh -c 'w=$(xdotool search --sync --onlyvisible --pid " +
                                std::to_string(app.pid()) + " | head -1); xdotool windowfocus --sync $w'") == 0;
  };
  // A fresh program registers on the accessibility bus a moment after its window shows.
  const auto named = [](const testing_desktop::EntryApp& app) {
    auto main_loop = linux_desktop::make_glib_dispatch();
    auto ax = linux_desktop::make_atspi_accessibility(*main_loop);
    return testing_desktop::pump_until(
        [&] {
          std::optional<platform::FocusedProgram> noted;
          ax->note_focused_program([&](platform::FocusedProgram p) { noted = std::move(p); });
          testing_desktop::pump_until([&] { return noted.has_value(); }, 10s);
          return noted && noted->pid == app.pid() && !noted->focus.empty();
        },
        10s);
  };
  testing_desktop::EntryApp silent({"--text", ""});
  if (!silent.wait_for("ready") || !focus(silent) || !named(silent)) {
    state.SkipWithError("the entry did not start, take the focus or show its focused object on the bus");
    return;
  }
  std::optional<testing_desktop::EntryApp> answering;
  if (in_background) {
    answering.emplace(std::vector<std::string>{"--text", ""});
    if (!answering->wait_for("ready") || !focus(*answering) || !named(*answering)) {
      state.SkipWithError("the second entry did not start, take the focus or show its focused object on the bus");
      return;
    }
  }
  ::kill(silent.pid(), SIGSTOP);
  std::vector<double> steps, turns, end_ms;
  for (auto _ : state) {
    testing::TempDir dir("corvane-bench-silent");
    // The core answers the dictation itself; the recogniser's files only have to be there.
    testing::write_models_folder(dir.path() / "root/models", "weights");
    HeadlessApp rig(instant_dictation_api(), dir.path() / "root", R"({"onboarding_completed": true})",
                    [](platform::Dispatch& d) { return linux_desktop::make_atspi_accessibility(d); });
    auto& dispatch = rig.dispatch;
    dispatch.run_pending();
    dispatch.drain_background();
    const std::string typed_before = answering ? answering->last("plain") : std::string();
    const auto ended = [&] {
      return answering ? answering->last("plain") != typed_before : rig.hud.last.status == kFocusChangedNotice;
    };
    const auto timed = [](std::vector<double>& into, const std::function<void()>& f) {
      const auto t0 = std::chrono::steady_clock::now();
      f();
      into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    };
    const auto turn = [&] { timed(turns, [&] { dispatch.run_pending(); }); };
    timed(steps, [&] { rig.input.flags_changed(platform::kKeyOptionRight, platform::kFlagOption); });
    turn();
    const std::vector<float> second(16000, 0.01f);
    rig.audio.deliver(second);
    const auto released = std::chrono::steady_clock::now();
    timed(steps, [&] { rig.input.flags_changed(platform::kKeyOptionRight, 0); });
    turn();
    timed(steps, [&] { rig.app->openWorkbench(); });
    turn();
    if (!rig.view) {
      ::kill(silent.pid(), SIGCONT);
      return state.SkipWithError("no workbench view");
    }
    timed(steps, [&] { (void)rig.view->request(std::string(kWorkbenchPageUrl)); });
    timed(steps, [&] { (void)rig.status.activate("中译日实时输入"); });
    // A hang limit only: the note's bound or the answering entry ends the wait.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!ended() && std::chrono::steady_clock::now() < limit) {
      turn();
      std::this_thread::sleep_for(2ms);
    }
    if (!ended()) {
      ::kill(silent.pid(), SIGCONT);
      return state.SkipWithError(("the dictation did not end; the HUD: " + rig.hud.last.status).c_str());
    }
    end_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - released).count());
    dispatch.drain_background();
  }
  ::kill(silent.pid(), SIGCONT);
  state.counters["step_max_ms"] = percentile(steps, 1.0);
  state.counters["turn_max_ms"] = percentile(turns, 1.0);
  state.counters[in_background ? "typed_after_ms" : "notice_after_ms"] = percentile(end_ms, 0.5);
}
BENCHMARK(BM_MainThreadBesideASilentProgram)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The application installed into `prefix` as `cmake --install` puts it; false when that failed.
bool install_into(const fs::path& prefix) {
  return testing::run_command("cmake --install " + testing::shell_quote(testing::build_dir()) + " --prefix " +
                              testing::shell_quote(prefix.string()) + " >/dev/null 2>&1") == 0;
}

// Starts the installed `exe` over the data root `data`, its standard error into `err`.
pid_t start_installed(const fs::path& exe, const fs::path& data, const fs::path& err = "/dev/null") {
  std::string env = "KESTRUNE_DATA_DIR=" + data.string();  // made before the fork: the child only execs
  const pid_t pid = fork();
  if (pid == 0) {
    ::putenv(env.data());
    ::freopen(err.c_str(), "w", stderr);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The bus connection of `pid` once it serves its status menu with its items, or "" after 20 s.
std::string status_menu_of(GDBusConnection* bus, pid_t pid) {
  const auto t0 = std::chrono::steady_clock::now();
  std::string name;
  while (std::chrono::steady_clock::now() - t0 < 20s) {
    if (name.empty()) name = corvane::app::testing_desktop::bus_name_of(bus, pid);
    if (!name.empty() && !corvane::app::testing_desktop::layout(bus, name).children.empty()) return name;
    std::this_thread::sleep_for(2ms);
  }
  return "";
}

// Milliseconds from a termination signal to `pid`'s end, reaped.
double quit_ms(pid_t pid) {
  const auto asked = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
}

// The installed application from exec to its status menu answering on the session bus.
void BM_StartToStatusItem(benchmark::State& state) {
  if (!std::getenv("CORVANE_DESKTOP_SESSION")) {
    state.SkipWithError("needs the private desktop session");
    return;
  }
  testing::TempDir dir("corvane-bench-start");
  const fs::path prefix = dir.path() / "prefix";
  if (!install_into(prefix)) {
    state.SkipWithError("install failed");
    return;
  }
  testing::write_file(dir.path() / "data/config.json", R"({"onboarding_completed": true})");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::vector<double> ms, quits;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = start_installed(prefix / "bin/CorvaneApp", dir.path() / "data");
    std::string name;
    while (name.empty() && std::chrono::steady_clock::now() - t0 < 20s) {
      name = corvane::app::testing_desktop::bus_name_of(bus, pid);
      if (name.empty()) std::this_thread::sleep_for(2ms);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    quits.push_back(quit_ms(pid));
    if (name.empty()) {
      state.SkipWithError("the status menu never appeared");
      break;
    }
  }
  g_object_unref(bus);
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  // From the termination signal to the process's end, idle: a quit while the core works adds at
  // most the second the application waits for it.
  state.counters["quit_p50_ms"] = percentile(quits, 0.50);
  state.counters["quit_max_ms"] = percentile(quits, 1.0);
}
BENCHMARK(BM_StartToStatusItem)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The processor time of `pid` and every process below it so far.
double cpu_of_tree(pid_t pid) {
  double total = 0;
  for (const auto& p : testing::processes_under(pid)) total += p.cpu_seconds;
  return total;
}

// The installed application's quit after use: the demonstration models (random-weight
// recognisers, the real worker with the tiny language model), the workbench opened from the status
// menu, and `state.range(0)` dictations by right Alt with speech in the microphone, which load the
// recognisers, the voice detector and the language-model worker; then, once all is quiet, from
// the termination signal to the process's end.
void BM_QuitAfterUse(benchmark::State& state) {
  const char* fifo = std::getenv("CORVANE_MIC_FIFO");
  if (!std::getenv("CORVANE_DESKTOP_SESSION") || !fifo) return state.SkipWithError("needs the private desktop session");
  testing::TempDir dir("corvane-bench-quit");
  const fs::path prefix = dir.path() / "prefix", models = dir.path() / "data/models";
  if (!install_into(prefix)) return state.SkipWithError("install failed");
  if (!fs::exists(prefix / "lib/corvane/llm/corvane-llm-worker")) return state.SkipWithError("no worker built");
  fs::create_directories(models);
  fs::copy_file(testing::silero_model(), models / "vad.onnx");
  fs::copy_file(CORVANE_TINY_MODEL, models / "llm_pro.bin");
  for (uint32_t i = 1; i <= 3; ++i)
    testing::write_tiny_whisper_model((models / ("asr_" + std::to_string(i) + ".bin")).string(), i);
  testing::write_file(models / "demonstration-models.txt", "random weights\n");
  testing::write_file(dir.path() / "data/config.json", R"({"onboarding_completed": true})");
  const fs::path speech = dir.path() / "speech.raw";
  if (testing::run_command("espeak-ng -v zh -w " + testing::shell_quote(dir / "speech.wav") +
                           " 'ni hao, jin tian kai hui' && sox " + testing::shell_quote(dir / "speech.wav") +
                           " -t raw -r 16000 -e signed -b 16 -c 1 " + testing::shell_quote(speech.string())) != 0)
    return state.SkipWithError("espeak-ng or sox failed");
  // PipeWire's pipe source plays what was written in real time: the speech's length and a little more.
  const auto spoken = std::chrono::milliseconds(std::min<std::uintmax_t>(fs::file_size(speech), 65536) / 32 + 300);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  corvane::app::testing_desktop::Injector keys;
  if (!keys.dpy) return state.SkipWithError("no X display");
  constexpr unsigned kRightAlt = 108;
  std::vector<double> quits;
  for (auto _ : state) {
    const pid_t pid = start_installed(prefix / "bin/CorvaneApp", dir.path() / "data", dir / "app.err");
    const std::string menu = status_menu_of(bus, pid);
    if (menu.empty() || !corvane::app::testing_desktop::click_menu_item(
                            bus, menu, corvane::app::testing_desktop::layout(bus, menu).children[0].id)) {
      quit_ms(pid);
      return state.SkipWithError("the status menu never answered");
    }
    // Quiet: a second in which the application and its children used under 20 ms of processor
    // time, the worker running once a dictation started it (a hang limit of 90 s).
    const auto settled = [&](bool worker) {
      const auto limit = std::chrono::steady_clock::now() + 90s;
      for (double before = cpu_of_tree(pid); std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(1s);
        const double now = cpu_of_tree(pid);
        const auto tree = testing::processes_under(pid);
        if (now - before < 0.02 && (!worker || std::any_of(tree.begin(), tree.end(), [](const auto& p) {
              return p.command == "corvane-llm-wor";
            })))
          return true;
        before = now;
      }
      return false;
    };
    bool quiet = settled(false);
    for (int i = 0; quiet && i < state.range(0); ++i) {
      keys.key(kRightAlt, true);
      std::this_thread::sleep_for(400ms);
      (void)testing::run_command("cat " + testing::shell_quote(speech.string()) + " > " + testing::shell_quote(fifo));
      std::this_thread::sleep_for(spoken);
      keys.key(kRightAlt, false);
      quiet = settled(true);
    }
    if (!quiet) {
      quit_ms(pid);
      return state.SkipWithError(("the application never settled: " + testing::read_file(dir / "app.err")).c_str());
    }
    quits.push_back(quit_ms(pid));
  }
  g_object_unref(bus);
  state.counters["quit_p50_ms"] = percentile(quits, 0.50);
  state.counters["quit_max_ms"] = percentile(quits, 1.0);
}
BENCHMARK(BM_QuitAfterUse)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
