#include "corvane/app/linux/pulse_audio_input.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::app::linux_desktop {
namespace {

// Blocks of about 2,048 frames, as the capture was designed for; without it the server sends 2 s fragments.
constexpr std::uint32_t kBlockFrames = 2048;
// Reads this far apart may follow a hold-up of this process (stopped, or starved on a busy
// machine), during which the server may have dropped sound: it is asked what it holds.
constexpr std::chrono::milliseconds kHeldUp{250};
// Sound the server may have taken in after the first read past a hold-up, beyond the time its
// answer took: about one of the source's own blocks.
constexpr std::chrono::milliseconds kSourceBlock{30};

// Frames written after a hold-up that fall short of it by less go by pace: the server may have
// kept it all, its answer a little behind. A drop the server counts is at least this long.
constexpr std::chrono::seconds kCountedDrop{1};

using SteadyTime = std::chrono::steady_clock::time_point;

class PulseAudioInput : public platform::AudioInput {
 public:
  PulseAudioInput() : loop_(pa_threaded_mainloop_new()) {
    if (loop_ && pa_threaded_mainloop_start(loop_) != 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  ~PulseAudioInput() override {
    if (!loop_) return;
    stop();
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  Result<platform::InputFormat> device_format(std::string_view device) override {
    if (!loop_) return make_error("cannot start the PulseAudio main loop");
    Lock lock(loop_);
    if (auto connected = connect(); !connected) return connected.error();

    // The chosen source when the server still has it, else the server's default, else any
    // input; then its own sample format: asking for that format keeps the server from
    // resampling, so the one converter is ours. A monitor of an output is never taken: it
    // records what the speakers play (the servers name one the default source when no
    // microphone is left).
    Query query(this);
    if (!device.empty()) {
      const std::string name(device);
      wait_for(pa_context_get_source_info_by_name(context_, name.c_str(), on_source_info, &query), query);
      if (query.found && !query.monitor) return use_source(name, query.spec);
      query = Query(this);
    }
    wait_for(pa_context_get_server_info(context_, on_server_info, &query), query);
    if (query.failed) return make_error(pa_strerror(pa_context_errno(context_)));
    if (!query.source.empty()) {
      const std::string source = query.source;
      query = Query(this);
      wait_for(pa_context_get_source_info_by_name(context_, source.c_str(), on_source_info, &query), query);
      if (query.found && !query.monitor) return use_source(source, query.spec);
    }
    query = Query(this);
    wait_for(pa_context_get_source_info_list(context_, on_source_list, &query), query);
    if (query.failed || !query.done) return make_error(pa_strerror(pa_context_errno(context_)));
    if (query.list.empty()) return make_error(std::string(platform::kNoMicrophone));
    const std::string first = query.list.front().name;
    query = Query(this);
    wait_for(pa_context_get_source_info_by_name(context_, first.c_str(), on_source_info, &query), query);
    if (!query.found || query.monitor) return make_error(std::string(platform::kNoMicrophone));
    return use_source(first, query.spec);
  }

  Result<std::vector<platform::InputDevice>> devices() override {
    if (!loop_) return make_error("cannot start the PulseAudio main loop");
    Lock lock(loop_);
    if (auto connected = connect(); !connected) return connected.error();
    Query query(this);
    wait_for(pa_context_get_source_info_list(context_, on_source_list, &query), query);
    if (query.failed || !query.done) return make_error(pa_strerror(pa_context_errno(context_)));
    return std::move(query.list);
  }

  Status start(BlockHandler on_block) override {
    if (!loop_) return make_error("cannot start the PulseAudio main loop");
    stop();
    Lock lock(loop_);
    if (auto connected = connect(); !connected) return connected;
    if (format_.channels == 0) return make_error(pa_strerror(PA_ERR_NOENTITY));
    handler_ = std::move(on_block);
    if (!open_stream(source_)) return make_error(pa_strerror(pa_context_errno(context_)));
    Status ready = settle(
        true,
        [this] {
          const pa_stream_state_t state = pa_stream_get_state(stream_);
          return state == PA_STREAM_READY ? 1 : PA_STREAM_IS_GOOD(state) ? 0 : -1;
        },
        [this] { drop_stream(); });
    if (ready) {
      recording_ = true;
      follows_ = 0;
    }
    return ready;
  }

  void set_on_end(EndHandler on_end) override {
    if (!loop_) return;
    Lock lock(loop_);
    on_end_ = std::move(on_end);
  }

  void set_on_kept(KeptHandler on_kept) override {
    if (!loop_) return;
    Lock lock(loop_);
    on_kept_ = std::move(on_kept);
  }

  void stop() override {
    if (!loop_) return;
    // Callbacks run with the main-loop lock held, so once the stream is gone under it none runs.
    Lock lock(loop_);
    recording_ = false;
    drop_stream();
  }

 private:
  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // After a hold-up: the stream's position at the first read after it, when the last read
  // before it came and when the server was asked.
  struct Asking {
    std::uint64_t from = 0;
    SteadyTime before, asked;
  };

  struct Query {
    explicit Query(PulseAudioInput* s) : self(s) {}
    PulseAudioInput* self;
    bool done = false, failed = false, found = false, monitor = false;
    std::string source;
    pa_sample_spec spec{};
    std::vector<platform::InputDevice> list;
  };

  platform::InputFormat use_source(const std::string& name, const pa_sample_spec& spec) {
    format_ = platform::InputFormat{static_cast<double>(spec.rate), spec.channels};
    source_ = name;
    return format_;
  }

  // Main-loop lock held.
  Status connect() {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    drop_context();
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvane");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    context_ = pa_context_new_with_proplist(api, "Corvane", props);
    pa_proplist_free(props);
    if (!context_) return make_error("cannot create a PulseAudio context");
    pa_context_set_state_callback(context_, on_context_state, this);
    // A failing connect may also fire the FAILED state: the error is taken once, in settle().
    const bool connected = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0;
    return settle(
        connected,
        [this] {
          const pa_context_state_t state = pa_context_get_state(context_);
          return state == PA_CONTEXT_READY ? 1 : PA_CONTEXT_IS_GOOD(state) ? 0 : -1;
        },
        [this] { drop_context(); });
  }

  // Waits until `state` answers ready (1) or failed (-1) after a connect call; on failure takes
  // the context's error text and runs `drop`. Main-loop lock held.
  template <class State, class Drop>
  Status settle(bool connected, State state, Drop drop) {
    int s = connected ? state() : -1;
    while (s == 0) {
      pa_threaded_mainloop_wait(loop_);
      s = state();
    }
    if (s == 1) return {};
    const std::string error = pa_strerror(pa_context_errno(context_));
    drop();
    return make_error(error);
  }

  // Waits for the answer of `op`; a request the library refuses at once is a failed query.
  void wait_for(pa_operation* op, Query& query) {
    if (!op) {
      query.failed = query.done = true;
      return;
    }
    pa_operation_unref(op);
    while (!query.done) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return;
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // A record stream on `source` (the default when empty) in the format device_format() answered,
  // so the converter that reads it stays right when the recording moves to another input.
  // Pinned: the server must not move it on its own, because where it goes when its source goes
  // is the output's monitor. Main-loop lock held.
  bool open_stream(const std::string& source) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format_.sample_rate),
                              static_cast<std::uint8_t>(format_.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(context_, "Microphone", &spec, &map);
    if (!stream_) return false;
    frame_bytes_ = pa_frame_size(&spec);
    read_frames_ = 0;
    skipped_frames_ = 0;
    last_read_.reset();
    asking_.reset();
    pa_stream_set_state_callback(stream_, on_stream_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kBlockFrames * frame_bytes_);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    return pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr, flags) == 0;
  }

  void release_stream() {
    asking_.reset();
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  void drop_stream() {
    release_stream();
    handler_ = nullptr;
  }

  // The running recording ends by itself: said once, and nothing is delivered after it. Runs on
  // the main-loop thread.
  void end(std::string_view reason) {
    if (!recording_) return;
    recording_ = false;
    drop_stream();
    if (!on_end_) return;
    try {
      on_end_(std::string(reason));
    } catch (...) {
    }
  }

  // The recording's source went away (its pinned stream was killed): it moves on to the default
  // input, else any input that is not a monitor, else it ends. Main-loop thread; the answers come
  // as callbacks, since nothing may wait here.
  void follow_input() {
    release_stream();
    // A source that keeps refusing the stream is not followed forever.
    if (++follows_ > kMaxFollows) return end(platform::kNoMicrophone);
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context* c, const pa_server_info* info, void* data) {
          auto* self = static_cast<PulseAudioInput*>(data);
          if (!self->recording_) return;
          if (!info || !info->default_source_name) return self->follow_any_input();
          pa_operation* op = pa_context_get_source_info_by_name(
              c, info->default_source_name,
              [](pa_context*, const pa_source_info* source, int eol, void* data) {
                auto* self = static_cast<PulseAudioInput*>(data);
                if (!self->recording_ || self->stream_) return;
                if (source && source->monitor_of_sink == PA_INVALID_INDEX && source->name)
                  return self->move_to(source->name);
                if (eol != 0) self->follow_any_input();
              },
              self);
          if (op)
            pa_operation_unref(op);
          else
            self->end(platform::kNoMicrophone);
        },
        this);
    if (op)
      pa_operation_unref(op);
    else
      end(pa_context_get_state(context_) == PA_CONTEXT_READY ? platform::kNoMicrophone : platform::kSoundServerLost);
  }

  void follow_any_input() {
    pa_operation* op = pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* source, int eol, void* data) {
          auto* self = static_cast<PulseAudioInput*>(data);
          if (!self->recording_ || self->stream_) return;
          if (source && source->monitor_of_sink == PA_INVALID_INDEX && source->name) return self->move_to(source->name);
          if (eol != 0) self->end(platform::kNoMicrophone);
        },
        this);
    if (op)
      pa_operation_unref(op);
    else
      end(platform::kNoMicrophone);
  }

