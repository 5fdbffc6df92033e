// The whole application on the headless layer with the real core: the scripted recogniser
// answers fixed candidates, the scripted worker fixed replies, Silero decides on speech.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/app/app_delegate.h"
#include "corvane/app/headless/headless_desktop.h"
#include "corvane/app/headless/headless_dispatch.h"
#include "corvane/app/headless/headless_shell.h"
#include "corvane/app/headless/headless_web_view.h"
#include "corvane/app/headless/scripted_audio.h"
#include "corvane/testing/support.h"
#include "corvane_core.h"

namespace corvane::app::testing_app {

namespace fs = std::filesystem;
using nlohmann::json;

// A Chinese sentence from espeak-ng with half a second of silence either side, 16 kHz mono.
inline const std::vector<float>& speech() {
  static const std::vector<float> s = [] {
    corvane::testing::TempDir d;
    return corvane::testing::pad(corvane::testing::make_speech(d, "ni hao, jin tian kai hui", "zh"), 8000, 8000);
  }();
  return s;
}

// What the core was asked for meetings, recorded by `meeting_recording_api()`.
struct MeetingCall {
  std::size_t mic_n = 0;
  std::vector<float> mic;  // the microphone's samples as the core got them
  bool system_null = true;
  std::size_t system_n = 0;
  std::string source_kind, title;
};
struct MeetingScript {
  std::mutex mu;
  std::vector<MeetingCall> calls;
  std::string answer;  // empty: the real core answers
};
inline MeetingScript& meeting_script() {
  static MeetingScript s;
  return s;
}
// The real core, except that meeting calls are recorded and may be answered by the script
// (for the failures the real pipeline gives only when its disk or worker breaks).
inline const CoreApi& meeting_recording_api() {
  static const CoreApi api = [] {
    CoreApi a = CoreApi::real();
    a.process_meeting_pcm = [](void* h, const float* mic, std::size_t mic_n, const float* sys, std::size_t sys_n,
                               const char* kind, const char* title) -> char* {
      MeetingScript& s = meeting_script();
      std::string answer;
      {
        std::lock_guard lock(s.mu);
        s.calls.push_back({mic_n, std::vector<float>(mic, mic + mic_n), sys == nullptr, sys_n, kind, title});
        answer = s.answer;
      }
      if (answer.empty()) return vc_process_meeting_pcm(h, mic, mic_n, sys, sys_n, kind, title);
      return ::strdup(answer.c_str());
    };
    return a;
  }();
  return api;
}

// The scripted recogniser's answer in every slot.
inline constexpr char kSlotScript[] = "segment=二零二四年开会\n";

// Real desktop parts a test puts in place of the headless ones.
struct HarnessOverrides {
  platform::GlobalInputSource* input = nullptr;
  platform::AlertView* alert = nullptr;
  std::optional<fs::path> root;  // the core's data root, else one of the harness's own
};

class AppHarness {
 public:
  // `config` is written as the settings file before the engine starts; `helper` is where the
  // tap helper would be beside the program.
  explicit AppHarness(const json& config = json::object(), std::optional<fs::path> helper = std::nullopt,
                      const CoreApi& api = meeting_recording_api(), HarnessOverrides overrides = {},
                      bool demonstration_models = false)
      : worker_script_("CORVANE_TEST_WORKER_SCRIPT", "reply_file"),
        reply_file_env_("CORVANE_TEST_WORKER_REPLY_FILE", dir.str() + "/reply.json") {
    root = overrides.root.value_or(dir.path() / "root");
    models = dir.path() / "models";
    corvane::testing::write_models_folder(models, kSlotScript);
    corvane::testing::write_file(models / "llm_pro.bin", "weights");
    // The mark scripts/run.sh leaves in the demonstration models' folder.
    if (demonstration_models) corvane::testing::write_file(models / "demonstration-models.txt", "random weights\n");
    if (!config.empty()) corvane::testing::write_file(root / "config.json", config.dump(2) + "\n");
    reply(R"({"ok":true,"ready":true,"text":""})");
    screens.all = {{{0, 0, 1280, 800}, {0, 0, 1280, 770}}};
    accessibility.focused = element;
    resources = dir.path() / "share";
    fs::create_directories(resources / "menubar");
    fs::copy(CORVANE_MENUBAR_DIR, resources / "menubar", fs::copy_options::recursive);

    AppLocations locations;
    locations.core_api = &api;
    locations.core = {.data_root = root.string(),
                      .models_dir = models.string(),
                      .asr_lib_dir = std::string(SCRIPTED_CRISPASR),
                      .llm_worker_path = std::string(SCRIPTED_WORKER),
                      .sherpa_lib_dir = corvane::testing::sherpa_library()};
    locations.resource_dir = resources;
    if (helper) locations.executable = helper->parent_path() / "CorvaneApp";
    if (helper) helper_ = *helper;
    platform::GlobalInputSource& input_source = overrides.input ? *overrides.input : input;
    platform::AlertView& alert_view = overrides.alert ? *overrides.alert : alert;
    AppPlatform platform{dispatch,      status,
                         shell,         input_source,
                         accessibility, pasteboard,
                         screens,       hud_view,
                         popover_view,  alert_view,
                         audio,         decoder,
                         native,        headless::headless_web_view_factory(&view)};
    app = CorvaneAppDelegate::create(platform, locations);
  }
  ~AppHarness() {
    dispatch.drain_background();
    app.reset();
  }

