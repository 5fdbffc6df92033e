// The dictation: from the key going down to the text typed into the program it was spoken into,
// or a notice on the HUD saying why nothing was typed. The recording shares the microphone with
// meetings; the core's answer comes off the main thread. Main thread unless a comment says
// otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvane/app/core_bridge.h"
#include "corvane/app/dictation/delivery.h"
#include "corvane/app/meeting/mic_capture_session.h"
#include "corvane/app/panels.h"
#include "corvane/app/platform/accessibility.h"
#include "corvane/app/platform/dispatch.h"

namespace corvane::app {

// Shown on the HUD when the dictation gesture comes while a meeting records.
inline constexpr char kDictationWhileMeeting[] = "会议录制中，暂不能语音输入";
// Shown on the HUD when the dictation gesture comes before the engine has answered the launch's
// settings read: nothing is recorded, as the mode and the models are not known yet.
inline constexpr char kEngineStarting[] = "听写引擎正在启动，请稍候";

// What the dictation needs to know of the settings and the models, as the core last said.
struct DictationModels {
  std::string offline_tier;          // the recogniser tier, named in a missing-model notice
  bool recogniser_installed = true;  // that tier's models are there
  bool demonstration = false;        // the core runs the demonstration models
};

class DictationFlow : public std::enable_shared_from_this<DictationFlow> {
 public:
  // Every part outlives the flow.
  static std::shared_ptr<DictationFlow> create(platform::Dispatch& dispatch, std::shared_ptr<CoreBridge> bridge,
                                               MicCaptureSession& mic, DictationHudPanel& hud, DeliveryEngine& delivery,
                                               platform::AccessibilityAccess& accessibility);

  // The settings have been read from the engine: dictations may start.
  void set_ready() { ready_ = true; }
  void set_models(DictationModels models) { models_ = std::move(models); }

  // Runs whenever the recording starts or ends.
  std::function<void()> on_recording_changed;
  // Runs when the core answered a dictation, whatever its answer.
  std::function<void()> on_answered;
  // Runs when a dictation's text was handed to the delivery.
  std::function<void()> on_delivered;
  // Runs when a press found the recogniser's models missing: they may have come meanwhile.
  std::function<void()> on_models_missing;

  // The key went down. A meeting recording holds the microphone: nothing records and the HUD
  // says why, as it does for missing models, a microphone that does not start and an engine
  // still starting.
  void start(bool is_private, bool meeting_recording);
  // The key went up: the speech goes to the core in `mode` with the private flag taken now, and
  // its text to the program that has the focus now. `pressed_since` tells, when the focus note
  // answers, whether a key or button went down after the key went up: the note then names
  // nothing and the text is typed nowhere.
  void stop(const std::string& mode, bool is_private, std::function<bool()> pressed_since);
  bool dictating() const { return dictating_; }
  // Shows `text` on the HUD for a moment, then hides it unless a dictation records by then.
  void show_notice(const std::string& text);

 private:
  DictationFlow(platform::Dispatch& dispatch, std::shared_ptr<CoreBridge> bridge, MicCaptureSession& mic,
                DictationHudPanel& hud, DeliveryEngine& delivery, platform::AccessibilityAccess& accessibility)
      : dispatch_(dispatch), bridge_(std::move(bridge)), mic_(mic), hud_(hud), delivery_(delivery),
        accessibility_(accessibility) {}
  void finish(const DictationResult& result, bool is_private,
              const std::shared_ptr<platform::PendingFocusNote>& target);
  void recording_changed() const {
    if (on_recording_changed) on_recording_changed();
  }

  platform::Dispatch& dispatch_;
  std::shared_ptr<CoreBridge> bridge_;
  MicCaptureSession& mic_;
  DictationHudPanel& hud_;
  DeliveryEngine& delivery_;
  platform::AccessibilityAccess& accessibility_;
  DictationModels models_;
  bool ready_ = false;
  bool dictating_ = false;
  platform::TimerId notice_timer_ = 0;
  // The note export's failure last told: told once while exports keep failing so, again once
  // one fails otherwise after an export that did not fail.
  std::string export_failure_told_;
};

}  // namespace corvane::app
