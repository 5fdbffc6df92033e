#include "capture_session.h"

#include <algorithm>
#include <utility>

#include "corvane/audio_tap/command_line.h"
#include "pulse_tap.h"

namespace corvane::audio_tap {

namespace {

using Clock = std::chrono::steady_clock;

constexpr pa_usec_t kWatchdogUsec = 2'000'000;
// A silenced stream is opened anew a little later, so that a sink going away meanwhile is
// followed instead.
constexpr pa_usec_t kReopenDelayUsec = 100'000;
// The sink both servers' module-always-sink adds when no real output is left: recording it
// records silence, which the user must hear about.
constexpr std::string_view kPlaceholderSink = "auto_null";
// PipeWire names the default sink so for a few milliseconds after the default one goes.
constexpr std::string_view kUnnamedDefault = "@DEFAULT_SINK@";

pa_usec_t usec(std::chrono::milliseconds ms) { return static_cast<pa_usec_t>(ms.count()) * 1000; }

bool set_by_user(const StreamFacts& f) {
  return f.mute || std::any_of(f.volume.begin(), f.volume.end(), [](uint32_t v) { return v != PA_VOLUME_NORM; });
}

}  // namespace

CaptureSession::CaptureSession(Pulse& pulse, std::optional<int32_t> target, const SinkFacts& sink,
                               std::unique_ptr<TapStream> out, Clock::duration steady_run)
    : pulse_(pulse), target_(target), spec_{PA_SAMPLE_FLOAT32LE, sink.spec.rate, sink.spec.channels}, map_(sink.map),
      mix_(static_cast<double>(sink.spec.rate), sink.spec.channels, target.has_value()), out_(std::move(out)),
      losses_(steady_run), watchdog_(pulse.api(), [this] { post({TapEvent::NoBlocks}); }),
      quiet_(pulse.api(), [this] { say_if_quiet(); }), recorded_(sink), followed_default_(sink.index),
      default_retry_(pulse.api(), [this] { follow(); }), reopen_delay_(pulse.api(), [this] {
        if (live() && streams_.size() == 1) reopen();
      }) {
  pa_mainloop_api* api = pulse.api();
  posted_event_ = api->defer_new(api, &CaptureSession::on_posted, this);
  api->defer_enable(posted_event_, 0);
}

CaptureSession::~CaptureSession() {
  pa_context_set_state_callback(pulse_.ctx(), nullptr, nullptr);
  pa_context_set_subscribe_callback(pulse_.ctx(), nullptr, nullptr);
  streams_.clear();
  pulse_.api()->defer_free(posted_event_);
}

bool CaptureSession::live() const { return running_ && !out_->stopped(); }

RecordStream::Hooks CaptureSession::hooks() {
  return {
      .wants_blocks =
          [this] {
            const bool stopped = out_->stopped();
            if (!stopped) ++callbacks_;
            return !stopped;
          },
      .block =
          [this](RecordStream& s, std::span<const float> frames) {
            if (!target_ && facts_asked_for_ != s.serial()) first_block(s);
            std::vector<uint8_t> pcm = mix_.push(mix_key(s), frames);
            if (pcm.empty()) return;
            out_->push(std::move(pcm));
            last_sound_ = Clock::now();
          },
      .ready =
          [this](RecordStream& s) {
            if (carried_) carry_user_settings(s.index(), *std::exchange(carried_, std::nullopt));
          },
      .notice =
          [this](RecordStream& s, TapEvent e) {
            if (target_ && e == TapEvent::StreamLost) e = TapEvent::TargetStreamLost;
            post({e, s.serial(), PA_INVALID_INDEX, Clock::now() - s.opened()});
          },
  };
}

uint32_t CaptureSession::mix_key(const RecordStream& s) const {
  return target_ ? s.sink_input() : static_cast<uint32_t>(s.serial());
}

std::variant<std::unique_ptr<RecordStream>, SetupError> CaptureSession::open_stream(const std::string& source,
                                                                                    uint32_t sink_input, bool corked) {
  // A process's stream stays on the sink it monitors; the whole-system stream may be moved by
  // the user, and where the server puts it is checked before its blocks count.
  auto opened =
      RecordStream::open(pulse_, spec_, map_,
                         {.source = source, .sink_input = sink_input, .corked = corked, .pinned = !!target_}, hooks());
  if (auto* s = std::get_if<std::unique_ptr<RecordStream>>(&opened)) mix_.add_source(mix_key(**s));
  return opened;
}

void CaptureSession::replace_stream(std::unique_ptr<RecordStream> next) {
  drop_streams();
  if (stream_facts_ && set_by_user(*stream_facts_)) carried_ = stream_facts_;
  stream_facts_.reset();
  if (next) streams_.push_back(std::move(next));
}

void CaptureSession::drop_streams() {
  for (const auto& s : streams_) mix_.remove_source(mix_key(*s));
  streams_.clear();
}

RecordStream* CaptureSession::stream_by_serial(uint64_t serial) const {
  for (const auto& s : streams_)
    if (s->serial() == serial) return s.get();
  return nullptr;
}

std::optional<SetupError> CaptureSession::open_system() {
  auto opened = open_stream(recorded_.monitor_source, PA_INVALID_INDEX, true);
  if (auto* e = std::get_if<SetupError>(&opened)) return *e;
  streams_.push_back(std::move(std::get<std::unique_ptr<RecordStream>>(opened)));
  return std::nullopt;
}

std::optional<SetupError> CaptureSession::open_process(const std::vector<SinkInput>& inputs) {
  for (const SinkInput& in : inputs) {
    const std::optional<SinkFacts> its = in.sink == recorded_.index ? recorded_ : sink_by_index(pulse_, in.sink);
    if (!its) continue;  // the stream ended meanwhile
    auto opened = open_stream(its->monitor_source, in.index, true);
    if (auto* e = std::get_if<SetupError>(&opened)) return *e;
    streams_.push_back(std::move(std::get<std::unique_ptr<RecordStream>>(opened)));
  }
  return std::nullopt;
}

std::optional<SetupError> CaptureSession::start() {
  for (const auto& s : streams_)
    if (auto e = s->wait_ready(pulse_)) return e;
  for (const auto& s : streams_)
    if (auto e = s->uncork(pulse_)) return e;
  return std::nullopt;
}

void CaptureSession::run() {
  pa_context_set_state_callback(
      pulse_.ctx(),
      [](pa_context* c, void* ud) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
          static_cast<CaptureSession*>(ud)->notice(TapEvent::ServerGone);
      },
      this);
  pa_context_set_subscribe_callback(pulse_.ctx(), &CaptureSession::on_server_event, this);
  const pa_subscription_mask_t events =
      target_ ? PA_SUBSCRIPTION_MASK_SINK_INPUT
              : static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER |
                                                    PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
  forget(pa_context_subscribe(pulse_.ctx(), events, nullptr, nullptr));
  running_ = true;
  // A default switched between the first lookup and the subscription is caught here.
  if (!target_) post({TapEvent::DefaultChanged});
  print_error(tap_line(kReadyLine, "rate=" + std::to_string(spec_.rate) +
                                       " channels=" + std::to_string(spec_.channels) +
                                       " target_pid=" + std::to_string(target_.value_or(0))));
  if (!target_) say_if_placeholder(recorded_);
  watchdog_.start(kWatchdogUsec);
  last_sound_ = Clock::now();
  quiet_.start(usec(kQuietPeriod));
}

