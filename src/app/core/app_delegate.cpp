#include "corvane/app/app_delegate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "corvane/app/audio_file_decoder.h"
#include "corvane/app/dictation/dictation_notices.h"
#include "corvane/app/install_paths.h"
#include "corvane/app/meeting/meeting_recordings.h"
#include "corvane/common/json.h"
#include "corvane/common/utf8.h"

namespace corvane::app {
namespace {

using Json = nlohmann::json;

// Menu item ids; the mode items follow kFirstModeItem in table order.
enum : platform::MenuItemId {
  kOpenWorkbenchItem = 1,
  kModeMenuItem,
  kPrivateItem,
  kQuitItem,
  kFirstModeItem = 100,
};

platform::MenuItemId mode_item(std::size_t index) { return kFirstModeItem + static_cast<platform::MenuItemId>(index); }

platform::MenuEntry menu_item(platform::MenuItemId id, std::string title, std::string key_equivalent = {}) {
  platform::MenuEntry e;
  e.id = id;
  e.title = std::move(title);
  e.key_equivalent = std::move(key_equivalent);
  return e;
}

platform::StatusImage symbol_image(platform::StatusSymbol symbol, std::string description, bool red) {
  platform::StatusImage image;
  image.symbol = symbol;
  image.accessibility_description = std::move(description);
  image.tint_red = red;
  return image;
}

// Members of the core's answers that are missing or of another type count as absent: the defaults stay.
const Json* object_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The "data" object of a core answer, or nothing.
std::optional<Json> answer_data(std::string_view answer_text) {
  auto answer = corvane::json::parse_object(answer_text);
  const Json* data = answer ? object_member(*answer, "data") : nullptr;
  if (!data) return std::nullopt;
  return *data;
}

// Whether the recogniser of `offline_tier` has its models, by the core's pack status; a status
// that does not say counts as installed (the core then says what is missing).
bool recogniser_installed(const Json& runtime, std::string_view offline_tier) {
  auto packs = runtime.find("packs");
  if (packs == runtime.end() || !packs->is_array()) return true;
  const char* wanted = is_light_recogniser(offline_tier) ? "lite" : "pro";
  for (const Json& pack : *packs) {
    if (!pack.is_object() || string_member(pack, "pack_id") != wanted) continue;
    auto missing = pack.find("missing_files");
    if (missing == pack.end() || !missing->is_array()) return true;
    return std::none_of(missing->begin(), missing->end(),
                        [](const Json& f) { return f.is_string() && f.get<std::string>().starts_with("asr_"); });
  }
  return true;
}

}  // namespace

std::shared_ptr<CorvaneAppDelegate> CorvaneAppDelegate::create(AppPlatform platform, AppLocations locations) {
  auto delegate =
      std::shared_ptr<CorvaneAppDelegate>(new CorvaneAppDelegate(std::move(platform), std::move(locations)));
  // Creating the engine reads the settings and the models folder: the main thread does not wait
  // for it, and the launch's settings read, the first call, waits on the pool instead.
  delegate->platform_.dispatch.post_background([bridge = delegate->bridge_] { bridge->start_engine(); });
  std::weak_ptr<CorvaneAppDelegate> weak = delegate;
  DictationFlow& dictation = *delegate->dictation_;
  dictation.on_recording_changed = [weak] {
    if (auto self = weak.lock()) self->refreshStatusIcon();
  };
  dictation.on_delivered = [weak] {
    if (auto self = weak.lock(); self && self->workbench_) self->workbench_->notifyRefresh();
  };
  // The core loads its models for the first dictation and translation it is asked for.
  dictation.on_answered = [weak] {
    if (auto self = weak.lock()) self->pageStateChanged();
  };
  delegate->translation_->on_answered = dictation.on_answered;
  dictation.on_models_missing = [weak] {
    if (auto self = weak.lock()) self->loadConfigFromCore();
  };
  return delegate;
}

CorvaneAppDelegate::CorvaneAppDelegate(AppPlatform platform, AppLocations locations)
    : platform_(std::move(platform)), locations_(std::move(locations)),
      bridge_(std::make_shared<CoreBridge>(*locations_.core_api, locations_.core, locations_.private_dir)),
      mic_(platform_.audio_input), meetings_(MeetingRecorder::create(platform_.dispatch, bridge_, mic_, sysTap_)),
      hotkeys_(platform_.dispatch, platform_.input), hud_(platform_.dispatch, platform_.screens, platform_.hud_view),
      popover_(platform_.screens, platform_.popover_view, platform_.pasteboard),
      delivery_(platform_.dispatch, platform_.accessibility, platform_.pasteboard),
      dictation_(DictationFlow::create(platform_.dispatch, bridge_, mic_, hud_, delivery_, platform_.accessibility)),
      translation_(
          SelectionTranslation::create(platform_.dispatch, bridge_, popover_, delivery_, platform_.accessibility)) {}

CorvaneAppDelegate::~CorvaneAppDelegate() { mic_.set_on_rms_level({}); }

// ---- Launch, settings and the status menu ------------------------------------------------

void CorvaneAppDelegate::applicationDidFinishLaunching() {
  // An accessory application: no window and no taskbar entry exist until the workbench opens.
  // The keys answer at once, the dictation saying the engine is starting; no chord is taken from
  // other programs before the settings name it.
  const std::optional<HotkeyChord> defaultChord = hotkeys_.selectionChord;
  hotkeys_.selectionChord.reset();
  installHotkeyHandlers();
  // The settings come from the core off the main thread; the menu is built with their answer.
  const std::uint64_t asked = ++configAsked_;
  askCore(
      [](CoreBridge& bridge) {
        std::string config = bridge.dispatch_rpc("config.get");
        return std::make_pair(bridge.dispatch_rpc("bootstrap"), std::move(config));
      },
      [asked, defaultChord](CorvaneAppDelegate& self, std::pair<std::string, std::string> answers) {
        // An answer without settings keeps the manager's own chord.
        if (self.configApplied_ == 0) self.hotkeys_.selectionChord = defaultChord;
        self.applyConfig(answers.first, asked);
        self.hotkeys_.takeSelectionChord();
        self.dictation_->set_ready();
        self.buildStatusMenu();
        self.popover_.onReplaceRequested = [weak = self.weak_from_this()](const std::string& translation,
                                                                          SelectionTranslatePopover::Request request) {
          if (auto me = weak.lock()) me->translation_->replace(translation, request, me->isPrivateMode_);
        };
        if (onboarding_pending(answers.second)) self.openWorkbench();
      });
  // The page is read once, off the main thread, and kept for every load and reload.
  readPage();
}

void CorvaneAppDelegate::loadConfigFromCore() {
  const std::uint64_t asked = ++configAsked_;
  askCore([](CoreBridge& bridge) { return bridge.dispatch_rpc("bootstrap"); },
          [asked](CorvaneAppDelegate& self, std::string answer) {
            self.applyConfig(answer, asked);
            self.setModeStates();
          });
}

void CorvaneAppDelegate::applyConfig(std::string_view bootstrap_answer, std::uint64_t asked) {
  // Answers can overtake each other: one asked before the last applied is older than it.
  if (asked < configApplied_) return;
  configApplied_ = asked;
  const std::optional<Json> data = answer_data(bootstrap_answer);
  if (!data) return;
  if (const Json* brand = object_member(*data, "brand")) {
    if (auto name = string_member(*brand, "display_name_zh")) brandName_ = *name;
  }
  // Meeting tracks live under the core's own data root, whatever decided it.
  const Json* runtime = object_member(*data, "runtime");
  if (runtime) {
    if (auto root = string_member(*runtime, "data_root"); root && !root->empty()) {
      meetings_->set_folder(meeting_recordings_dir(*root));
      if (!std::exchange(lossesAsked_, true)) sayLossesAtQuit();
    }
    models_.demonstration = bool_member(*runtime, "demo_models").value_or(false);
    dictation_->set_models(models_);
  }
  const Json* config = object_member(*data, "config");
  if (!config) return;
  currentMode_ = string_member(*config, "realtime_mode").value_or("stream_polished");
  hotkeys_.gestureMode = string_member(*config, "dictation_gesture").value_or("hold");
  hotkeys_.selectionChord = HotkeyChord::parse(string_member(*config, "selection_translate_hotkey").value_or("ctrl+t"));
  hotkeys_.takeSelectionChord();
  hotkeys_.autoSelectionOnMouseUp = bool_member(*config, "selection_translate_auto_in_translate_mode").value_or(true) &&
                                    currentMode_.starts_with("translate_");
  selectionTarget_ = string_member(*config, "selection_translate_target").value_or("auto");
  models_.offline_tier = string_member(*config, "offline_tier").value_or("");
  models_.recogniser_installed = !runtime || recogniser_installed(*runtime, models_.offline_tier);
  dictation_->set_models(models_);
  // Taken by the next recording; one running now keeps its input.
  mic_.set_device(string_member(*config, "input_device").value_or(""));
}

void CorvaneAppDelegate::buildStatusMenu() {
  refreshStatusIcon();
  std::vector<platform::MenuEntry> modes;
  for (std::size_t i = 0; i < kOutputModes.size(); ++i) {
    platform::MenuEntry e = menu_item(mode_item(i), std::string(kOutputModes[i].title));
    e.state = kOutputModes[i].id == currentMode_;
    e.represented = std::string(kOutputModes[i].id);
    modes.push_back(std::move(e));
  }
  platform::MenuEntry separator;
  separator.separator = true;
  std::vector<platform::MenuEntry> menu;
  menu.push_back(menu_item(kOpenWorkbenchItem, "打开 " + brandName_ + " 工作台", ","));
  menu.push_back(separator);
  platform::MenuEntry modeMenu = menu_item(kModeMenuItem, "语音输出模式");
  modeMenu.has_action = false;
  modeMenu.submenu = std::move(modes);
  menu.push_back(std::move(modeMenu));
  platform::MenuEntry privateItem = menu_item(kPrivateItem, "私密模式（左 Alt 轻点切换）");
  privateItem.state = isPrivateMode_;
  menu.push_back(std::move(privateItem));
  menu.push_back(separator);
  menu.push_back(menu_item(kQuitItem, "退出 " + brandName_, "q"));
  platform_.status_item.set_menu(menu, [weak = weak_from_this()](platform::MenuItemId item) {
    if (auto self = weak.lock()) self->activateMenuItem(item);
  });
  statusMenuBuilt_ = true;
}

void CorvaneAppDelegate::activateMenuItem(platform::MenuItemId id) {
  switch (id) {
    case kOpenWorkbenchItem: openWorkbench(); return;
    case kPrivateItem: togglePrivateMode(); return;
    case kQuitItem: requestQuit(); return;
    default: break;
  }
  if (id >= kFirstModeItem && id < mode_item(kOutputModes.size()))
    selectMode(std::string(kOutputModes[static_cast<std::size_t>(id - kFirstModeItem)].id));
}

void CorvaneAppDelegate::pageStateChanged() {
  if (workbench_) workbench_->notifyStateChanged();
}

void CorvaneAppDelegate::installHotkeyHandlers() {
  std::weak_ptr<CorvaneAppDelegate> weak = weak_from_this();
  hotkeys_.onDictationStart = [weak] {
    if (auto self = weak.lock()) self->startDictation();
  };
  hotkeys_.onDictationStop = [weak](std::uint64_t presses) {
    if (auto self = weak.lock()) self->stopDictation(presses);
  };
  hotkeys_.onPrivateModeToggle = [weak] {
    if (auto self = weak.lock()) self->togglePrivateModeFromHotkey();
  };
  hotkeys_.onSelectionTranslateTriggered = [weak](platform::Point point) {
    if (auto self = weak.lock()) self->translateSelectionAtPoint(point);
  };
  hotkeys_.onSelectionChordStateChanged = [weak] {
    if (auto self = weak.lock()) self->pageStateChanged();
  };
  // A refused listener is not reported: the page's permission view shows it.
  (void)hotkeys_.start();
}

bool CorvaneAppDelegate::onboarding_pending(std::string_view config_answer) {
  const std::optional<Json> config = answer_data(config_answer);
  return !config || !bool_member(*config, "onboarding_completed").value_or(false);
}

void CorvaneAppDelegate::readPage() {
  if (pageAsked_) return;
  pageAsked_ = true;
  askCore([](CoreBridge& bridge) { return bridge.ui_html(); },
          [](CorvaneAppDelegate& self, std::optional<std::string> page) {
            self.page_ = std::move(page);
            self.pageRead_ = true;
            if (self.workbenchWanted_) self.openWorkbench();
          });
}

void CorvaneAppDelegate::openWorkbench() {
  // The window opens once the page is at hand, so no load waits for the core.
  if (!pageRead_) {
    workbenchWanted_ = true;
    readPage();
    return;
  }
  workbenchWanted_ = false;
  if (!workbench_) {
    WorkbenchCore core;
    core.dispatch_rpc = [bridge = bridge_](const std::string& method, const Json& params) {
      return bridge->dispatch_rpc(method, params);
    };
    core.ui_html = [weak = weak_from_this()]() -> std::optional<std::string> {
      auto self = weak.lock();
      return self ? self->page_ : std::nullopt;
    };
    workbench_ = WorkbenchWindowController::create(platform_.dispatch, std::move(core), platform_.native_actions,
                                                   platform_.make_web_view);
    workbench_->setNativeDelegate(weak_from_this());
  }
  workbench_->showAndFocus();
}

void CorvaneAppDelegate::refreshStatusIcon() {
  platform::StatusItem& item = platform_.status_item;
  if (!item.has_button()) return;
  // Our own image when it loads, else the symbol: desktop themes draw symbols in the panel's
  // colour and cannot tint them, so the red states carry their red in the file.
  const auto show = [&](platform::StatusImage image, const char* own_file) {
    std::error_code ec;
    if (locations_.resource_dir && std::filesystem::is_directory(*locations_.resource_dir, ec)) {
      platform::StatusImage own = image;
      own.file = *locations_.resource_dir / "menubar" / own_file;
      own.template_image = !image.tint_red;
      if (item.show_image(own)) return;
    }
    item.show_image(image);
  };
  if (dictation_->dictating() || meetings_->recording()) {
    show(symbol_image(platform::StatusSymbol::record, "Recording", true), "dark/recording.png");
    return;
  }
  if (isPrivateMode_)
    show(symbol_image(platform::StatusSymbol::lock, brandName_, true), "dark/private_idle.png");
  else
    show(symbol_image(platform::StatusSymbol::waveform, brandName_, false), "light/idle_00.png");
}

void CorvaneAppDelegate::setModeStates() {
  if (!statusMenuBuilt_) return;
  for (std::size_t i = 0; i < kOutputModes.size(); ++i)
    platform_.status_item.set_state(mode_item(i), kOutputModes[i].id == currentMode_);
}

void CorvaneAppDelegate::selectMode(const std::optional<std::string>& represented) {
  if (!represented) return;
  currentMode_ = *represented;
  setModeStates();
  const std::uint64_t asked = ++configAsked_;
  askCore(
      [mode = *represented](CoreBridge& bridge) {
        // The update's answer is not read: the bootstrap that follows shows what the core stored.
        (void)bridge.dispatch_rpc("config.update", {{"realtime_mode", mode}});
        return bridge.dispatch_rpc("bootstrap");
      },
      [asked](CorvaneAppDelegate& self, std::string answer) {
        self.applyConfig(answer, asked);
        self.setModeStates();
        if (self.workbench_) self.workbench_->notifyRefresh();
      });
}

void CorvaneAppDelegate::togglePrivateMode() {
  isPrivateMode_ = !isPrivateMode_;
  if (statusMenuBuilt_) platform_.status_item.set_state(kPrivateItem, isPrivateMode_);
  refreshStatusIcon();
}

void CorvaneAppDelegate::togglePrivateModeFromHotkey() { togglePrivateMode(); }

std::string quit_loses_text(double seconds) {
  return "磁盘空间不足，还有 " + std::to_string(std::max(1L, std::lround(std::ceil(seconds)))) +
         " 秒会议录音未能写入磁盘，现在退出会丢失这些录音。";
}

void CorvaneAppDelegate::requestQuit() {
  const NativeMeetingState meeting = meetings_->state();
  if (!meeting.recording && meeting.transcribing == 0) return quitApp();
  platform::AlertSpec spec;
  spec.message = meeting.recording ? kQuitWhileRecordingTitle : kQuitWhileTranscribingTitle;
  const std::optional<double> unwritten = meetings_->unwritten_seconds();
  spec.informative = unwritten ? quit_loses_text(*unwritten) : kQuitKeepsRecording;
  // A recording the disk refuses can be waited for; a stopped meeting's transcription is not.
  const bool may_wait = unwritten && meeting.recording;
  spec.buttons = may_wait ? std::vector<std::string>{kQuitWaitForDisk, kQuitAnyway}
                          : std::vector<std::string>{kQuitConfirm, "取消"};
  platform_.alert_view.present(spec, [weak = weak_from_this(), may_wait](int button) {
    auto self = weak.lock();
    if (!self || button < 0) return;
    if (!may_wait) {
      if (button == 0) self->quitApp();
      return;
    }
    // Taken already meanwhile, nothing is waited for.
    if (button == 1 || !self->meetings_->unwritten_seconds()) return self->quitApp();
    self->quitWhenWritten_ = true;
  });
}

void CorvaneAppDelegate::quitApp() {
  closeMeetingForExit();
  platform_.shell.quit();
}

void CorvaneAppDelegate::sayLossesAtQuit() {
  meetings_->untold_losses([weak = weak_from_this()](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    std::fprintf(stderr, "CorvaneApp: %s\n", text.c_str());
    if (auto self = weak.lock(); self && !self->dictation_->dictating()) self->dictation_->show_notice(text);
  });
}

std::vector<std::filesystem::path> CorvaneAppDelegate::closeMeetingForExit() {
  std::vector<std::filesystem::path> kept = meetings_->close_for_exit();
  // The readers that would kill a helper ignoring SIGTERM die with the process: it is ended here.
  sysTap_.end_helpers(SystemAudioTapSession::kQuitGrace);
  return kept;
}

void CorvaneAppDelegate::nativeConfigDidUpdate() { loadConfigFromCore(); }

platform::ChordState CorvaneAppDelegate::nativeSelectionChordState() { return hotkeys_.selectionChordState(); }

Result<std::vector<platform::InputDevice>> CorvaneAppDelegate::nativeInputDevices() {
  return platform_.audio_input.devices();
}

NativeMeetingState CorvaneAppDelegate::nativeMeetingState() { return meetings_->state(); }

// ---- Dictation and selection translation -------------------------------------------------

void CorvaneAppDelegate::startDictation() { dictation_->start(isPrivateMode_, meetings_->recording()); }

// The mode and the private flag as the key goes up: a later switch does not reach this dictation.
void CorvaneAppDelegate::stopDictation(std::uint64_t presses) {
  dictation_->stop(currentMode_, isPrivateMode_, [weak = weak_from_this(), presses] {
    auto self = weak.lock();
    return !self || self->hotkeys_.pressedSince(presses);
  });
}

void CorvaneAppDelegate::translateSelectionAtPoint(platform::Point point) {
  translation_->translate_at(point, selectionTarget_, currentMode_);
}

// ---- Meetings and imports ----------------------------------------------------------------

void CorvaneAppDelegate::nativeStartMeeting(const std::string& mode, NativeStartCompletion completion) {
  if (meetings_->recording()) return completion(NativeFailure{kMeetingAlreadyRecording});
  // Starting the shared microphone would throw away the dictation being recorded.
  if (dictation_->dictating()) return completion(NativeFailure{kMeetingWhileDictating});
  askCore([](CoreBridge& bridge) { return bridge.dispatch_rpc("config.get"); },
          [mode, completion = std::move(completion)](CorvaneAppDelegate& self, std::string answer) mutable {
            self.startMeetingWithConsent(mode, answer, std::move(completion));
          });
}

void CorvaneAppDelegate::startMeetingWithConsent(const std::string& mode, std::string_view config_answer,
                                                 NativeStartCompletion completion) {
  const std::optional<Json> config = answer_data(config_answer);
  if (config && bool_member(*config, "dialogue_recording_consent_accepted").value_or(false))
    return completion(beginMeeting(mode));
  RecordingConsentDialog::confirmIfNeeded(
      platform_.alert_view, [weak = weak_from_this(), mode, completion = std::move(completion)](bool accepted) {
        auto self = weak.lock();
        if (!self) return;
        if (!accepted) return completion(NativeFailure{kMeetingConsentRefused});
        // Stored before the meeting starts; the answer is not read.
        self->askCore(
            [](CoreBridge& bridge) {
              return bridge.dispatch_rpc("config.update", {{"dialogue_recording_consent_accepted", true}});
            },
            [mode, completion](CorvaneAppDelegate& me, std::string) { completion(me.beginMeeting(mode)); });
      });
}

std::optional<NativeFailure> CorvaneAppDelegate::beginMeeting(const std::string& mode) {
  // The hotkeys and the page stay live while the consent alert is open: what started
  // meanwhile keeps the microphone.
  if (meetings_->recording()) return NativeFailure{kMeetingAlreadyRecording};
  if (dictation_->dictating()) return NativeFailure{kMeetingWhileDictating};
  // The HUD is not shown during a meeting, so its level bars need no feed.
  mic_.set_on_rms_level({});
  meetings_->set_on_notice([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->workbench_) self->workbench_->notifyRefresh();
  });
  quitWhenWritten_ = false;
  meetings_->set_on_written([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->quitWhenWritten_) self->quitApp();
  });
  const std::optional<std::filesystem::path> helper =
      is_online_meeting_mode(mode) && locations_.executable ? tap_helper_path(*locations_.executable) : std::nullopt;
  if (auto failure = meetings_->start(mode, helper)) return failure;
  refreshStatusIcon();
  return std::nullopt;
}

