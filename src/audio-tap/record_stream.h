// One record stream's life: opened on a monitor, read, told apart by a serial, and ended so that
// nothing of it stays on the server.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "corvane/audio_tap/reactions.h"
#include "pulse_client.h"

namespace corvane::audio_tap {

struct SetupError {
  int code;
  std::string line;
};

class RecordStream {
 public:
  struct Hooks {
    // Once per read callback: whether its blocks are wanted (false once the capture stops).
    std::function<bool()> wants_blocks;
    std::function<void(RecordStream&, std::span<const float>)> block;
    // Once, when the server has created it.
    std::function<void(RecordStream&)> ready;
    // StreamLost, StreamMoved, StreamSuspended or StreamResumed.
    std::function<void(RecordStream&, TapEvent)> notice;
  };
  struct Options {
    std::string source;
    uint32_t sink_input = PA_INVALID_INDEX;  // PA_INVALID_INDEX: the whole monitor
    bool corked = false;
    // The server may not move it (a process's stream ends with the playback stream it follows).
    bool pinned = false;
  };

  static std::variant<std::unique_ptr<RecordStream>, SetupError> open(Pulse& pulse, const pa_sample_spec& spec,
                                                                      const pa_channel_map& map, const Options& options,
                                                                      Hooks hooks);
  // Ends the stream on the server, also one the server has not finished creating.
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Unique for the helper's life: a notice about a stream that was replaced is told apart.
  uint64_t serial() const { return serial_; }
  uint32_t sink_input() const { return sink_input_; }
  // The server's index of the stream, and of the source it records (PA_INVALID_INDEX until ready).
  uint32_t index() const;
  uint32_t source_index() const;
  std::chrono::steady_clock::time_point opened() const { return opened_; }
  // Since when it records its source: opened, or moved last.
  std::chrono::steady_clock::time_point settling_since() const { return settling_since_; }
  // Whether the server says its source is suspended (it then delivers nothing until the resume).
  bool suspended() const;
  // A held stream's blocks are dropped (its source is not known to be a monitor).
  void hold(bool on) { held_ = on; }

  // Waits until the server has created it.
  std::optional<SetupError> wait_ready(Pulse& pulse);
  std::optional<SetupError> uncork(Pulse& pulse);

 private:
  RecordStream(pa_stream* s, uint32_t sink_input, Hooks hooks);
  static void on_read(pa_stream* s, size_t, void* ud);
  static void on_state(pa_stream* s, void* ud);

  pa_stream* stream_;
  uint64_t serial_;
  uint32_t sink_input_;
  Hooks hooks_;
  bool held_ = false;
  bool lost_ = false;
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point settling_since_ = opened_;
};

}  // namespace corvane::audio_tap