void CaptureSession::notice(TapEvent event) { post({event}); }

int CaptureSession::finish() {
  out_->stop();
  running_ = false;
  drop_streams();
  print_error(tap_line(kStoppedLine, "callbacks=" + std::to_string(callbacks_)));
  return exit_code_;
}

// ---- the reactions ------------------------------------------------------------------------

void CaptureSession::post(Notice n) {
  posted_.push_back(std::move(n));
  pulse_.api()->defer_enable(posted_event_, 1);
}

// Notices are acted on from the loop, never inside the callback of the stream they replace.
void CaptureSession::on_posted(pa_mainloop_api* api, pa_defer_event* e, void* ud) {
  api->defer_enable(e, 0);
  auto& self = *static_cast<CaptureSession*>(ud);
  guarded([&] {
    std::vector<Notice> now;
    now.swap(self.posted_);
    for (const Notice& n : now) self.react(n);
  });
}

void CaptureSession::on_server_event(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* ud) {
  auto& self = *static_cast<CaptureSession*>(ud);
  guarded([&] {
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (self.target_) {
      if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && type == PA_SUBSCRIPTION_EVENT_NEW)
        self.post({TapEvent::TargetStreamAdded});
      return;
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
      if (self.streams_.size() == 1 && self.streams_.front()->index() == index && type != PA_SUBSCRIPTION_EVENT_REMOVE)
        self.own_stream_changed(*self.streams_.front());
      return;
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_CHANGE && index == self.recorded_.index)
      self.recorded_sink_changed();
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_REMOVE && index == self.recorded_.index)
      self.post({TapEvent::RecordedSinkRemoved});
    // The default sink is a server property: its change comes as a server event.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) self.post({TapEvent::DefaultChanged});
  });
}

