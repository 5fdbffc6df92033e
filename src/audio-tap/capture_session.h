// The running capture: its record streams, what it does about the server's notices (the
// reactions table), following the default sink, and its output.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/audio_tap/capture_mix.h"
#include "corvane/audio_tap/command_line.h"
#include "corvane/audio_tap/reactions.h"
#include "corvane/audio_tap/tap_stream.h"
#include "pulse_client.h"
#include "record_stream.h"

namespace corvane::audio_tap {

class CaptureSession {
 public:
  // The whole system's output (the default sink's monitor, `sink` at the start), or only
  // `target`'s playback streams.
  // Its blocks go to `out`; a stream the server ends sooner than `steady_run` counts as a loss.
  CaptureSession(Pulse& pulse, std::optional<int32_t> target, const SinkFacts& sink, std::unique_ptr<TapStream> out,
                 std::chrono::steady_clock::duration steady_run);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Set-up, before the loop runs: streams opened corked, then started together.
  std::optional<SetupError> open_system();
  std::optional<SetupError> open_process(const std::vector<SinkInput>& inputs);
  std::optional<SetupError> start();

  // Ready: the notices of the server are taken from here on; prints the ready line.
  void run();
  // Something outside the server's notices happened: a stop signal, a closed output, a lost server.
  void notice(TapEvent event);
  // After the loop: the stopped line; returns the exit code.
  int finish();

 private:
  struct Notice {
    TapEvent event;
    uint64_t stream = 0;                            // the stream it is about, 0 for none
    uint32_t index = PA_INVALID_INDEX;              // a sink, for StreamMovedToMonitor
    std::chrono::steady_clock::duration ran_for{};  // StreamLost: how long the stream ran
    std::string why = {};                           // DefaultUnknown: for the line if it stays so
  };

  bool live() const;
  RecordStream::Hooks hooks();
  uint32_t mix_key(const RecordStream& s) const;
  std::variant<std::unique_ptr<RecordStream>, SetupError> open_stream(const std::string& source, uint32_t sink_input,
                                                                      bool corked);
  // The whole-system capture's one stream becomes `next` (or none); the one before is ended.
  void replace_stream(std::unique_ptr<RecordStream> next);
  void drop_streams();
  RecordStream* stream_by_serial(uint64_t serial) const;
  void post(Notice n);
  static void on_posted(pa_mainloop_api* api, pa_defer_event* e, void* ud);
  static void on_server_event(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* ud);
  void react(const Notice& n);
  void recorded_sink_changed();
  void first_block(const RecordStream& stream);
  void carry_user_settings(uint32_t index, const StreamFacts& facts);
  void own_stream_changed(const RecordStream& stream);

  // Following the default sink (the whole-system capture).
  void follow();
  void check_recorded_sink();
  void follow_to(const SinkFacts& sink);
  void follow_failed(const std::string& why);
  void record(const SinkFacts& sink, bool to_new_default);
  void reopen();
  void check_source(RecordStream& stream);
  void adopt(uint64_t stream, uint32_t sink);
  void say_if_placeholder(const SinkFacts& sink);
  // Every kQuietPeriod without sound: the quiet line, with why.
  void say_if_quiet();
  void end(int code);

  // The process capture.
  void rescan();

  Pulse& pulse_;
  std::optional<int32_t> target_;
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  CaptureMix mix_;
  std::unique_ptr<TapStream> out_;
  uint64_t callbacks_ = 0;  // read callbacks while not stopped
  bool running_ = false;
  int exit_code_ = kExitOk;
  std::vector<std::unique_ptr<RecordStream>> streams_;  // the whole-system capture holds one
  std::vector<Notice> posted_;
  pa_defer_event* posted_event_ = nullptr;
  LossBudget losses_;
  Timer watchdog_;
  Timer quiet_;
  std::chrono::steady_clock::time_point last_sound_;  // ready, then the last block written out

  // The whole-system capture: the sink whose monitor is recorded, and the default sink it last
  // followed (a stream the user moved elsewhere stays there until the default changes).
  SinkFacts recorded_;
  uint32_t followed_default_ = PA_INVALID_INDEX;
  bool recorded_gone_ = false;    // the recorded sink was removed
  bool moved_elsewhere_ = false;  // the stream was moved off the monitors; it goes back to one
  // The server ended the stream after it ran this long; FollowDefault opens it anew.
  std::optional<std::chrono::steady_clock::duration> lost_after_;
  std::optional<StreamFacts> stream_facts_;  // the last the server told of the stream
  std::optional<StreamFacts> carried_;       // the user's volume and mute, for the next stream
  uint64_t facts_asked_for_ = 0;             // the stream whose first block asked for its facts
  SuspendSign suspend_sign_;
  DefaultWait default_wait_;
  Timer default_retry_;
  Timer reopen_delay_;
  bool placeholder_said_ = false;
  std::string last_follow_warning_;  // said once until another reason comes
};

}  // namespace corvane::audio_tap
