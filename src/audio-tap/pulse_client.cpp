/*
 * Wraps a PulseAudio main loop and context and asks the server about sinks, sources and streams.
 * Each ask_* call allocates an Ask that holds the caller's callback and passes it to a libpulse
 * query as user data; a record callback fills its value, and the operation's state callback
 * answers once the query is done and frees the Ask. sink_by_index, default_sink and sink_inputs_of
 * turn these asks into blocking calls by iterating the loop until answered, for set-up before
 * run() takes over. Timer schedules a callback on the same loop.
 */
#include "pulse_client.h"

#include <memory>

#include "corvane/audio_tap/command_line.h"

namespace corvane::audio_tap {

std::optional<std::string> prop(const pa_proplist* p, const char* key) {
  // A missing proplist reads like a missing key; the value is copied into the returned string.
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  if (!v) return std::nullopt;
  return std::string(v);
}

Pulse::~Pulse() {
  // The context is disconnected and released before the loop it runs on is freed.
  if (ctx_) {
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (ml_) pa_mainloop_free(ml_);
}

// Only the state is polled, so a connect that both returns an error and fires the failed state
// is reported once.
std::optional<std::string> Pulse::connect(const char* client_name) {
  // Whatever is created before a failure stays in ml_ or ctx_ for the destructor to release.
  ml_ = pa_mainloop_new();
  if (!ml_) return std::string("cannot create the main loop");
  std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> props(pa_proplist_new(), &pa_proplist_free);
  pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, client_name);
  ctx_ = pa_context_new_with_proplist(api(), client_name, props.get());
  if (!ctx_) return std::string("cannot create the context");
  // A helper that spawned a sound server of its own would record nobody's sound.
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error_text();
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(ctx_);
    if (st == PA_CONTEXT_READY) return std::nullopt;
    if (!PA_CONTEXT_IS_GOOD(st)) return error_text();
    // Iterating with blocking on waits for the next event, so the state is checked again only
    // after something happened.
    if (pa_mainloop_iterate(ml_, 1, nullptr) < 0) return error_text();
  }
}