void CaptureSession::recorded_sink_changed() {
  if (suspend_sign_.sink_changed(Clock::now()) && streams_.size() == 1)
    post({TapEvent::StreamSilenced, streams_.front()->serial()});
}

// The stream is linked: what the server says of it now is what its changes are compared with.
void CaptureSession::first_block(const RecordStream& stream) {
  facts_asked_for_ = stream.serial();
  ask_stream_facts(pulse_, stream.index(), [this, serial = stream.serial()](std::optional<StreamFacts> facts) {
    if (facts && stream_by_serial(serial) && !stream_facts_) stream_facts_ = facts;
  });
}

// The user's volume and mute of the stream before go to its successor (PipeWire restores them
// itself, PulseAudio would start it at full volume).
void CaptureSession::carry_user_settings(uint32_t index, const StreamFacts& facts) {
  pa_cvolume volume;
  pa_cvolume_init(&volume);
  volume.channels = static_cast<uint8_t>(std::min<size_t>(facts.volume.size(), PA_CHANNELS_MAX));
  std::copy_n(facts.volume.begin(), volume.channels, volume.values);
  if (pa_cvolume_valid(&volume))
    forget(pa_context_set_source_output_volume(pulse_.ctx(), index, &volume, nullptr, nullptr));
  if (facts.mute) forget(pa_context_set_source_output_mute(pulse_.ctx(), index, 1, nullptr, nullptr));
}

// What changed is asked and compared with what the server said before.
void CaptureSession::own_stream_changed(const RecordStream& stream) {
  const Clock::time_point at = Clock::now();
  ask_stream_facts(pulse_, stream.index(), [this, serial = stream.serial(), at](std::optional<StreamFacts> facts) {
    const RecordStream* s = stream_by_serial(serial);
    if (!facts || !s) return;
    const std::optional<StreamFacts> before = std::exchange(stream_facts_, facts);
    if (!before) return;
    const auto event = classify_stream_change(*before, *facts, at - s->settling_since());
    if (event == TapEvent::StreamUnchanged && suspend_sign_.stream_unchanged(at))
      post({TapEvent::StreamSilenced, serial});
    else if (event)
      post({*event, serial});
  });
}

void CaptureSession::react(const Notice& n) {
  const TapAction action = reaction_to(n.event);
  // A stopped capture (its output closed) only ends.
  if (!live() && action != TapAction::Stop && action != TapAction::ExitServerLost) return;
  RecordStream* about = n.stream ? stream_by_serial(n.stream) : nullptr;
  // A notice about a stream already replaced is old news.
  if (n.stream && !about) return;
  switch (action) {
    case TapAction::FollowDefault:
      if (n.event == TapEvent::RecordedSinkRemoved) recorded_gone_ = true;
      if (n.event == TapEvent::StreamMovedElsewhere) moved_elsewhere_ = true;
      if (n.event == TapEvent::StreamLost) lost_after_ = n.ran_for;
      // A lost stream is gone, and a stream on a microphone must not record a block more.
      if (about) replace_stream(nullptr);
      return follow();
    case TapAction::RetryDefault:
      if (default_wait_.keep_waiting(Clock::now())) return default_retry_.start(usec(DefaultWait::kRetry));
      return follow_failed(n.why);
    case TapAction::Reopen: return reopen_delay_.start(kReopenDelayUsec);
    case TapAction::CheckSource: return check_source(*about);
    case TapAction::Adopt: return adopt(n.stream, n.index);
    case TapAction::Rescan:
      if (about) {
        mix_.remove_source(about->sink_input());
        losses_.lose(about->sink_input(), n.ran_for);
        std::erase_if(streams_, [&](const auto& s) { return s.get() == about; });
      }
      return rescan();
    case TapAction::Warn:
      if (callbacks_ == 0) print_error(tap_line(kWarnLine, "no_audio_callbacks_check_system_audio_permission"));
      return;
    case TapAction::Ignore: return;
    case TapAction::ExitServerLost:
      if (out_->stopped()) return end(exit_code_);
      // Nothing more can arrive, and the application must learn that the capture failed rather
      // than see an ordinary stop.
      print_error(tap_line(kErrorLine, "the sound server went away: " + pulse_.error_text()));
      return end(kExitServerLost);
    case TapAction::Stop: return end(exit_code_);
  }
}

