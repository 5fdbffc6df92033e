/*
 * Records microphone audio for a meeting. start asks the input for its device format, builds a
 * mono resampler and installs a block handler that converts each block, appends it to a shared
 * capture track and reports its RMS level. All handlers hold the shared state weakly, so callbacks
 * arriving after destruction do nothing. One mutex guards the track and another guards the
 * callbacks and failure text. stop halts the input before flushing the resampler into the track,
 * while copy_recorded and release_recorded let a reader drain the track during capture.
 */
#include "corvane/app/meeting/mic_capture_session.h"

#include <cmath>

#include "corvane/app/audio_error.h"
#include "corvane/app/meeting/mono_resampler.h"
#include "corvane/common/mutex.h"

namespace corvane::app {

// What the audio thread touches; the block handler holds it weakly, so a block that arrives
// after the session is gone is ignored.
struct MicCaptureSession::Shared {
  // Taken on the audio thread for every converted block and every kept-ahead notice.
  Mutex lock;
  CaptureTrack track GUARDED_BY(lock);
  Mutex level_lock;
  // Callbacks are shared pointers, so readers copy one under level_lock and call it after
  // unlocking; a setter replacing it mid-call cannot destroy the one running.
  std::shared_ptr<const std::function<void(float)>> on_rms_level GUARDED_BY(level_lock);
  std::shared_ptr<const std::function<void(const std::string&)>> on_failure GUARDED_BY(level_lock);
  // Set from the input's end reason and cleared by each start.
  std::optional<std::string> failure GUARDED_BY(level_lock);
};

namespace {

Error converter_failure(const AudioDecodeError& e) { return make_error(kAudioReadFailed + e.message); }

}  // namespace

MicCaptureSession::MicCaptureSession(platform::AudioInput& input)
    : input_(input), shared_(std::make_shared<Shared>()) {}

MicCaptureSession::~MicCaptureSession() {
  // Only stops the input; the resampler tail is never flushed here, so it reaches the track only
  // through stop.
  if (running_) input_.stop();
}

void MicCaptureSession::set_on_rms_level(std::function<void(float)> callback) {
  // An empty function is stored as null, so callers need only a pointer test.
  auto fn = callback ? std::make_shared<const std::function<void(float)>>(std::move(callback)) : nullptr;
  MutexLock guard(shared_->level_lock);
  shared_->on_rms_level = std::move(fn);
}

void MicCaptureSession::set_on_failure(std::function<void(const std::string&)> callback) {
  auto fn = callback ? std::make_shared<const std::function<void(const std::string&)>>(std::move(callback)) : nullptr;
  MutexLock guard(shared_->level_lock);
  shared_->on_failure = std::move(fn);
}

std::optional<std::string> MicCaptureSession::failure() const {
  MutexLock guard(shared_->level_lock);
  return shared_->failure;
}

Status MicCaptureSession::start(std::shared_ptr<const MeetingClock> clock) {
  {
    MutexLock guard(shared_->lock);
    // The track is restarted and the failure cleared before the device is queried, so even a
    // failing start has already done both.
    shared_->track.restart(std::move(clock), StallJoin::after_drain);
  }
  {
    MutexLock guard(shared_->level_lock);
    shared_->failure.reset();
  }
  auto format = input_.device_format(device_);
  if (!format) return format.error();  // the sound system's own text, passed on unchanged
  if (!MonoResampler::accepts(format->sample_rate, format->channels))
    return converter_failure(AudioDecodeError::reader_failed("cannot construct 16kHz AVAudioFormat"));
  std::shared_ptr<MonoResampler> converter = MonoResampler::create(format->sample_rate, format->channels);
  if (!converter) return converter_failure(AudioDecodeError::reader_failed("cannot create AVAudioConverter"));

  // The converter lives as long as the handler, so its filter state carries across blocks.
  std::weak_ptr<Shared> weak = shared_;
  const unsigned channels = format->channels;
  auto on_block = [weak, converter, channels, out = std::vector<float>()](std::span<const float> block) mutable {
    auto shared = weak.lock();
    if (!shared) return;
    out.clear();
    // Trims to whole frames, e.g. a stereo block of 1025 floats becomes 1025 / 2 * 2 = 1024.
    if (!converter->process(block.first(block.size() / channels * channels), out)) return;  // dropped silently
    if (out.empty()) return;
    // RMS is sqrt(sum / n): output {0.5, -0.5} gives sum 0.5, then sqrt(0.25) = 0.5.
    float sum = 0;
    for (float s : out) sum += s * s;
    {
      MutexLock guard(shared->lock);
      shared->track.append(out);
    }
    std::shared_ptr<const std::function<void(float)>> level;
    {
      MutexLock guard(shared->level_lock);
      level = shared->on_rms_level;
    }
    if (level) (*level)(std::sqrt(sum / static_cast<float>(out.size())));
  };
  // Any earlier run stops only after the new converter exists; if input_.start then fails,
  // running_ stays false and converter_ empty.
  if (running_) input_.stop();
  running_ = false;
  converter_.reset();
  const double rate = format->sample_rate;
  input_.set_on_kept([weak, rate](std::int64_t frames) {
    auto shared = weak.lock();
    if (!shared) return;
    MutexLock guard(shared->lock);
    // Device-rate frames are scaled to the target rate and truncated, e.g. at a device rate twice
    // kTargetRate, 961 frames become 480.
    shared->track.kept_ahead(
        static_cast<std::ptrdiff_t>(static_cast<double>(frames) * MonoResampler::kTargetRate / rate));
  });
  input_.set_on_end([weak](std::string reason) {
    auto shared = weak.lock();
    if (!shared) return;
    std::shared_ptr<const std::function<void(const std::string&)>> fn;
    {
      MutexLock guard(shared->level_lock);
      // The reason is stored before on_failure runs, and on_failure is called outside the lock.
      shared->failure = reason;
      fn = shared->on_failure;
    }
    if (fn) (*fn)(reason);
  });
  if (auto started = input_.start(std::move(on_block)); !started) return started;
  converter_ = std::move(converter);
  running_ = true;
  return {};
}

void MicCaptureSession::copy_recorded(std::size_t from, std::vector<float>& out, std::vector<TrackRevision>* revised,
                                      std::size_t limit) const {
  MutexLock guard(shared_->lock);
  shared_->track.copy(from, out, revised, limit);
}

void MicCaptureSession::release_recorded(std::size_t upto) {
  MutexLock guard(shared_->lock);
  shared_->track.release(upto);
}

TrackTail MicCaptureSession::stop() {
  // The input is stopped before the buffer lock is taken: its audio thread takes that lock.
  if (running_) input_.stop();
  MutexLock guard(shared_->lock);
  // A second stop skips the flush and only takes what the track holds.
  if (running_) {
    running_ = false;
    // No block can arrive any more: the filter's last few milliseconds belong to the recording.
    std::vector<float> tail;
    converter_->flush(tail);
    converter_.reset();
    shared_->track.append(tail);
    shared_->track.finish();
  }
  return shared_->track.take();
}

}  // namespace corvane::app
