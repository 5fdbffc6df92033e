// The application's share of a dictation and its start-up, without recogniser or model time.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "corvane/app/app_delegate.h"
#include "corvane/app/headless/headless_desktop.h"
#include "corvane/app/headless/headless_dispatch.h"
#include "corvane/app/headless/headless_shell.h"
#include "corvane/app/headless/headless_web_view.h"
#include "corvane/app/headless/scripted_audio.h"
#include "corvane/testing/support.h"
#include "dbus_menu_probe.h"

namespace {
using namespace corvane;
using namespace corvane::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

void BM_KeyReleaseToDeliveredText(benchmark::State& state) {
  testing::TempDir dir("corvane-bench-flow");
  testing::write_file(dir.path() / "root/config.json", R"({"onboarding_completed": true})");
  headless::HeadlessDispatch dispatch{false};
  headless::RecordingStatusItem status;
  headless::ScriptedShell shell;
  headless::HeadlessInputSource input;
  headless::HeadlessAccessibility ax;
  auto element = std::make_shared<headless::ScriptedElement>();
  ax.focused = element;
  headless::HeadlessPasteboard pasteboard;
  headless::HeadlessScreens screens;
  screens.all = {{{0, 0, 1280, 800}, {0, 0, 1280, 770}}};
  headless::RecordingHudView hud;
  headless::RecordingPopoverView popover;
  headless::ScriptedAlertView alert;
  headless::ScriptedAudioInput audio;
  headless::ScriptedMediaDecoder decoder;
  headless::HeadlessNativeActions native;
  headless::HeadlessWebView* view = nullptr;
  AppLocations locations;
  locations.core_api = &instant_dictation_api();
  locations.core.data_root = (dir.path() / "root").string();
  locations.resource_dir = fs::path(CORVANE_MENUBAR_DIR).parent_path();
  auto app =
      CorvaneAppDelegate::create(AppPlatform{dispatch, status, shell, input, ax, pasteboard, screens, hud, popover,
                                             alert, audio, decoder, native, headless::headless_web_view_factory(&view)},
                                 locations);
  app->applicationDidFinishLaunching();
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
    while (element->value->empty()) dispatch.drain_background();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_KeyReleaseToDeliveredText)->Iterations(200)->Unit(benchmark::kMillisecond);

// The installed application from exec to its status menu answering on the session bus.
void BM_StartToStatusItem(benchmark::State& state) {
  if (!std::getenv("CORVANE_DESKTOP_SESSION")) {
    state.SkipWithError("needs the private desktop session");
    return;
  }
  testing::TempDir dir("corvane-bench-start");
  const fs::path prefix = dir.path() / "prefix";
  if (testing::run_command("cmake --install " + testing::shell_quote(testing::build_dir()) + " --prefix " +
                           testing::shell_quote(prefix.string()) + " >/dev/null 2>&1") != 0) {
    state.SkipWithError("install failed");
    return;
  }
  testing::write_file(dir.path() / "data/config.json", R"({"onboarding_completed": true})");
  const std::string data = "KESTRUNE_DATA_DIR=" + (dir.path() / "data").string();
  const std::string exe = (prefix / "bin/CorvaneApp").string();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      ::putenv(const_cast<char*>(data.c_str()));
      ::freopen("/dev/null", "w", stderr);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string name;
    while (name.empty() && std::chrono::steady_clock::now() - t0 < 20s) {
      name = corvane::app::testing_desktop::bus_name_of(bus, pid);
      if (name.empty()) std::this_thread::sleep_for(2ms);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (name.empty()) {
      state.SkipWithError("the status menu never appeared");
      break;
    }
  }
  g_object_unref(bus);
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_StartToStatusItem)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