void CaptureSession::end(int code) {
  exit_code_ = code;
  out_->stop();
  pulse_.quit();
}

// ---- following the default sink ------------------------------------------------------------

// Whether the recorded sink is still there, known before the answers asked after it.
void CaptureSession::check_recorded_sink() {
  ask_sink(pulse_, recorded_.index, [this, old = recorded_.index](std::optional<SinkFacts> sink) {
    if (!sink && recorded_.index == old) recorded_gone_ = true;
  });
}

// Looks up whether the recorded sink is still there, then the default sink; answers arrive in
// order, so the last lookup reflects the latest default.
void CaptureSession::follow() {
  if (target_ || !live()) return;
  check_recorded_sink();
  ask_default_sink_name(pulse_, [this](std::optional<std::string> name) {
    if (!live()) return;
    if (!name || name->empty() || *name == kUnnamedDefault)
      return post({.event = TapEvent::DefaultUnknown, .why = "the server names no default sink"});
    ask_sink(pulse_, *name, [this](std::optional<SinkFacts> sink) {
      if (!live()) return;
      if (!sink) return post({.event = TapEvent::DefaultUnknown, .why = "the default sink is unknown to the server"});
      follow_to(*sink);
    });
  });
}

void CaptureSession::follow_to(const SinkFacts& sink) {
  default_wait_.reset();
  const bool default_moved = sink.index != followed_default_;
  followed_default_ = sink.index;
  const bool same = sink.index == recorded_.index;
  // A default that did not change leaves the stream where the user may have moved it.
  if (!streams_.empty() && !recorded_gone_ && (same || !default_moved)) return;
  if (sink.monitor_source.empty()) return follow_failed("the default sink " + sink.name + " has no monitor");
  // The same sink again means its stream was lost: a monitor that keeps refusing is given up.
  if (same && lost_after_ && !losses_.lose(sink.index, *lost_after_))
    return follow_failed("the stream on " + sink.monitor_source + " keeps failing");
  auto opened = open_stream(sink.monitor_source, PA_INVALID_INDEX, false);
  if (auto* e = std::get_if<SetupError>(&opened)) return follow_failed(e->line);
  replace_stream(std::move(std::get<std::unique_ptr<RecordStream>>(opened)));
  record(sink, !moved_elsewhere_);
}

// From now on `sink`'s monitor is recorded; a move to another sink says why in its line.
void CaptureSession::record(const SinkFacts& sink, bool to_new_default) {
  if (sink.index != recorded_.index)
    print_error(tap_line(kWarnLine, std::string(recorded_gone_   ? "recorded_sink_removed"
                                                : to_new_default ? "default_sink_changed"
                                                                 : "recording_moved") +
                                        " from=" + recorded_.name + " to=" + sink.name));
  lost_after_.reset();
  recorded_ = sink;
  recorded_gone_ = false;
  moved_elsewhere_ = false;
  last_follow_warning_.clear();
  say_if_placeholder(sink);
}