bool Pulse::wait(pa_operation* op) {
  // A null operation is a request that could not be sent.
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
    if (pa_mainloop_iterate(ml_, 1, nullptr) < 0) break;
  // A loop error and a cancelled operation both give false; the reference is dropped either way.
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

void Pulse::iterate() { pa_mainloop_iterate(ml_, 1, nullptr); }

void Pulse::run() {
  int ret = 0;
  pa_mainloop_run(ml_, &ret);
}

void Pulse::quit() { pa_mainloop_quit(ml_, 0); }

// Before a context exists there is no error number to read, so the text for PA_ERR_UNKNOWN is
// returned.
std::string Pulse::error_text() const { return pa_strerror(ctx_ ? pa_context_errno(ctx_) : PA_ERR_UNKNOWN); }

pa_mainloop_api* Pulse::api() const { return pa_mainloop_get_api(ml_); }

void forget(pa_operation* op) {
  // Drops this reference to an operation whose outcome is not awaited.
  if (op) pa_operation_unref(op);
}

namespace {
// The playback stream when it belongs to `pid`.
std::optional<SinkInput> input_of(const pa_sink_input_info& i, int32_t pid) {
  const auto id = prop(i.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  // An id that does not parse as decimal gives no value and so never equals pid.
  if (!id || parse_decimal_i32(*id) != pid) return std::nullopt;
  return SinkInput{i.index, i.sink};
}

// The set-up's lookups, before the loop runs: `ask` is answered while the loop is iterated here
// (nothing when the connection ends first).
template <class T, class Ask>
T answer_of(Pulse& pulse, Ask ask) {
  std::optional<T> got;
  ask([&](T value) { got = std::move(value); });
  while (!got && pa_context_get_state(pulse.ctx()) == PA_CONTEXT_READY) pulse.iterate();
  return got.value_or(T{});
}
}  // namespace

std::optional<SinkFacts> sink_by_index(Pulse& pulse, uint32_t index) {
  return answer_of<std::optional<SinkFacts>>(pulse, [&](auto answer) { ask_sink(pulse, index, answer); });
}

std::optional<SinkFacts> default_sink(Pulse& pulse) {
  const auto name =
      answer_of<std::optional<std::string>>(pulse, [&](auto answer) { ask_default_sink_name(pulse, answer); });
  // A missing or empty default name ends the lookup without asking for a sink.
  if (!name || name->empty()) return std::nullopt;
  return answer_of<std::optional<SinkFacts>>(pulse, [&](auto answer) { ask_sink(pulse, *name, answer); });
}

std::vector<SinkInput> sink_inputs_of(Pulse& pulse, int32_t pid) {
  return answer_of<std::vector<SinkInput>>(pulse, [&](auto answer) { ask_sink_inputs_of(pulse, pid, answer); });
}

namespace {

// Holds an answer until its operation ends: called once when it is done, dropped when the
// operation is cancelled (the connection ended).
template <class T>
struct Ask {
  std::function<void(std::optional<T>)> answer;
  std::optional<T> value;

  // Without an operation the answer is no value, given at once, and the Ask is freed here because
  // no state callback will run.
  static void start(pa_operation* op, Ask* ask) {
    if (!op) {
      guarded([&] { ask->answer(std::nullopt); });
      delete ask;
      return;
    }
    pa_operation_set_state_callback(
        op,
        [](pa_operation* op, void* ud) {
          const pa_operation_state_t st = pa_operation_get_state(op);
          // Only a final state ends the Ask: done answers with whatever the records left (no value
          // when none came), while a cancelled operation frees it unanswered.
          if (st == PA_OPERATION_RUNNING) return;
          auto* ask = static_cast<Ask*>(ud);
          if (st == PA_OPERATION_DONE) guarded([&] { ask->answer(std::move(ask->value)); });
          delete ask;
        },
        ask);
    // Only this reference is released; the state callback alone finishes and frees the Ask.
    pa_operation_unref(op);
  }
};

template <class Info, class T, class Take>
auto collect(Take take) {
  // The lambda captures nothing so it converts to libpulse's plain callback pointer, which is why
  // a fresh Take{} converts each record rather than the argument. Only the first record is kept,
  // and the end-of-list call is skipped.
  return [](pa_context*, const Info* i, int eol, void* ud) {
    if (eol || !i) return;
    guarded([&] {
      auto* ask = static_cast<Ask<T>*>(ud);
      if (!ask->value) ask->value = Take{}(*i);
    });
  };
}

struct TakeSink {
  SinkFacts operator()(const pa_sink_info& i) const {
    return {i.index, i.name ? i.name : "", i.monitor_source_name ? i.monitor_source_name : "", i.sample_spec,
            i.channel_map};
  }
};

}  // namespace

void ask_default_sink_name(Pulse& pulse, std::function<void(std::optional<std::string>)> answer) {
  auto* ask = new Ask<std::string>{std::move(answer), {}};
  Ask<std::string>::start(pa_context_get_server_info(
                              pulse.ctx(),
                              [](pa_context*, const pa_server_info* i, void* ud) {
                                guarded([&] {
                                  // A server without a default sink leaves value empty, so the
                                  // answer is no value.
                                  if (i && i->default_sink_name)
                                    static_cast<Ask<std::string>*>(ud)->value = i->default_sink_name;
                                });
                              },
                              ask),
                          ask);
}

void ask_sink(Pulse& pulse, uint32_t index, std::function<void(std::optional<SinkFacts>)> answer) {
  auto* ask = new Ask<SinkFacts>{std::move(answer), {}};
  Ask<SinkFacts>::start(
      pa_context_get_sink_info_by_index(pulse.ctx(), index, collect<pa_sink_info, SinkFacts>(TakeSink{}), ask), ask);
}

void ask_sink(Pulse& pulse, const std::string& name, std::function<void(std::optional<SinkFacts>)> answer) {
  auto* ask = new Ask<SinkFacts>{std::move(answer), {}};
  Ask<SinkFacts>::start(
      pa_context_get_sink_info_by_name(pulse.ctx(), name.c_str(), collect<pa_sink_info, SinkFacts>(TakeSink{}), ask),
      ask);
}

namespace {
struct TakeMonitored {
  uint32_t operator()(const pa_source_info& i) const { return i.monitor_of_sink; }
};
struct TakeStreamFacts {
  StreamFacts operator()(const pa_source_output_info& i) const {
    StreamFacts f;
    f.source = i.source;
    f.volume.assign(i.volume.values, i.volume.values + i.volume.channels);
    f.mute = i.mute != 0;
    f.corked = i.corked != 0;
    return f;
  }
};
}  // namespace

void ask_monitored_sink(Pulse& pulse, uint32_t source, std::function<void(std::optional<uint32_t>)> answer) {
  auto* ask = new Ask<uint32_t>{[answer = std::move(answer)](std::optional<uint32_t> sink) {
                                  // monitor_of_sink is PA_INVALID_INDEX for a source that monitors
                                  // no sink, so that case reads like a failed lookup.
                                  answer(sink && *sink != PA_INVALID_INDEX ? sink : std::nullopt);
                                },
                                {}};
  Ask<uint32_t>::start(
      pa_context_get_source_info_by_index(pulse.ctx(), source, collect<pa_source_info, uint32_t>(TakeMonitored{}), ask),
      ask);
}

void ask_sink_inputs_of(Pulse& pulse, int32_t pid, std::function<void(std::vector<SinkInput>)> answer) {
  struct Inputs {
    int32_t pid;
    std::vector<SinkInput> found;
  };
  auto* ask = new Ask<Inputs>{[answer = std::move(answer)](std::optional<Inputs> in) {
                                answer(in ? std::move(in->found) : std::vector<SinkInput>{});
                              },
                              Inputs{pid, {}}};
  Ask<Inputs>::start(pa_context_get_sink_input_info_list(
                         pulse.ctx(),
                         [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
                           if (eol || !i) return;
                           guarded([&] {
                             auto& in = *static_cast<Ask<Inputs>*>(ud)->value;
                             if (auto found = input_of(*i, in.pid)) in.found.push_back(*found);
                           });
                         },
                         ask),
                     ask);
}

void ask_stream_facts(Pulse& pulse, uint32_t source_output, std::function<void(std::optional<StreamFacts>)> answer) {
  auto* ask = new Ask<StreamFacts>{std::move(answer), {}};
  Ask<StreamFacts>::start(
      pa_context_get_source_output_info(pulse.ctx(), source_output,
                                        collect<pa_source_output_info, StreamFacts>(TakeStreamFacts{}), ask),
      ask);
}

Timer::~Timer() {
  if (event_) api_->time_free(event_);
}

void Timer::start(pa_usec_t after) {
  timeval when;
  pa_timeval_add(pa_gettimeofday(&when), after);
  // A Timer owns at most one time event, so a later start moves it instead of adding another.
  if (event_) return api_->time_restart(event_, &when);
  // The event carries this Timer as user data; the destructor frees the event together with the
  // Timer.
  event_ = api_->time_new(
      api_, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
        guarded([&] { static_cast<Timer*>(ud)->fire_(); });
      },
      this);
}

}  // namespace corvane::audio_tap
