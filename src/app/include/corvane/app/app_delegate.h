// The application's spine: it owns every component, reads the user's settings from the core,
// keeps the status menu and its icon, and wires the dictation, the selection translation and the
// meetings to the hotkeys, the menu and the page; it runs the import itself. Every operation runs
// on the main thread unless its comment says otherwise.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/app/core_bridge.h"
#include "corvane/app/dictation/delivery.h"
#include "corvane/app/dictation/dictation_flow.h"
#include "corvane/app/dictation/hotkeys.h"
#include "corvane/app/dictation/selection_translation.h"
#include "corvane/app/meeting/meeting_recorder.h"
#include "corvane/app/meeting/meeting_recordings.h"
#include "corvane/app/meeting/mic_capture_session.h"
#include "corvane/app/meeting/system_audio_tap_session.h"
#include "corvane/app/panels.h"
#include "corvane/app/platform/accessibility.h"
#include "corvane/app/platform/app_shell.h"
#include "corvane/app/platform/audio_input.h"
#include "corvane/app/platform/dispatch.h"
#include "corvane/app/platform/global_input.h"
#include "corvane/app/platform/media_decoder.h"
#include "corvane/app/platform/native_actions.h"
#include "corvane/app/platform/panel_views.h"
#include "corvane/app/platform/pasteboard.h"
#include "corvane/app/platform/screens.h"
#include "corvane/app/platform/status_item.h"
#include "corvane/app/platform/web_view.h"
#include "corvane/app/workbench_window_controller.h"

namespace corvane::app {

// One output mode of the status menu: its settings id and its title.
struct OutputMode {
  std::string_view id;
  std::string_view title;
};
// The output modes in menu order.
inline constexpr std::array<OutputMode, 8> kOutputModes = {{
    {"stream_polished", "中文智能润色"},
    {"stream_faithful", "中文忠实听写"},
    {"translate_en", "中译英实时输入"},
    {"translate_ja", "中译日实时输入"},
    {"translate_ko", "中译韩实时输入"},
    {"translate_ru", "中译俄实时输入"},
    {"translate_es", "中译西实时输入"},
    {"translate_fr", "中译法实时输入"},
}};

// Shown until the core's brand record names the product.
inline constexpr char kBuiltInBrandName[] = "Corvane";

// Failures the page sees for meetings and imports.
inline constexpr char kMeetingAlreadyRecording[] = "已有正在进行的会议录制";  // code 1
inline constexpr char kMeetingConsentRefused[] = "用户取消了会议录制";        // code 2
// A meeting cannot take the microphone from a running dictation (the session is shared).
inline constexpr char kMeetingWhileDictating[] = "正在语音输入，请结束听写后再开始会议录制";
// The question the menu's quit asks while a meeting records or is transcribed.
inline constexpr char kQuitWhileRecordingTitle[] = "会议正在录制，确定退出？";
inline constexpr char kQuitWhileTranscribingTitle[] = "会议正在转写，确定退出？";
inline constexpr char kQuitKeepsRecording[] = "录音会保留在本机，下次启动后可在会议页转写。";
inline constexpr char kQuitConfirm[] = "退出";
// While the disk refuses the recording meeting's tracks the quit says what it would lose instead,
// and offers to wait until the disk has taken them (the quit then follows) or to quit at once.
std::string quit_loses_text(double seconds);
inline constexpr char kQuitWaitForDisk[] = "等待写入后退出";
inline constexpr char kQuitAnyway[] = "仍然退出";
// The import chooser's confirm button.
inline constexpr char kImportPrompt[] = "导入并转写";

// The desktop the application runs on; every member outlives the delegate.
struct AppPlatform {
  platform::Dispatch& dispatch;
  platform::StatusItem& status_item;
  platform::AppShell& shell;
  platform::GlobalInputSource& input;
  platform::AccessibilityAccess& accessibility;
  platform::Pasteboard& pasteboard;
  platform::Screens& screens;
  platform::HudView& hud_view;
  platform::PopoverView& popover_view;
  platform::AlertView& alert_view;
  platform::AudioInput& audio_input;
  platform::MediaDecoder& media_decoder;
  platform::NativeActions& native_actions;
  platform::WebViewFactory make_web_view;
};

// Where the application's parts are. The installed application passes no core location.
struct AppLocations {
  const CoreApi* core_api = &CoreApi::real();
  CoreLocations core;
  std::optional<std::filesystem::path> private_dir;   // the install's private library folder
  std::optional<std::filesystem::path> resource_dir;  // holds "menubar/..." icon images
  std::optional<std::filesystem::path> executable;    // this program; corvane-audio-tap is looked for beside it
};

class CorvaneAppDelegate : public WorkbenchNativeDelegate, public std::enable_shared_from_this<CorvaneAppDelegate> {
 public:
  // Builds the components and the bridge, and starts creating the engine on the background
  // pool. Main thread.
  static std::shared_ptr<CorvaneAppDelegate> create(AppPlatform platform, AppLocations locations);
  ~CorvaneAppDelegate() override;

  // Starts the hotkeys (a dictation says the engine is starting until the settings are read, and
  // the selection chord is taken once they are), reads the settings, builds the status menu and
  // opens the workbench while onboarding is not completed.
  void applicationDidFinishLaunching();

  // Menu actions.
  void openWorkbench();
  void togglePrivateMode();
  // Ends the application; a meeting recording is closed on disk first. No question asked.
  void quitApp();
  // Says at the start, once, what a quit could not keep of the meetings it left on disk.
  void sayLossesAtQuit();
  // The menu's quit: while a meeting records or is transcribed it asks first, saying the
  // recording is kept.
  void requestQuit();
  void selectMode(const std::optional<std::string>& represented);