  // The worker's next replies.
  void reply(const std::string& body) { corvane::testing::write_file(dir.path() / "reply.json", body); }
  // Launches and waits for the core's answers the launch asked for.
  void launch() {
    app->applicationDidFinishLaunching();
    settle();
  }
  // Right Option down and up as the global listener reports them.
  void right_option(bool down) {
    input.flags_changed(platform::kKeyOptionRight, down ? platform::kFlagOption : 0);
    dispatch.run_pending();
  }
  void left_option_tap() {
    input.flags_changed(platform::kKeyOption, platform::kFlagOption);
    input.flags_changed(platform::kKeyOption, 0);
    dispatch.run_pending();
  }
  // Once a notice's time is over, a press records with the HUD listening; its release ends it.
  void press_records() {
    dispatch.advance(std::chrono::seconds(3));
    right_option(true);
    EXPECT_TRUE(app->isDictating());
    EXPECT_EQ(hud_view.last.status, "正在聆听...");
    right_option(false);
    settle();
  }
  // The microphone hears `pcm`, in blocks as a device delivers them; during a meeting each once
  // the (virtual) time it lasts has passed, as the meeting's clock expects.
  void speak(const std::vector<float>& pcm) {
    for (std::size_t i = 0; i < pcm.size(); i += 2048) {
      const std::size_t n = std::min<std::size_t>(2048, pcm.size() - i);
      if (app->isRecordingMeeting()) dispatch.advance(std::chrono::nanoseconds(n * 62'500));
      audio.deliver(std::span<const float>(pcm).subspan(i, n));
    }
  }
  // A helper that waits for "<helper>.go" before it plays `samples` samples of sound (none 0.0)
  // plays them now, as the meeting's clock gives them time, and they are in the system track when
  // this returns.
  bool let_helper_play(std::size_t samples) {
    const fs::path go = helper_.string() + ".go";
    dispatch.advance(std::chrono::nanoseconds(samples * 62'500));
    corvane::testing::write_file(go, "");
    bool played = false;
    // A hang limit only: a loaded machine may take seconds to start the helper's stream.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!played && std::chrono::steady_clock::now() < limit) {
      std::vector<float> got;
      app->sysTap().copy_received(0, got);
      played =
          static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [](float x) { return x != 0; })) >= samples;
      if (!played) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs::remove(go);
    EXPECT_TRUE(played) << "the helper's sound never reached the system track";
    return played;
  }
  // Waits for the background jobs and runs what they queued on the main thread.
  void settle() { dispatch.drain_background(); }
  // Starts a meeting from the page; the answer once it came (a consent alert that is still
  // open leaves it pending in `started`).
  std::optional<NativeFailure> start_meeting(const std::string& mode) {
    started.reset();
    app->nativeStartMeeting(mode, [this](std::optional<NativeFailure> failure) { started = std::move(failure); });
    // The consent setting comes from the core off the main thread; other jobs go on meanwhile.
    for (int i = 0; i < 10000 && !started && !alert.is_open(); ++i) {
      dispatch.run_pending();
      if (!started && !alert.is_open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(started.has_value() || alert.is_open()) << mode;
    return started.value_or(std::nullopt);
  }
  std::optional<std::optional<NativeFailure>> started;
  json rpc(const std::string& method, const json& params = json::object()) {
    return json::parse(app->bridge().dispatch_rpc(method, params));
  }

  corvane::testing::TempDir dir{"corvane-app"};
  corvane::testing::EnvScope worker_script_;
  corvane::testing::EnvScope reply_file_env_;
  fs::path root, models, resources;
  headless::HeadlessDispatch dispatch{false};
  headless::RecordingStatusItem status;
  headless::ScriptedShell shell;
  headless::HeadlessInputSource input;
  headless::HeadlessAccessibility accessibility;
  std::shared_ptr<headless::ScriptedElement> element = std::make_shared<headless::ScriptedElement>();
  headless::HeadlessPasteboard pasteboard;
  headless::HeadlessScreens screens;
  headless::RecordingHudView hud_view;
  headless::RecordingPopoverView popover_view;
  headless::ScriptedAlertView alert;
  headless::ScriptedAudioInput audio;
  headless::ScriptedMediaDecoder decoder;
  headless::HeadlessNativeActions native;
  headless::HeadlessWebView* view = nullptr;
  std::shared_ptr<CorvaneAppDelegate> app;

 private:
  fs::path helper_;
};

}  // namespace corvane::app::testing_app
