#include "corvane/app/dictation/dictation_flow.h"

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "corvane/app/dictation/dictation_notices.h"

namespace corvane::app {
namespace {

// Dictations of 0.1 s or less at 16 kHz never reach the core.
constexpr std::size_t kMinDictationSamples = 1601;
// How long the HUD shows a refusal or why a dictation came to nothing.
constexpr auto kNoticeTime = std::chrono::milliseconds(2500);

// Whether the demonstration models' notice belongs to `result`: the models heard speech and made
// nothing of it (their gibberish was filtered, or the text came back empty). Silence the voice
// detector found is no such answer, nor is a failure.
bool models_made_nothing_of(const DictationResult& result) {
  if (!result.ok) return false;
  // The voice detector's silence is the user's, whatever models run.
  if (result.skipped_silence) return result.guard_reason == "hallucination_filtered";
  return result.text.empty();
}

}  // namespace

std::shared_ptr<DictationFlow> DictationFlow::create(platform::Dispatch& dispatch, std::shared_ptr<CoreBridge> bridge,
                                                     MicCaptureSession& mic, DictationHudPanel& hud,
                                                     DeliveryEngine& delivery,
                                                     platform::AccessibilityAccess& accessibility) {
  return std::shared_ptr<DictationFlow>(
      new DictationFlow(dispatch, std::move(bridge), mic, hud, delivery, accessibility));
}

void DictationFlow::start(bool is_private, bool meeting_recording) {
  if (dictating_) return;
  if (meeting_recording) {
    // The microphone belongs to the meeting; say why nothing records.
    show_notice(kDictationWhileMeeting);
    return;
  }
  if (!ready_) {
    show_notice(kEngineStarting);
    return;
  }
  if (!models_.recogniser_installed) {
    // Said before the user speaks, not after; read again in case the models came meanwhile.
    show_notice(recogniser_missing_notice(models_.offline_tier));
    if (on_models_missing) on_models_missing();
    return;
  }
  if (notice_timer_) {
    dispatch_.cancel(notice_timer_);
    notice_timer_ = 0;
  }
  platform::Dispatch& dispatch = dispatch_;
  mic_.set_on_rms_level([weak = weak_from_this(), &dispatch](float level) {
    dispatch.post_main([weak, level] {
      if (auto self = weak.lock()) self->hud_.updateRms(level);
    });
  });
  // A microphone that ends by itself ends the dictation: its reason is said and nothing is typed.
  mic_.set_on_failure([weak = weak_from_this(), &dispatch](const std::string&) {
    dispatch.post_main([weak] {
      auto self = weak.lock();
      if (!self || !self->dictating_) return;
      // No failure now: it was of a recording that is over, and the one running is fine.
      const std::optional<std::string> reason = self->mic_.failure();
      if (!reason) return;
      self->dictating_ = false;
      (void)self->mic_.stop();
      self->recording_changed();
      self->show_notice(*reason);
    });
  });
  if (Status started = mic_.start(); !started) {
    show_notice(microphone_start_notice(started.error().message));
    return;
  }
  dictating_ = true;
  recording_changed();
  hud_.showListening(is_private);
}

void DictationFlow::stop(const std::string& mode, bool is_private, std::function<bool()> pressed_since) {
  if (!dictating_) return;
  dictating_ = false;
  std::vector<float> samples = mic_.stop().samples;
  recording_changed();
  if (samples.size() < kMinDictationSamples) {
    hud_.orderOut();
    return;
  }
  hud_.showProcessing(is_private);
  // The text goes where it was spoken: the program with the focus as the key went up, noted
  // while the core works. The note's answer comes later than the key: a focus the user moved
  // meanwhile (a click, Control+N, Control+L) could be named instead.
  std::shared_ptr<platform::PendingFocusNote> target =
      platform::PendingFocusNote::take(accessibility_, std::move(pressed_since));
  ask_core(
      dispatch_, weak_from_this(), bridge_,
      [samples = std::move(samples), mode, is_private](CoreBridge& bridge) {
        return bridge.process_dictation_pcm(samples, mode, "", is_private);
      },
      [is_private, target = std::move(target)](DictationFlow& self, DictationResult result) {
        self.finish(result, is_private, target);
      });
}

void DictationFlow::finish(const DictationResult& result, bool is_private,
                           const std::shared_ptr<platform::PendingFocusNote>& target) {
  hud_.orderOut();
  if (on_answered) on_answered();
  // The speech is lost: say why, unless the next dictation records already. Silent and
  // filtered dictations stay quiet.
  if (!result.ok) {
    if (!dictating_) show_notice(dictation_failure_notice(result.error, models_.offline_tier));
    return;
  }
  // An export that fails is told once, unless the delivery has its own word; another dictation
  // failing alike (the same inbox, the same full disk) says nothing more until one did not fail
  // (a silent or private dictation exports nothing either way).
  std::optional<std::string> export_notice;
  if (!result.export_error.empty()) {
    if (result.export_error != export_failure_told_) export_notice = result.export_error;
  } else if (!result.text.empty() && !result.is_private) {
    export_failure_told_.clear();
  }
  if (result.skipped_silence || result.text.empty()) {
    // Random weights recognise nothing (the guards filter their gibberish): without a word a
    // working install looks broken. Silence stays quiet on every model set.
    if (models_.demonstration && models_made_nothing_of(result) && !dictating_) show_notice(kDemonstrationModelsNotice);
    return;
  }
  // A note still being taken (its program is slow to answer) is waited for off the main loop.
  target->when_noted(
      [weak = weak_from_this(), text = result.text, is_private, export_notice](const platform::FocusedProgram& noted) {
        auto self = weak.lock();
        if (!self) return;
        // The flag taken when the recording stopped, not the result's: a later switch does not leak.
        self->delivery_.deliverText(
            text, is_private,
            [weak, export_notice](DeliveryOutcome outcome) {
              if (outcome.kind == DeliveryOutcome::Kind::failed)
                std::fprintf(stderr, "CorvaneApp: the dictation was not delivered: %s\n", outcome.error.c_str());
              if (export_notice)
                std::fprintf(stderr, "CorvaneApp: the dictation was not exported: %s\n", export_notice->c_str());
              auto self = weak.lock();
              if (!self) return;
              // A dictation recording meanwhile keeps its HUD (and the next dictation's answer tells).
              if (self->dictating_) return;
              if (auto notice = delivery_failure_notice(outcome)) {
                self->show_notice(*notice);
              } else if (export_notice) {
                self->show_notice(export_failure_notice(*export_notice));
                self->export_failure_told_ = *export_notice;
              }
            },
            noted);
        if (self->on_delivered) self->on_delivered();
      });
}

void DictationFlow::show_notice(const std::string& text) {
  if (notice_timer_) dispatch_.cancel(notice_timer_);
  hud_.showNotice(text);
  notice_timer_ = dispatch_.post_main_after(kNoticeTime, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->notice_timer_ = 0;
    if (!self->dictating_) self->hud_.orderOut();
  });
}

}  // namespace corvane::app
