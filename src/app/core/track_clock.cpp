#include "corvane/app/track_clock.h"

#include <algorithm>

namespace corvane::app {
namespace {

constexpr std::size_t samples_in(std::chrono::milliseconds d) {
  return static_cast<std::size_t>(d.count()) * MeetingClock::kRate / 1000;
}

void pad(std::vector<float>& track, std::size_t samples) { track.resize(track.size() + samples, 0.0f); }

}  // namespace

MeetingClock::MeetingClock(Now now) : now_(std::move(now)), start_(now_()) {}

std::size_t MeetingClock::due() const {
  if (const std::int64_t end = end_due_.load(std::memory_order_acquire); end >= 0) return static_cast<std::size_t>(end);
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now_() - start_).count();
  return elapsed <= 0 ? 0 : static_cast<std::size_t>(elapsed) * kRate / 1'000'000;
}

void MeetingClock::end() {
  std::int64_t unset = -1;
  end_due_.compare_exchange_strong(unset, static_cast<std::int64_t>(due()), std::memory_order_acq_rel);
}

void TrackAligner::open_window(std::size_t due) {
  window_lag_.reset();
  window_end_ = due + samples_in(kWindow);
}

void TrackAligner::append(std::span<const float> block, std::vector<float>& track) {
  const std::size_t due = clock_->due();
  if (delivery_ && due > delivery_->due + samples_in(kDelivery)) settle(track);
  if (!delivery_) delivery_ = Delivery{track.size(), due};
  delivery_->due = due;
  track.insert(track.end(), block.begin(), block.end());
}

void TrackAligner::trim(std::vector<float>& track, std::size_t due) {
  if (track.size() <= due) return;
  // More than the clock had time for: the newest is kept at its time, the oldest of the delivery
  // lies where the track already holds time. What was read stays.
  const std::size_t from = std::max(delivery_->at, read_to_);
  const auto at = track.begin() + static_cast<std::ptrdiff_t>(from);
  track.erase(at, at + static_cast<std::ptrdiff_t>(std::min(track.size() - due, track.size() - from)));
}

void TrackAligner::settle(std::vector<float>& track) {
  const std::size_t due = delivery_->due;
  if (track.size() > due) {
    trim(track, due);
    delivery_.reset();
    return;
  }
  // Silence goes before the delivery, or after any part of it already read, which stays where it is.
  const auto at = track.begin() + static_cast<std::ptrdiff_t>(std::max(delivery_->at, read_to_));
  delivery_.reset();
  const std::size_t lag = due - track.size();
  if (lag > samples_in(kStall)) {
    // The delivery ends when it came; the time before it, which the source did not deliver, is silence.
    track.insert(at, lag, 0.0f);
    open_window(due);
    return;
  }
  window_lag_ = std::min(window_lag_.value_or(lag), lag);
  if (due < window_end_) return;
  // A lag every delivery of the window kept is the source's drift or loss, not its latency.
  if (*window_lag_ > samples_in(kSlack)) track.insert(at, *window_lag_, 0.0f);
  open_window(due);
}

std::size_t TrackAligner::catch_up(std::vector<float>& track) {
  const std::size_t due = clock_->due();
  if (delivery_ && due > delivery_->due + samples_in(kDelivery)) settle(track);
  if (delivery_) {
    // Still coming in: what runs ahead of the clock is known now, but whether it followed a stall
    // only once it is complete. Until then a delivery that leaves the track behind is not read,
    // as a stall's silence may still go before it.
    trim(track, delivery_->due);
    if (delivery_->due - std::min(delivery_->due, track.size()) > samples_in(kStall))
      return read_to_ = std::max(delivery_->at, read_to_);
  } else if (due > track.size() && due - track.size() > samples_in(kQuiet)) {
    pad(track, due - track.size());
    // The source's next delivery is placed at its time, as its first was.
    window_lag_.reset();
    window_end_ = 0;
  }
  return read_to_ = track.size();
}

void TrackAligner::finish(std::vector<float>& track) {
  if (delivery_) settle(track);
  const std::size_t due = clock_->due();
  if (track.size() > due)
    track.resize(due);
  else
    pad(track, due - track.size());
}

void CaptureTrack::restart(std::shared_ptr<const MeetingClock> clock) {
  samples_.clear();
  aligner_.reset();
  if (clock) aligner_.emplace(std::move(clock));
}

void CaptureTrack::append(std::span<const float> block) {
  if (aligner_)
    aligner_->append(block, samples_);
  else
    samples_.insert(samples_.end(), block.begin(), block.end());
}

std::size_t CaptureTrack::readable() { return aligner_ ? aligner_->catch_up(samples_) : samples_.size(); }

void CaptureTrack::copy(std::size_t from, std::vector<float>& out) {
  const std::size_t to = readable();
  if (from < to)
    out.insert(out.end(), samples_.begin() + static_cast<std::ptrdiff_t>(from),
               samples_.begin() + static_cast<std::ptrdiff_t>(to));
}

void CaptureTrack::finish() {
  if (aligner_) aligner_->finish(samples_);
}

std::vector<float> CaptureTrack::take() {
  aligner_.reset();
  std::vector<float> taken;
  taken.swap(samples_);
  return taken;
}

}  // namespace corvane::app