  // Launch and settings steps. The core is asked off the main thread: the settings change
  // when its answer comes back.
  void loadConfigFromCore();
  void buildStatusMenu();
  void installHotkeyHandlers();
  // Tells an open workbench that how the models or the selection chord stand may have changed.
  void pageStateChanged();
  // Whether an answer to "config.get" leaves the onboarding to do (any unusable answer does).
  static bool onboarding_pending(std::string_view config_answer);
  void refreshStatusIcon();
  void togglePrivateModeFromHotkey();

  // Dictation and selection translation, with the delegate's mode, settings and private flag.
  void startDictation();
  void stopDictation(std::uint64_t presses);
  void translateSelectionAtPoint(platform::Point point);

  // The workbench's native side.
  void nativeStartMeeting(const std::string& mode, NativeStartCompletion completion) override;
  void nativeStopMeeting(NativeCompletion completion) override;
  void nativeImportAudioFile(NativeCompletion completion) override;
  void nativeConfigDidUpdate() override;
  Result<std::vector<platform::InputDevice>> nativeInputDevices() override;
  platform::ChordState nativeSelectionChordState() override;
  NativeMeetingState nativeMeetingState() override;
  std::vector<UnfinishedRecording> nativeUnfinishedRecordings() override;
  void nativeTranscribeRecording(const std::string& name, NativeCompletion completion) override;
  void nativeDeleteRecording(const std::string& name, NativeDeleteCompletion completion) override;

  // The process is about to end (a quit, a termination signal, the display gone): a meeting
  // still recording stops, its tracks are closed whole on disk and their places are said on
  // standard error, and no system-audio helper outlives the process: each has
  // SystemAudioTapSession::kQuitGrace to end, then is killed. Answers the files kept. Main
  // thread, or the thread that found the display gone while the process ends.
  std::vector<std::filesystem::path> closeMeetingForExit();

  // State, read by tests and the benchmarks.
  bool isPrivateMode() const { return isPrivateMode_; }
  bool isDictating() const { return dictation_->dictating(); }
  bool isRecordingMeeting() const { return meetings_->recording(); }
  const std::string& activeMeetingMode() const { return meetings_->mode(); }
  const std::string& currentMode() const { return currentMode_; }
  const std::string& brandName() const { return brandName_; }
  const std::string& selectionTarget() const { return selectionTarget_; }
  bool hasWorkbench() const { return workbench_ != nullptr; }
  CoreBridge& bridge() { return *bridge_; }
  HotkeyManager& hotkeys() { return hotkeys_; }
  DictationHudPanel& hud() { return hud_; }
  SelectionTranslatePopover& popover() { return popover_; }
  MicCaptureSession& mic() { return mic_; }
  SystemAudioTapSession& sysTap() { return sysTap_; }

 private:
  CorvaneAppDelegate(AppPlatform platform, AppLocations locations);
  // Runs `work` on the core off the main thread, then `then` with its answer on the main thread
  // while the delegate lives.
  template <typename Work, typename Then>
  void askCore(Work work, Then then);
  // Applies a "bootstrap" answer unless one asked for later was applied already.
  void applyConfig(std::string_view bootstrap_answer, std::uint64_t asked);
  void readPage();
  void startMeetingWithConsent(const std::string& mode, std::string_view config_answer,
                               NativeStartCompletion completion);
  void activateMenuItem(platform::MenuItemId id);
  void setModeStates();
  // Starts the meeting once consent is given; a failure when it cannot start.
  std::optional<NativeFailure> beginMeeting(const std::string& mode);
  void pickAudioFile(NativeCompletion completion);
  // `completion` with the outcome said: an empty meeting says why, and a closed workbench leaves
  // the HUD to say what became of it.
  NativeCompletion sayingOutcome(NativeCompletion completion, bool imported);
  void importChosenFile(std::optional<std::filesystem::path> file, NativeCompletion completion);

  AppPlatform platform_;
  AppLocations locations_;
  std::shared_ptr<CoreBridge> bridge_;
  MicCaptureSession mic_;
  SystemAudioTapSession sysTap_;
  // Uses mic_ and sysTap_, so it is declared after them and goes first.
  std::shared_ptr<MeetingRecorder> meetings_;
  HotkeyManager hotkeys_;
  DictationHudPanel hud_;
  SelectionTranslatePopover popover_;
  DeliveryEngine delivery_;
  // Use the components above, so they are declared after them and go first.
  std::shared_ptr<DictationFlow> dictation_;
  std::shared_ptr<SelectionTranslation> translation_;
  std::shared_ptr<WorkbenchWindowController> workbench_;
  bool isPrivateMode_ = false;
  std::string currentMode_ = "stream_polished";
  std::string brandName_ = kBuiltInBrandName;
  std::string selectionTarget_ = "auto";
  DictationModels models_;
  bool statusMenuBuilt_ = false;                       // check states are set only on a menu that exists
  std::uint64_t configAsked_ = 0, configApplied_ = 0;  // settings reads by the order they were asked
  std::optional<std::string> page_;                    // the workbench page, read once
  bool pageAsked_ = false, pageRead_ = false;
  bool workbenchWanted_ = false;  // asked to open before the page was read
  bool quitWhenWritten_ = false;  // the quit waits for the disk to take the recording meeting
  bool lossesAsked_ = false;      // the kept meetings a quit could not keep whole were looked for
};

template <typename Work, typename Then>
void CorvaneAppDelegate::askCore(Work work, Then then) {
  ask_core(platform_.dispatch, weak_from_this(), bridge_, std::move(work), std::move(then));
}

}  // namespace corvane::app