void CorvaneAppDelegate::nativeStopMeeting(NativeCompletion completion) {
  const bool was_recording = meetings_->recording();
  meetings_->stop(sayingOutcome(std::move(completion), false));
  if (was_recording) refreshStatusIcon();
}

NativeCompletion CorvaneAppDelegate::sayingOutcome(NativeCompletion completion, bool imported) {
  return [weak = weak_from_this(), completion = std::move(completion), imported](NativeResult outcome) {
    if (auto self = weak.lock()) {
      say_why_empty(outcome, self->models_.demonstration);
      const auto line = outcome_headline(outcome, imported);
      // A dictation recording keeps its HUD; the page keeps the outcome for the window's return.
      if (line && !(self->workbench_ && self->workbench_->isOnScreen()) && !self->dictation_->dictating())
        self->dictation_->show_notice(*line);
    }
    completion(std::move(outcome));
  };
}

void CorvaneAppDelegate::nativeImportAudioFile(NativeCompletion completion) {
  platform_.dispatch.post_main([weak = weak_from_this(), completion = std::move(completion)]() mutable {
    if (auto self = weak.lock()) self->pickAudioFile(self->sayingOutcome(std::move(completion), true));
  });
}

void CorvaneAppDelegate::pickAudioFile(NativeCompletion completion) {
  const std::vector<std::string_view> extensions(AudioFileDecoder::supported_extensions.begin(),
                                                 AudioFileDecoder::supported_extensions.end());
  platform_.shell.choose_file(
      kImportPrompt, extensions,
      [weak = weak_from_this(), completion = std::move(completion)](std::optional<std::filesystem::path> file) mutable {
        if (auto self = weak.lock()) self->importChosenFile(std::move(file), std::move(completion));
      });
}

