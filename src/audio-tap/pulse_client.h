// The helper's connection to the sound server: a main loop on the calling thread, the few
// queries the capture makes, and a one-shot timer on that loop.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/audio_tap/reactions.h"

namespace corvane::audio_tap {

// Every callback from the sound-server library is a C boundary: nothing may escape it.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

std::optional<std::string> prop(const pa_proplist* p, const char* key);

// One connection to the sound server on a main loop that runs on the calling thread.
class Pulse {
 public:
  Pulse() = default;
  ~Pulse();
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  // The server's error text when it cannot be reached.
  std::optional<std::string> connect(const char* client_name);
  // Runs the loop until the operation is done; false when it could not start or was cancelled.
  bool wait(pa_operation* op);
  void iterate();
  void run();
  void quit();

  std::string error_text() const;
  pa_mainloop_api* api() const;
  pa_context* ctx() const { return ctx_; }

 private:
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// Drops an operation the caller does not wait for; its callback still runs.
void forget(pa_operation* op);

struct SinkFacts {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string monitor_source;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// The set-up's lookups, answered before they return (the asks below, waited for).
std::optional<SinkFacts> sink_by_index(Pulse& pulse, uint32_t index);
std::optional<SinkFacts> default_sink(Pulse& pulse);

struct SinkInput {
  uint32_t index = 0;
  uint32_t sink = 0;
};

// Playback streams of `pid`, in the server's order.
std::vector<SinkInput> sink_inputs_of(Pulse& pulse, int32_t pid);

// Asynchronous questions to the server, answered on the loop once their operation is done
// (with nothing when the server does not know the object); an answer still pending when the
// connection ends is dropped without a call.
void ask_default_sink_name(Pulse& pulse, std::function<void(std::optional<std::string>)> answer);
void ask_sink(Pulse& pulse, uint32_t index, std::function<void(std::optional<SinkFacts>)> answer);
void ask_sink(Pulse& pulse, const std::string& name, std::function<void(std::optional<SinkFacts>)> answer);
// The sink whose monitor the source is; nothing for any other source.
void ask_monitored_sink(Pulse& pulse, uint32_t source, std::function<void(std::optional<uint32_t>)> answer);
// The playback streams of process `pid`, in the server's order.
void ask_sink_inputs_of(Pulse& pulse, int32_t pid, std::function<void(std::vector<SinkInput>)> answer);
// The facts of one record stream (a source output).
void ask_stream_facts(Pulse& pulse, uint32_t source_output, std::function<void(std::optional<StreamFacts>)> answer);

// A one-shot timer on the loop; starting it again moves its time.
class Timer {
 public:
  Timer(pa_mainloop_api* api, std::function<void()> fire) : api_(api), fire_(std::move(fire)) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start(pa_usec_t after);

 private:
  pa_mainloop_api* api_;
  std::function<void()> fire_;
  pa_time_event* event_ = nullptr;
};

}  // namespace corvane::audio_tap