// The output is lost and nothing can be followed: the capture ends with its reason.
void CaptureSession::follow_failed(const std::string& why) {
  if (!recorded_gone_ && !streams_.empty()) {
    // The recorded sink still plays: it is kept, and the user learns the new default is not heard.
    std::string line = tap_line(kWarnLine, "default_sink_not_followed recording=" + recorded_.name + " reason=" + why);
    if (line != last_follow_warning_) print_error(line);
    last_follow_warning_ = std::move(line);
    return;
  }
  print_error(tap_line(
      kErrorLine, "the recorded output " + recorded_.name + " went away and no other output can be recorded: " + why));
  end(kExitOutputLost);
}

void CaptureSession::reopen() {
  replace_stream(nullptr);
  auto opened = open_stream(recorded_.monitor_source, PA_INVALID_INDEX, false);
  if (auto* e = std::get_if<SetupError>(&opened)) {
    recorded_gone_ = true;
    return follow_failed(e->line);
  }
  replace_stream(std::move(std::get<std::unique_ptr<RecordStream>>(opened)));
}

// Moved by the user, or by the server when its sink went: only a sink's monitor is recorded.
void CaptureSession::check_source(RecordStream& stream) {
  stream.hold(true);
  ask_monitored_sink(pulse_, stream.source_index(), [this, serial = stream.serial()](std::optional<uint32_t> sink) {
    if (sink)
      post({TapEvent::StreamMovedToMonitor, serial, *sink});
    else
      post({TapEvent::StreamMovedElsewhere, serial});
  });
}

// PipeWire also moves the stream itself: onto the new default when the default changes (when it
// takes the stream for one that follows the default) or when its sink goes; the line says which.
void CaptureSession::adopt(uint64_t serial, uint32_t sink_index) {
  check_recorded_sink();
  ask_default_sink_name(pulse_, [this, serial, sink_index](std::optional<std::string> default_name) {
    ask_sink(pulse_, sink_index, [this, serial, default_name](std::optional<SinkFacts> sink) {
      RecordStream* s = stream_by_serial(serial);
      if (!live() || !s) return;
      if (!sink) return post({TapEvent::StreamMovedElsewhere, serial});
      s->hold(false);
      if (sink->index == recorded_.index) return;
      const bool to_new_default = default_name == sink->name && sink->index != followed_default_;
      if (default_name == sink->name) followed_default_ = sink->index;
      record(*sink, to_new_default);
    });
  });
}

// Said once: the capture goes on, but only silence can arrive.
void CaptureSession::say_if_placeholder(const SinkFacts& sink) {
  if (sink.name != kPlaceholderSink || placeholder_said_) return;
  placeholder_said_ = true;
  print_error(tap_line(kWarnLine, "no_real_output_left recording=" + sink.name));
}

// The reader cannot tell a helper waiting for sound from one that hangs but by what it says: the
// line comes from this loop, so it also shows that the loop still runs.
void CaptureSession::say_if_quiet() {
  if (!live()) return;
  quiet_.start(usec(kQuietPeriod));
  if (Clock::now() - last_sound_ < kQuietPeriod) return;
  Quiet why = Quiet::NoSound;
  if (std::any_of(streams_.begin(), streams_.end(), [](const auto& s) { return s->suspended(); }))
    why = Quiet::Suspended;
  else if (!target_ && (streams_.empty() || default_wait_.waiting()))
    why = Quiet::WaitingForDefault;
  print_error(tap_line(kQuietLine, quiet_word(why)));
}

// ---- the process capture -------------------------------------------------------------------

// Attaches a record stream to each playback stream of the target not yet followed.
void CaptureSession::rescan() {
  if (!target_ || !live()) return;
  ask_sink_inputs_of(pulse_, *target_, [this](std::vector<SinkInput> inputs) {
    for (const SinkInput& in : inputs) {
      if (!live() || losses_.spent(in.index)) continue;
      ask_sink(pulse_, in.sink, [this, in](std::optional<SinkFacts> sink) {
        if (!live() || !sink || sink->monitor_source.empty()) return;
        for (const auto& s : streams_)
          if (s->sink_input() == in.index) return;
        // A late stream that cannot be opened is skipped: the capture goes on.
        auto opened = open_stream(sink->monitor_source, in.index, false);
        if (auto* s = std::get_if<std::unique_ptr<RecordStream>>(&opened)) streams_.push_back(std::move(*s));
      });
    }
  });
}

}  // namespace corvane::audio_tap
