#include "pulse_tap.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <pulse/pulseaudio.h>

#include "corvane/audio_tap/app_list.h"
#include "corvane/audio_tap/command_line.h"
#include "corvane/audio_tap/mixdown.h"
#include "corvane/audio_tap/tap_stream.h"

namespace corvane::audio_tap {

void print_error(std::string_view line) {
  std::string text(line);
  text += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

namespace {

constexpr const char* kClientName = "corvane-audio-tap";
// Blocks of 20 ms instead of the server's 2 s: short enough to stream, and every block costs
// a few wake-ups of the loop and the writer, which dominate the helper's CPU use.
constexpr pa_usec_t kFragmentUsec = 20'000;
constexpr pa_usec_t kWatchdogUsec = 2'000'000;
// A record stream that ran this long was working: a drop after it starts its count anew, so a
// long capture survives short drops spread over hours.
constexpr std::chrono::milliseconds kSteadyRun{30'000};
// PipeWire names the default sink "@DEFAULT_SINK@" for a few milliseconds after the default one
// goes, before it names the new one: an unknown default is looked up again until this passes.
constexpr std::chrono::milliseconds kUnknownDefaultWait{1'500};
constexpr pa_usec_t kUnknownDefaultRetryUsec = 50'000;
// The sink both servers' module-always-sink adds when no real output is left: recording it
// records silence, which the user must hear about.
constexpr std::string_view kPlaceholderSink = "auto_null";
constexpr std::chrono::milliseconds kNewStreamSettle{1'000};
constexpr pa_usec_t kReopenDelayUsec = 100'000;

// The steady run, or the milliseconds in CORVANE_TAP_STEADY_MS (for tests only: they cannot
// wait half a minute per drop).
std::chrono::milliseconds steady_run() {
  const char* v = std::getenv("CORVANE_TAP_STEADY_MS");
  if (!v || !*v) return kSteadyRun;
  const auto ms = parse_decimal_i32(v);
  return ms && *ms > 0 ? std::chrono::milliseconds(*ms) : kSteadyRun;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// One connection to the sound server on a main loop that runs on the calling thread.
class Pulse {
 public:
  ~Pulse() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }

  // The server's error text when it cannot be reached. Only the state is polled, so a connect
  // that both returns an error and fires the failed state is reported once.
  std::optional<std::string> connect() {
    ml_ = pa_mainloop_new();
    if (!ml_) return std::string("cannot create the main loop");
    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> props(pa_proplist_new(), &pa_proplist_free);
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, kClientName);
    ctx_ = pa_context_new_with_proplist(api(), kClientName, props.get());
    if (!ctx_) return std::string("cannot create the context");
    // A helper that spawned a sound server of its own would record nobody's sound.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error_text();
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return std::nullopt;
      if (!PA_CONTEXT_IS_GOOD(st)) return error_text();
      if (pa_mainloop_iterate(ml_, 1, nullptr) < 0) return error_text();
    }
  }

  // Runs the loop until the operation is done; false when it could not start or was cancelled.
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      if (pa_mainloop_iterate(ml_, 1, nullptr) < 0) break;
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  void iterate() { pa_mainloop_iterate(ml_, 1, nullptr); }
  int run() {
    int ret = 0;
    pa_mainloop_run(ml_, &ret);
    return ret;
  }
  void quit() { pa_mainloop_quit(ml_, 0); }

  std::string error_text() const { return pa_strerror(ctx_ ? pa_context_errno(ctx_) : PA_ERR_UNKNOWN); }
  pa_mainloop_api* api() const { return pa_mainloop_get_api(ml_); }
  pa_context* ctx() const { return ctx_; }

 private:
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// Every callback from the sound-server library is a C boundary: nothing may escape it.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

std::optional<std::string> prop(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  if (!v) return std::nullopt;
  return std::string(v);
}

struct SinkInput {
  uint32_t index = 0;
  uint32_t sink = 0;
};

struct SinkFacts {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string monitor_source;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool suspended = false;
};

// Playback streams of `pid`, in the server's order.
std::vector<SinkInput> sink_inputs_of(Pulse& pulse, int32_t pid) {
  struct Ctx {
    int32_t pid;
    std::vector<SinkInput> found;
  } c{pid, {}};
  pulse.wait(pa_context_get_sink_input_info_list(
      pulse.ctx(),
      [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
        if (eol || !i) return;
        guarded([&] {
          auto* c = static_cast<Ctx*>(ud);
          const auto id = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
          if (id && parse_decimal_i32(*id) == c->pid) c->found.push_back({i->index, i->sink});
        });
      },
      &c));
  return c.found;
}

// Answers a sink query into the std::optional<SinkFacts> at `ud`.
void take_sink(pa_context*, const pa_sink_info* i, int eol, void* ud) {
  if (eol || !i) return;
  guarded([&] {
    SinkFacts& out = static_cast<std::optional<SinkFacts>*>(ud)->emplace();
    out.index = i->index;
    out.name = i->name ? i->name : "";
    out.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
    out.spec = i->sample_spec;
    out.map = i->channel_map;
    out.suspended = i->state == PA_SINK_SUSPENDED;
  });
}

std::optional<SinkFacts> sink_by_index(Pulse& pulse, uint32_t index) {
  std::optional<SinkFacts> out;
  pulse.wait(pa_context_get_sink_info_by_index(pulse.ctx(), index, &take_sink, &out));
  return out;
}

std::optional<SinkFacts> default_sink(Pulse& pulse) {
  std::string name;
  pulse.wait(pa_context_get_server_info(
      pulse.ctx(),
      [](pa_context*, const pa_server_info* i, void* ud) {
        if (i && i->default_sink_name) guarded([&] { *static_cast<std::string*>(ud) = i->default_sink_name; });
      },
      &name));
  if (name.empty()) return std::nullopt;
  std::optional<SinkFacts> out;
  pulse.wait(pa_context_get_sink_info_by_name(pulse.ctx(), name.c_str(), &take_sink, &out));
  return out;
}

// ---- the capture session ---------------------------------------------------------------

struct Session;

// One record stream on a sink's monitor, optionally limited to one playback stream.
struct MonitorStream {
  Session* session = nullptr;
  pa_stream* stream = nullptr;
  uint32_t sink_input = PA_INVALID_INDEX;  // PA_INVALID_INDEX: the whole sink
  bool dead = false;
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  LiveChannelMix mix;

  MonitorStream(uint32_t channels, size_t rate) : mix(channels, rate / 5) {}

  ~MonitorStream() {
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
  }
};

struct SetupError {
  int code;
  std::string line;
};

struct Session {
  Pulse& pulse;
  std::optional<int32_t> target;
  CaptureFormat format;
  pa_sample_spec spec{};
  pa_channel_map map{};
  LinearResampler16k resampler;
  StreamMix mix;
  std::unique_ptr<TapStream> out;
  uint64_t callbacks = 0;  // read callbacks while not stopped; main-loop thread only
  bool running = false;
  std::vector<std::unique_ptr<MonitorStream>> streams;
  pa_defer_event* tidy = nullptr;
  // Record streams lost in a row per playback stream (or, for the whole system, per sink): one
  // the server keeps refusing is given up; a stream that ran steady_after clears its count.
  std::map<uint32_t, int> losses;
  static constexpr int kMaxLosses = 3;
  std::chrono::milliseconds steady_after = kSteadyRun;
  std::string last_follow_warning;  // said once until another reason comes
  // The whole-system capture: the sink whose monitor is recorded. It follows the default sink.
  SinkFacts recorded;
  bool recorded_gone = false;  // the recorded sink was removed or its stream failed
  bool follow_wanted = false;  // the default sink is to be looked up again
  // Since when the server has named no usable default sink; the lookup is retried meanwhile.
  std::optional<std::chrono::steady_clock::time_point> unknown_since;
  pa_time_event* retry = nullptr;
  pa_time_event* reopen_timer = nullptr;
  bool placeholder_said = false;
  int exit_code = kExitOk;

  Session(Pulse& p, std::optional<int32_t> t, const SinkFacts& sink)
      : pulse(p), target(t), format{static_cast<double>(sink.spec.rate), kFormatFlagIsFloat | kFormatFlagIsPacked,
                                    sink.spec.channels, 32},
        resampler(static_cast<double>(sink.spec.rate)),
        // A stream may fall 200 ms behind its siblings before its gap counts as silence.
        mix(static_cast<size_t>(sink.spec.rate) / 5), recorded(sink) {
    spec = {PA_SAMPLE_FLOAT32LE, sink.spec.rate, sink.spec.channels};
    map = sink.map;
  }

  void deliver(MonitorStream& from, const void* data, size_t bytes) {
    const uint32_t sink_input = from.sink_input;
    std::vector<float> mono = from.mix.mix(std::span(static_cast<const float*>(data), bytes / sizeof(float)));
    if (mono.empty()) return;
    if (target) mono = mix.push(sink_input, mono);
    if (mono.empty()) return;
    std::vector<uint8_t> pcm = resampler.process(mono);
    if (!pcm.empty()) out->push(std::move(pcm));
  }

  // Opens and connects one record stream; late streams start at once, set-up ones corked.
  std::variant<MonitorStream*, SetupError> open(const std::string& source, uint32_t sink_input, bool corked) {
    auto ms = std::make_unique<MonitorStream>(spec.channels, spec.rate);
    ms->session = this;
    ms->sink_input = sink_input;
    ms->stream = pa_stream_new(pulse.ctx(), "Corvane system-audio tap", &spec, &map);
    if (!ms->stream) return SetupError{kExitStreamCreate, "error: pa_stream_new failed: " + pulse.error_text()};
    if (sink_input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(ms->stream, sink_input) < 0)
      return SetupError{kExitStreamCreate, "error: pa_stream_set_monitor_stream failed: " + pulse.error_text()};
    pa_stream_set_read_callback(ms->stream, &Session::on_read, ms.get());
    pa_stream_set_state_callback(ms->stream, &Session::on_state, ms.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // Pinned: when its sink goes away the server must not move the stream onto another
    // source, which may be a microphone; the helper picks the next monitor itself.
    int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE;
    if (corked) flags |= PA_STREAM_START_CORKED;
    if (pa_stream_connect_record(ms->stream, source.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) < 0)
      return SetupError{kExitStreamConnect, "error: pa_stream_connect_record failed: " + pulse.error_text()};
    // Known before its first block, so the mix waits for it instead of running ahead.
    if (sink_input != PA_INVALID_INDEX) mix.add_source(sink_input);
    streams.push_back(std::move(ms));
    return streams.back().get();
  }

  static void on_read(pa_stream* s, size_t, void* ud) {
    try {
      auto* ms = static_cast<MonitorStream*>(ud);
      Session& self = *ms->session;
      const bool stopped = self.out->stopped();
      if (!stopped) ++self.callbacks;
      while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
        // A hole (data null) carries no samples; once stopped, blocks are dropped unread.
        if (data && !stopped) self.deliver(*ms, data, bytes);
        pa_stream_drop(s);
      }
    } catch (...) {
    }
  }

  static void on_state(pa_stream* s, void* ud) {
    try {
      auto* ms = static_cast<MonitorStream*>(ud);
      Session& self = *ms->session;
      const pa_stream_state_t st = pa_stream_get_state(s);
      if (!self.running || PA_STREAM_IS_GOOD(st)) return;
      // The monitored playback stream went away (or moved): forget this record stream and
      // look for the process's streams again, so the capture follows the process.
      ms->dead = true;
      self.pulse.api()->defer_enable(self.tidy, 1);
    } catch (...) {
    }
  }

  static void on_tidy(pa_mainloop_api* api, pa_defer_event* e, void* ud) {
    try {
      api->defer_enable(e, 0);
      auto& self = *static_cast<Session*>(ud);
      for (const auto& ms : self.streams) {
        if (!ms->dead) continue;
        const uint32_t key = self.target ? ms->sink_input : self.recorded.index;
        if (std::chrono::steady_clock::now() - ms->opened >= self.steady_after) self.losses.erase(key);
        if (self.target) {
          self.mix.remove_source(ms->sink_input);
          ++self.losses[ms->sink_input];
        } else {
          self.recorded_gone = true;
          self.follow_wanted = true;
        }
      }
      std::erase_if(self.streams, [](const auto& ms) { return ms->dead; });
      self.rescan();
      self.follow();
    } catch (...) {
    }
  }

  static void on_event(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* ud) {
    try {
      auto& self = *static_cast<Session*>(ud);
      const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
      const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
      if (self.target) {
        if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && type == PA_SUBSCRIPTION_EVENT_NEW)
          self.pulse.api()->defer_enable(self.tidy, 1);
        return;
      }
      if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
        if (type == PA_SUBSCRIPTION_EVENT_CHANGE) self.check_own_stream(index);
        return;
      }
      if (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_CHANGE &&
          index == self.recorded.index)
        self.check_suspended();
      // The default sink is a server property: its change comes as a server event.
      const bool removed = facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_REMOVE &&
                           index == self.recorded.index;
      if (removed) self.recorded_gone = true;
      if (removed || facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        self.follow_wanted = true;
        self.pulse.api()->defer_enable(self.tidy, 1);
      }
    } catch (...) {
    }
  }

  // The whole-system capture looks up the default sink and moves to its monitor when it is not
  // the one recorded, or records it again when its stream was lost. Answers arrive in order, so
  // the last lookup reflects the latest default.
  void follow() {
    if (target || !running || out->stopped() || !follow_wanted) return;
    follow_wanted = false;
    pa_operation* op = pa_context_get_server_info(
        pulse.ctx(),
        [](pa_context* c, const pa_server_info* i, void* ud) {
          auto& self = *static_cast<Session*>(ud);
          guarded([&] {
            if (!self.running || self.out->stopped()) return;
            if (!i || !i->default_sink_name || std::string_view(i->default_sink_name) == "@DEFAULT_SINK@")
              return self.default_unknown("the server names no default sink");
            pa_operation* op = pa_context_get_sink_info_by_name(
                c, i->default_sink_name,
                [](pa_context*, const pa_sink_info* sink, int eol, void* ud) {
                  auto& self = *static_cast<Session*>(ud);
                  guarded([&] {
                    if (!self.running || self.out->stopped()) return;
                    if (eol < 0) return self.default_unknown("the default sink is unknown to the server");
                    if (eol || !sink) return;
                    std::optional<SinkFacts> facts;
                    take_sink(nullptr, sink, 0, &facts);
                    if (facts) self.follow_to(*facts);
                  });
                },
                &self);
            if (op)
              pa_operation_unref(op);
            else
              self.follow_failed(self.pulse.error_text());
          });
        },
        this);
    if (op)
      pa_operation_unref(op);
    else
      follow_failed(pulse.error_text());
  }

  // Not known yet: a server that is switching its default names the new one shortly, and its
  // event brings a new lookup; a timer retries meanwhile in case no event comes.
  void default_unknown(const std::string& why) {
    const auto now = std::chrono::steady_clock::now();
    if (!unknown_since) unknown_since = now;
    if (now - *unknown_since >= kUnknownDefaultWait) {
      unknown_since.reset();
      return follow_failed(why);
    }
    follow_wanted = true;
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), kUnknownDefaultRetryUsec);
    pa_mainloop_api* api = pulse.api();
    if (retry) return api->time_restart(retry, &when);
    retry = api->time_new(
        api, &when,
        [](pa_mainloop_api* api, pa_time_event*, const timeval*, void* ud) {
          auto& self = *static_cast<Session*>(ud);
          self.follow_wanted = true;
          api->defer_enable(self.tidy, 1);
        },
        this);
  }

  // A sink that comes back from suspended leaves a running monitor stream silent on PipeWire (and
  // a stream opened while suspended gets nothing on PulseAudio): the stream is opened anew.
  void check_suspended() {
    pa_operation* op = pa_context_get_sink_info_by_index(
        pulse.ctx(), recorded.index,
        [](pa_context*, const pa_sink_info* sink, int eol, void* ud) {
          auto& self = *static_cast<Session*>(ud);
          guarded([&] {
            if (eol || !sink || sink->index != self.recorded.index || !self.running || self.out->stopped()) return;
            const bool suspended = sink->state == PA_SINK_SUSPENDED;
            const bool resumed = self.recorded.suspended && !suspended;
            self.recorded.suspended = suspended;
            if (resumed && !self.streams.empty()) self.reopen();
          });
        },
        this);
    if (op) pa_operation_unref(op);
  }

  // PipeWire keeps a suspended sink "running" and says nothing when it resumes: a suspend shows
  // only as a change of the record stream itself, after which the stream gets zeros for good. A
  // stream that ran a while and then changes is opened anew once the change has settled; a new
  // stream's own changes while the server links it are not that.
  void check_own_stream(uint32_t index) {
    if (streams.size() != 1 || !streams.front()->stream || pa_stream_get_index(streams.front()->stream) != index)
      return;
    if (std::chrono::steady_clock::now() - streams.front()->opened < kNewStreamSettle) return;
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), kReopenDelayUsec);
    pa_mainloop_api* api = pulse.api();
    if (reopen_timer) return api->time_restart(reopen_timer, &when);
    reopen_timer = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
          auto& self = *static_cast<Session*>(ud);
          guarded([&] {
            if (self.running && !self.out->stopped() && self.streams.size() == 1) self.reopen();
          });
        },
        this);
  }

  void reopen() {
    streams.clear();
    auto opened = open(recorded.monitor_source, PA_INVALID_INDEX, false);
    if (auto* e = std::get_if<SetupError>(&opened)) {
      recorded_gone = true;
      follow_failed(e->line);
    }
  }

  // Said once: the capture goes on, but only silence can arrive.
  void say_if_placeholder(const SinkFacts& sink) {
    if (sink.name != kPlaceholderSink || placeholder_said) return;
    placeholder_said = true;
    print_error("warn: no_real_output_left recording=" + sink.name);
  }

  void follow_to(const SinkFacts& sink) {
    unknown_since.reset();
    const bool same = sink.index == recorded.index;
    if (same && !streams.empty()) return;
    if (sink.monitor_source.empty()) return follow_failed("the default sink " + sink.name + " has no monitor");
    // The same sink again means its stream was lost: a monitor that keeps refusing is given up.
    if (same && ++losses[sink.index] > kMaxLosses)
      return follow_failed("the stream on " + sink.monitor_source + " keeps failing");
    streams.clear();
    auto opened = open(sink.monitor_source, PA_INVALID_INDEX, false);
    if (auto* e = std::get_if<SetupError>(&opened)) return follow_failed(e->line);
    if (!same)
      print_error(std::string(recorded_gone ? "warn: recorded_sink_removed" : "warn: default_sink_changed") +
                  " from=" + recorded.name + " to=" + sink.name);
    recorded = sink;
    recorded_gone = false;
    last_follow_warning.clear();
    say_if_placeholder(sink);
  }

  // The output is lost and nothing can be followed: the capture ends with its reason.
  void follow_failed(const std::string& why) {
    if (!recorded_gone && !streams.empty()) {
      // The recorded sink still plays: it is kept, and the user learns the new default is not heard.
      std::string line = "warn: default_sink_not_followed recording=" + recorded.name + " reason=" + why;
      if (line != last_follow_warning) print_error(line);
      last_follow_warning = std::move(line);
      return;
    }
    print_error("error: the recorded output " + recorded.name +
                " went away and no other output can be recorded: " + why);
    exit_code = kExitOutputLost;
    out->stop();
    pulse.quit();
  }

  // Attaches a record stream to each playback stream of the target not yet followed. Runs
  // inside the loop, so it never waits: the answers arrive as callbacks.
  void rescan() {
    if (!target || !running || out->stopped()) return;
    pa_operation* op = pa_context_get_sink_input_info_list(
        pulse.ctx(),
        [](pa_context* c, const pa_sink_input_info* i, int eol, void* ud) {
          try {
            if (eol || !i) return;
            auto& self = *static_cast<Session*>(ud);
            const auto id = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
            if (!id || parse_decimal_i32(*id) != *self.target) return;
            if (auto it = self.losses.find(i->index); it != self.losses.end() && it->second >= kMaxLosses) return;
            for (const auto& ms : self.streams)
              if (ms->sink_input == i->index && !ms->dead) return;
            struct Want {
              Session* self;
              uint32_t sink_input;
            };
            auto* want = new Want{&self, i->index};
            pa_operation* op = pa_context_get_sink_info_by_index(
                c, i->sink,
                [](pa_context*, const pa_sink_info* sink, int eol, void* ud) {
                  auto* want = static_cast<Want*>(ud);
                  try {
                    if (!eol && sink && sink->monitor_source_name) {
                      for (const auto& ms : want->self->streams)
                        if (ms->sink_input == want->sink_input && !ms->dead) return;
                      // A late stream that cannot be opened is skipped: the capture goes on.
                      want->self->open(sink->monitor_source_name, want->sink_input, false);
                    }
                  } catch (...) {
                  }
                  if (eol) delete want;
                },
                want);
            if (op)
              pa_operation_unref(op);
            else
              delete want;
          } catch (...) {
          }
        },
        this);
    if (op) pa_operation_unref(op);
  }

  // Waits until every set-up stream is ready, then uncorks them.
  std::optional<SetupError> start() {
    for (const auto& ms : streams) {
      for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(ms->stream);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st))
          return SetupError{kExitStreamReady, "error: record stream failed before it was ready: " + pulse.error_text()};
        pulse.iterate();
      }
    }
    for (const auto& ms : streams) {
      int success = 0;
      pa_operation* op = pa_stream_cork(
          ms->stream, 0, [](pa_stream*, int ok, void* ud) { *static_cast<int*>(ud) = ok; }, &success);
      if (!pulse.wait(op) || !success)
        return SetupError{kExitStreamStart, "error: pa_stream_cork (start) failed: " + pulse.error_text()};
    }
    return std::nullopt;
  }

  // Stops every record stream and reports the count.
  void stop_streams() {
    streams.clear();
    print_error("stopped: callbacks=" + std::to_string(callbacks));
  }
};

}  // namespace