  void move_to(const std::string& source) {
    if (!open_stream(source)) end(platform::kNoMicrophone);
  }

  void drop_context() {
    recording_ = false;
    drop_stream();
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  // Every callback below is a C boundary: nothing is thrown through it.
  static void on_context_state(pa_context* context, void* data) {
    auto* self = static_cast<PulseAudioInput*>(data);
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->end(platform::kSoundServerLost);
  }
  static void on_stream_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseAudioInput*>(data);
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (!self->recording_ || PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(self->context_))) return self->end(platform::kSoundServerLost);
    self->follow_input();
  }
  static void on_server_info(pa_context*, const pa_server_info* info, void* data) {
    auto* q = static_cast<Query*>(data);
    if (info && info->default_source_name)
      q->source = info->default_source_name;
    else
      q->failed = info == nullptr;
    q->done = true;
    pa_threaded_mainloop_signal(q->self->loop_, 0);
  }
  static void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (eol < 0) q->failed = true;
    if (info) {
      q->spec = info->sample_spec;
      q->found = true;
      q->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    }
    if (eol != 0) {
      q->done = true;
      pa_threaded_mainloop_signal(q->self->loop_, 0);
    }
  }
  static void on_source_list(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (eol < 0) q->failed = true;
    // A sink's monitor plays back what the desktop outputs: no microphone to choose.
    if (info && info->monitor_of_sink == PA_INVALID_INDEX && info->name) {
      try {
        q->list.push_back({info->name, info->description && *info->description ? info->description : info->name});
      } catch (...) {
        q->failed = true;  // out of memory: the list is not answered at all
      }
    }
    if (eol != 0) {
      q->done = true;
      pa_threaded_mainloop_signal(q->self->loop_, 0);
    }
  }
  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseAudioInput*>(data);
    const void* bytes = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &bytes, &n) < 0) return;
      if (n == 0) return;  // nothing buffered after all
      self->take(stream, static_cast<const float*>(bytes), n / self->frame_bytes_);
      pa_stream_drop(stream);
    }
  }

  // Frames `frames` the stream handed over (a NULL block is a hole in it); after a hold-up, the
  // server is asked how much of it it kept. Main-loop thread.
  void take(pa_stream* stream, const float* samples, std::size_t frames) {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (last_read_ && now - *last_read_ > kHeldUp && !asking_ && on_kept_) {
      if (pa_operation* op = pa_stream_update_timing_info(stream, on_timing, this)) {
        pa_operation_unref(op);
        asking_ = Asking{.from = read_frames_, .before = *last_read_, .asked = now};
      }
    }
    last_read_ = now;
    read_frames_ += frames;
    if (!samples) return;  // nothing to convert
    follows_ = 0;          // the input it moved to works
    pass(samples, frames);
  }

  void pass(const float* samples, std::size_t frames) {
    if (frames == 0 || !handler_) return;
    try {
      handler_(std::span<const float>(samples, frames * format_.channels));
    } catch (...) {
      // Dropped: one lost block; the recording goes on.
    }
  }

  // The server's answer after a hold-up: how much of what comes after it the server kept of the
  // hold-up, when it tells. Main-loop thread.
  static void on_timing(pa_stream* stream, int success, void* data) {
    auto* self = static_cast<PulseAudioInput*>(data);
    if (!self->asking_ || stream != self->stream_) return;
    const Asking asking = *std::exchange(self->asking_, std::nullopt);
    const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (!info || info->write_index_corrupt || info->write_index < 0 || !self->on_kept_) return;
    const std::optional<std::int64_t> kept = self->kept_by_skip(stream, *info, asking);
    self->report_kept(kept ? kept : self->kept_by_count(*info, asking));
  }

  std::int64_t frames_in(std::chrono::steady_clock::duration d) const {
    return static_cast<std::int64_t>(std::chrono::duration<double>(d).count() * format_.sample_rate);
  }

  // kept_before_drop() for the server's answer.
  std::optional<std::int64_t> kept_by_skip(pa_stream* stream, const pa_timing_info& info, const Asking& asking) {
    if (info.read_index_corrupt || info.read_index < 0) return std::nullopt;
    const auto frame_bytes = static_cast<std::int64_t>(frame_bytes_);
    const std::size_t readable = pa_stream_readable_size(stream);
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
    if (!attr || readable == static_cast<std::size_t>(-1)) return std::nullopt;
    const RecordIndexes at{.written = info.write_index / frame_bytes,
                           .sent = info.read_index / frame_bytes,
                           .read = static_cast<std::int64_t>(read_frames_),
                           .queued = static_cast<std::int64_t>(readable) / frame_bytes,
                           .max_held = attr->maxlength / frame_bytes,
                           .fragment = attr->fragsize / frame_bytes,
                           .since_asked = frames_in(std::chrono::steady_clock::now() - asking.asked)};
    return kept_before_drop(at, frames_in(kCountedDrop), skipped_frames_);
  }

  // PulseAudio keeps a stalled record stream's oldest part and drops what comes once its queue
  // is full without counting it: the frames it has written beyond the first one read after the
  // hold-up are then fewer than the hold-up lasted, and are that part followed by the sound it
  // took in once that read made room, no more than the answer took.
  std::optional<std::int64_t> kept_by_count(const pa_timing_info& info, const Asking& asking) const {
    const auto written = static_cast<std::int64_t>(info.write_index) / static_cast<std::int64_t>(frame_bytes_);
    const std::int64_t after = written - std::min(written, static_cast<std::int64_t>(asking.from));
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t unsure = frames_in(now - asking.asked + kSourceBlock);
    if (after + frames_in(kCountedDrop) >= frames_in(now - asking.before) || after <= unsure) return std::nullopt;
    return static_cast<std::int64_t>(asking.from) + after - unsure - static_cast<std::int64_t>(read_frames_);
  }

  void report_kept(std::optional<std::int64_t> frames) {
    if (!frames) return;
    try {
      on_kept_(*frames);
    } catch (...) {
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  BlockHandler handler_;
  EndHandler on_end_;
  KeptHandler on_kept_;
  // The frames read from the stream, when the last read came and the question after a hold-up.
  std::uint64_t read_frames_ = 0;
  std::int64_t skipped_frames_ = 0;  // what the server said it dropped of this stream, all told
  std::optional<SteadyTime> last_read_;
  std::optional<Asking> asking_;
  bool recording_ = false;  // started and neither stopped nor ended by itself
  int follows_ = 0;         // moves to another input since the last block arrived
  static constexpr int kMaxFollows = 3;
  platform::InputFormat format_;
  std::string source_;
  std::size_t frame_bytes_ = 4;
};

}  // namespace

std::optional<std::int64_t> kept_before_drop(const RecordIndexes& at, std::int64_t least, std::int64_t& skipped) {
  const std::int64_t dropped = at.sent - at.read;
  if (dropped > skipped + least) {
    skipped = dropped;
    return at.queued - at.since_asked - at.fragment;
  }
  if (at.written - (at.sent + at.queued) > at.max_held) return at.queued;
  return std::nullopt;
}

std::unique_ptr<platform::AudioInput> make_pulse_audio_input() { return std::make_unique<PulseAudioInput>(); }

}  // namespace corvane::app::linux_desktop
