/*
 * Opens, reads and ends one record stream on the sound server, reporting what happens to it
 * through the Hooks the capture gives. open creates the stream, points it at one playback stream
 * when asked, installs the read, state, moved and suspended callbacks on the new object, and
 * connects it to the given source; wait_ready and uncork then run the loop until the server
 * answers. Reads hand float blocks to the block hook, while state changes report readiness and,
 * only the first time, a loss. The destructor clears the callbacks and ends the stream according
 * to its state.
 */
#include "record_stream.h"

#include "corvane/audio_tap/command_line.h"

namespace corvane::audio_tap {

namespace {

// The name the server shows for each record stream the helper opens.
constexpr const char* kStreamName = "Corvane system-audio tap";
// Blocks of 20 ms instead of the server's 2 s: short enough to stream, and every block costs
// a few wake-ups of the loop and the writer, which dominate the helper's CPU use.
constexpr pa_usec_t kFragmentUsec = 20'000;

// The first stream gets 1, the next 2, and so on; the counter is never reset.
uint64_t next_serial() {
  static uint64_t serial = 0;
  return ++serial;
}

// A stream still being created has no channel yet and cannot be disconnected: it would become
// ready later, uncorked and unread, and stay on the server for the helper's life. It is kept
// until then and ended as soon as it is ready; this callback owns the last reference.
void end_when_created(pa_stream* s, void*) {
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (st == PA_STREAM_READY) {
    // Disconnecting moves the stream to a terminated state, which calls this function again and
    // takes the other branch to release the reference.
    pa_stream_disconnect(s);
  } else if (!PA_STREAM_IS_GOOD(st)) {
    // The callback is cleared before the unref, so no later state change calls into the released
    // stream.
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
  }
}

}  // namespace

std::variant<std::unique_ptr<RecordStream>, SetupError> RecordStream::open(Pulse& pulse, const pa_sample_spec& spec,
                                                                           const pa_channel_map& map,
                                                                           const Options& options, Hooks hooks) {
  pa_stream* s = pa_stream_new(pulse.ctx(), kStreamName, &spec, &map);
  if (!s) return SetupError{kExitStreamCreate, tap_line(kErrorLine, "pa_stream_new failed: " + pulse.error_text())};
  // The object exists before any callback is set, because the callbacks' user data points at it;
  // on an early error return the unique_ptr deletes it, and the destructor releases s.
  std::unique_ptr<RecordStream> rs(new RecordStream(s, options.sink_input, std::move(hooks)));
  // This is set while the stream is still unconnected, before pa_stream_connect_record below.
  if (options.sink_input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(s, options.sink_input) < 0)
    return SetupError{kExitStreamCreate,
                      tap_line(kErrorLine, "pa_stream_set_monitor_stream failed: " + pulse.error_text())};
  pa_stream_set_read_callback(s, &RecordStream::on_read, rs.get());
  pa_stream_set_state_callback(s, &RecordStream::on_state, rs.get());
  pa_stream_set_moved_callback(
      s,
      [](pa_stream*, void* ud) {
        auto& self = *static_cast<RecordStream*>(ud);
        guarded([&] {
          // settling_since then reports the move's time instead of the opening time.
          self.settling_since_ = std::chrono::steady_clock::now();
          self.hooks_.notice(self, TapEvent::StreamMoved);
        });
      },
      rs.get());
  pa_stream_set_suspended_callback(
      s,
      [](pa_stream* s, void* ud) {
        auto& self = *static_cast<RecordStream*>(ud);
        guarded([&] {
          // The same callback fires on suspend and on resume; the current suspended flag picks the
          // event.
          self.hooks_.notice(self, pa_stream_is_suspended(s) > 0 ? TapEvent::StreamSuspended : TapEvent::StreamResumed);
        });
      },
      rs.get());
  pa_buffer_attr attr;
  // A value of -1 lets the server choose each field except fragsize, which is 20 ms of bytes in
  // this spec: 48 kHz stereo float gives 48000 × 0.02 × 2 × 4 = 7680 bytes.
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  int flags = PA_STREAM_ADJUST_LATENCY;
  if (options.pinned) flags |= PA_STREAM_DONT_MOVE;
  if (options.corked) flags |= PA_STREAM_START_CORKED;
  // Connecting only begins creation: rs is returned while the stream may still be creating, and
  // readiness comes through on_state or wait_ready.
  if (pa_stream_connect_record(s, options.source.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) < 0)
    return SetupError{kExitStreamConnect,
                      tap_line(kErrorLine, "pa_stream_connect_record failed: " + pulse.error_text())};
  return rs;
}

RecordStream::RecordStream(pa_stream* s, uint32_t sink_input, Hooks hooks)
    : stream_(s), serial_(next_serial()), sink_input_(sink_input), hooks_(std::move(hooks)) {}

RecordStream::~RecordStream() {
  // The callbacks are cleared first so that none reaches this object once it is gone.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
  switch (pa_stream_get_state(stream_)) {
    // A stream still being created is passed to end_when_created, which keeps the reference; the
    // return skips the unref below.
    case PA_STREAM_CREATING: pa_stream_set_state_callback(stream_, &end_when_created, nullptr); return;
    case PA_STREAM_READY:
      // The state callback is cleared before disconnect so the terminated state that follows does
      // not call on_state on a dying object.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      break;
    default: pa_stream_set_state_callback(stream_, nullptr, nullptr); break;
  }
  pa_stream_unref(stream_);
}

uint32_t RecordStream::index() const {
  // Before READY no index is asked of the library, and the caller gets PA_INVALID_INDEX.
  return pa_stream_get_state(stream_) == PA_STREAM_READY ? pa_stream_get_index(stream_) : PA_INVALID_INDEX;
}

bool RecordStream::suspended() const {
  return pa_stream_get_state(stream_) == PA_STREAM_READY && pa_stream_is_suspended(stream_) > 0;
}

uint32_t RecordStream::source_index() const {
  return pa_stream_get_state(stream_) == PA_STREAM_READY ? pa_stream_get_device_index(stream_) : PA_INVALID_INDEX;
}

std::optional<SetupError> RecordStream::wait_ready(Pulse& pulse) {
  // Each iterate runs one loop step, which may call on_state and so the ready hook before this
  // returns; a failed or terminated state ends the wait with kExitStreamReady.
  for (;;) {
    const pa_stream_state_t st = pa_stream_get_state(stream_);
    if (st == PA_STREAM_READY) return std::nullopt;
    if (!PA_STREAM_IS_GOOD(st))
      return SetupError{kExitStreamReady,
                        tap_line(kErrorLine, "record stream failed before it was ready: " + pulse.error_text())};
    pulse.iterate();
  }
}

std::optional<SetupError> RecordStream::uncork(Pulse& pulse) {
  // success stays 0 unless the server's reply reports success; an operation that cannot start or
  // is cancelled and a refusal both give kExitStreamStart.
  int success = 0;
  pa_operation* op = pa_stream_cork(
      stream_, 0, [](pa_stream*, int ok, void* ud) { *static_cast<int*>(ud) = ok; }, &success);
  if (!pulse.wait(op) || !success)
    return SetupError{kExitStreamStart, tap_line(kErrorLine, "pa_stream_cork (start) failed: " + pulse.error_text())};
  return std::nullopt;
}

void RecordStream::on_read(pa_stream* s, size_t, void* ud) {
  auto& self = *static_cast<RecordStream*>(ud);
  guarded([&] {
    const bool wanted = self.hooks_.wants_blocks();
    // Every readable fragment is peeked and dropped in this one callback, so the server's buffer
    // empties even when no block is wanted; a peek error or zero size ends the loop.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      // A hole (data null) carries no samples; unwanted and held blocks are dropped unread.
      if (data && wanted && !self.held_)
        self.hooks_.block(self, std::span(static_cast<const float*>(data), bytes / sizeof(float)));
      pa_stream_drop(s);
    }
  });
}

void RecordStream::on_state(pa_stream* s, void* ud) {
  auto& self = *static_cast<RecordStream*>(ud);
  guarded([&] {
    const pa_stream_state_t st = pa_stream_get_state(s);
    // Only the ready hook hears of READY; without that hook, READY is a good state and falls
    // through with nothing reported.
    if (st == PA_STREAM_READY && self.hooks_.ready) return self.hooks_.ready(self);
    // lost_ keeps StreamLost to one report even when the stream passes through more than one bad
    // state.
    if (PA_STREAM_IS_GOOD(st) || self.lost_) return;
    self.lost_ = true;
    self.hooks_.notice(self, TapEvent::StreamLost);
  });
}

}  // namespace corvane::audio_tap