std::vector<UnfinishedRecording> CorvaneAppDelegate::nativeUnfinishedRecordings() { return meetings_->unfinished(); }

void CorvaneAppDelegate::nativeTranscribeRecording(const std::string& name, NativeCompletion completion) {
  meetings_->transcribe(name, sayingOutcome(std::move(completion), false));
}

void CorvaneAppDelegate::nativeDeleteRecording(const std::string& name, NativeDeleteCompletion completion) {
  meetings_->remove(name, std::move(completion));
}

namespace {

// The import's failure as the page shows it; a file that could not be read is named, as the
// user may have picked another than they meant.
std::string import_failure_text(const AudioDecodeError& e, const std::filesystem::path& file) {
  switch (e.kind) {
    case AudioDecodeErrorKind::UnreadableAsset: return "无法读取音视频文件：" + utf8::repair(file.native());
    case AudioDecodeErrorKind::NoAudioTrack: return "文件中未检测到音轨";
    case AudioDecodeErrorKind::ReaderFailed: break;
  }
  return kAudioReadFailed + e.message;
}

}  // namespace

// The job never holds the delegate, so its last reference cannot go on the job's thread: it
// reaches the dispatcher and decoder directly (both outlive it) and tests the weak reference.
void CorvaneAppDelegate::importChosenFile(std::optional<std::filesystem::path> file, NativeCompletion completion) {
  if (!file || file->empty()) {
    completion(Json::object());
    return;
  }
  std::string title = file->stem().string();
  platform::Dispatch& dispatch = platform_.dispatch;
  dispatch.post_background([weak = weak_from_this(), &dispatch, &decoder = platform_.media_decoder, bridge = bridge_,
                            file = std::move(*file), title = std::move(title),
                            completion = std::move(completion)]() mutable {
    if (weak.expired()) return;
    auto samples = AudioFileDecoder::decode_to_16k_mono(decoder, file);
    if (weak.expired()) return;
    if (!samples) {
      dispatch.post_main([completion = std::move(completion), failure = NativeFailure{import_failure_text(
                                                                  samples.error(), file)}] { completion(failure); });
      return;
    }
    std::string answer = bridge->process_meeting_pcm(*samples, std::nullopt, "imported_file", title);
    if (weak.expired()) return;
    dispatch.post_main(
        [answer = std::move(answer), completion = std::move(completion)] { completion(meeting_outcome(answer)); });
  });
}

}  // namespace corvane::app