int print_running_apps() {
  std::vector<ClientFacts> clients;
  Pulse pulse;
  // Without a server there is nothing running to list.
  if (!pulse.connect()) {
    pulse.wait(pa_context_get_client_info_list(
        pulse.ctx(),
        [](pa_context*, const pa_client_info* i, int eol, void* ud) {
          try {
            if (eol || !i) return;
            static_cast<std::vector<ClientFacts>*>(ud)->push_back(
                {prop(i->proplist, PA_PROP_APPLICATION_PROCESS_ID), prop(i->proplist, PA_PROP_APPLICATION_ID),
                 prop(i->proplist, PA_PROP_APPLICATION_NAME), prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                 prop(i->proplist, "client.api"), prop(i->proplist, "pipewire.sec.pid")});
          } catch (...) {
          }
        },
        &clients));
  }
  std::string line;
  try {
    std::vector<AppEntry> entries = app_entries(clients, static_cast<int32_t>(::getpid()));
    sort_by_name(entries);
    line = encode_app_list(entries);
  } catch (...) {
    line = "[]";
  }
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 1) break;
    done += static_cast<size_t>(n);
  }
  return kExitOk;
}

int run_tap_session(std::optional<int32_t> target) {
  // Signals are read from a descriptor, never delivered: block them before any thread exists.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Pulse pulse;
  if (auto err = pulse.connect()) {
    print_error("error: no sound server reachable (PulseAudio): " + *err);
    return kExitNoServer;
  }

  std::optional<SinkFacts> sink;
  std::vector<SinkInput> inputs;
  if (target) {
    inputs = sink_inputs_of(pulse, *target);
    if (inputs.empty()) {
      print_error("error: process " + std::to_string(*target) +
                  " has no playback stream on the sound server (it may not have started audio yet)");
      return kExitNoStream;
    }
    sink = sink_by_index(pulse, inputs.front().sink);
  } else {
    sink = default_sink(pulse);
  }
  if (!sink || sink->monitor_source.empty()) {
    print_error("error: no sink monitor to record from: " + pulse.error_text());
    return kExitStreamCreate;
  }

  Session session(pulse, target, *sink);
  session.steady_after = steady_run();
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (wake.fd < 0 || signals.fd < 0) {
    print_error(std::string("error: cannot watch for stop signals: ") + std::strerror(errno));
    return kExitStreamCreate;
  }
  session.out = std::make_unique<TapStream>(STDOUT_FILENO, [fd = wake.fd] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  auto fail = [&](const SetupError& e) {
    print_error(e.line);
    if (e.code == kExitStreamStart) session.stop_streams();
    return e.code;
  };
  if (target) {
    for (const SinkInput& in : inputs) {
      const std::optional<SinkFacts> its = in.sink == sink->index ? sink : sink_by_index(pulse, in.sink);
      if (!its) continue;  // the stream ended meanwhile
      auto opened = session.open(its->monitor_source, in.index, true);
      if (auto* e = std::get_if<SetupError>(&opened)) return fail(*e);
    }
  } else {
    auto opened = session.open(sink->monitor_source, PA_INVALID_INDEX, true);
    if (auto* e = std::get_if<SetupError>(&opened)) return fail(*e);
  }
  if (auto e = session.start()) return fail(*e);

  pa_mainloop_api* api = pulse.api();
  auto quit_on_input = [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
    auto& self = *static_cast<Session*>(ud);
    char buf[sizeof(signalfd_siginfo)];
    [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
    self.out->stop();
    self.pulse.quit();
  };
  pa_io_event* on_signal = api->io_new(api, signals.fd, PA_IO_EVENT_INPUT, quit_on_input, &session);
  pa_io_event* on_write_failed = api->io_new(api, wake.fd, PA_IO_EVENT_INPUT, quit_on_input, &session);
  session.tidy = api->defer_new(api, &Session::on_tidy, &session);
  api->defer_enable(session.tidy, 0);
  pa_context_set_state_callback(
      pulse.ctx(),
      [](pa_context* c, void* ud) {
        // The server went away: nothing more can arrive, and the application must learn that the
        // capture failed rather than see an ordinary stop.
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) return;
        auto& self = *static_cast<Session*>(ud);
        if (!self.out->stopped()) {
          guarded([&] { print_error("error: the sound server went away: " + self.pulse.error_text()); });
          self.exit_code = kExitServerLost;
        }
        self.out->stop();
        self.pulse.quit();
      },
      &session);
  pa_context_set_subscribe_callback(pulse.ctx(), &Session::on_event, &session);
  const pa_subscription_mask_t events =
      target ? PA_SUBSCRIPTION_MASK_SINK_INPUT
             : static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER |
                                                   PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
  if (pa_operation* op = pa_context_subscribe(pulse.ctx(), events, nullptr, nullptr)) pa_operation_unref(op);

  session.running = true;
  // A default switched between the first lookup and the subscription is caught here.
  session.follow_wanted = !target;
  api->defer_enable(session.tidy, 1);
  print_error("ready: rate=" + std::to_string(static_cast<int64_t>(session.format.sample_rate)) + " channels=" +
              std::to_string(session.format.channels_per_frame) + " target_pid=" + std::to_string(target.value_or(0)));
  if (!target) session.say_if_placeholder(*sink);
  timeval when;
  pa_timeval_add(pa_gettimeofday(&when), kWatchdogUsec);
  pa_time_event* watchdog = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
        auto& self = *static_cast<Session*>(ud);
        if (!self.out->stopped() && self.callbacks == 0)
          guarded([] { print_error("warn: no_audio_callbacks_check_system_audio_permission"); });
      },
      &session);

  pulse.run();

  session.out->stop();
  session.running = false;
  api->time_free(watchdog);
  if (session.retry) api->time_free(session.retry);
  if (session.reopen_timer) api->time_free(session.reopen_timer);
  api->io_free(on_signal);
  api->io_free(on_write_failed);
  pa_context_set_state_callback(pulse.ctx(), nullptr, nullptr);
  pa_context_set_subscribe_callback(pulse.ctx(), nullptr, nullptr);
  session.stop_streams();
  api->defer_free(session.tidy);
  session.out.reset();
  return session.exit_code;
}

}  // namespace corvane::audio_tap
