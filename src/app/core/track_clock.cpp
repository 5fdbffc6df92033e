#include "corvane/app/track_clock.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvane::app {
namespace {

constexpr std::size_t samples_in(std::chrono::milliseconds d) {
  return static_cast<std::size_t>(d.count()) * MeetingClock::kRate / 1000;
}

// Released blocks kept for reuse: the writer releases about a block a second, the capture fills
// about one.
constexpr std::size_t kSpareBlocks = 2;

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

// ---- TrackSamples ----------------------------------------------------------------------------

float* TrackSamples::block_for(std::size_t position) {
  const std::size_t index = (position - base_) / kBlock;
  while (blocks_.size() <= index) {
    if (spare_.empty()) {
      blocks_.push_back(std::make_unique_for_overwrite<float[]>(kBlock));
    } else {
      blocks_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  return blocks_[index].get();
}

void TrackSamples::append(std::span<const float> samples) {
  while (!samples.empty()) {
    const std::size_t offset = (end_ - base_) % kBlock;
    const std::size_t n = std::min(samples.size(), kBlock - offset);
    std::memcpy(block_for(end_) + offset, samples.data(), n * sizeof(float));
    end_ += n;
    samples = samples.subspan(n);
  }
}

void TrackSamples::append_silence(std::size_t n) {
  while (n > 0) {
    const std::size_t offset = (end_ - base_) % kBlock;
    const std::size_t k = std::min(n, kBlock - offset);
    std::fill_n(block_for(end_) + offset, k, 0.0f);
    end_ += k;
    n -= k;
  }
}

void TrackSamples::cut(std::size_t end) {
  end_ = std::max(first_, std::min(end_, end));
  const std::size_t needed = (end_ - base_ + kBlock - 1) / kBlock;
  while (blocks_.size() > needed) blocks_.pop_back();
}

void TrackSamples::copy(std::size_t from, std::size_t to, std::vector<float>& out) const {
  from = std::max(from, first_);
  to = std::min(to, end_);
  if (from >= to) return;
  out.reserve(out.size() + (to - from));
  while (from < to) {
    const std::size_t offset = (from - base_) % kBlock;
    const std::size_t n = std::min(to - from, kBlock - offset);
    const float* block = blocks_[(from - base_) / kBlock].get() + offset;
    out.insert(out.end(), block, block + n);
    from += n;
  }
}

void TrackSamples::release(std::size_t upto) {
  first_ = std::max(first_, std::min(upto, end_));
  while (!blocks_.empty() && base_ + kBlock <= first_) {
    if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    base_ += kBlock;
  }
}

void TrackSamples::clear() {
  for (auto& block : blocks_)
    if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(block));
  blocks_.clear();
  base_ = first_ = end_ = 0;
}

TrackTail TrackSamples::take() {
  TrackTail tail{.first = first_, .samples = {}};
  tail.samples.reserve(end_ - first_);
  // Block by block, each freed once copied: a track held whole is not held twice.
  while (first_ < end_) {
    const std::size_t block_end = std::min(end_, base_ + kBlock);
    copy(first_, block_end, tail.samples);
    first_ = block_end;
    if (first_ == base_ + kBlock) {
      blocks_.pop_front();
      base_ += kBlock;
    }
  }
  blocks_.clear();
  spare_.clear();
  base_ = first_ = end_ = 0;
  return tail;
}

// ---- TrackAligner ----------------------------------------------------------------------------

void TrackAligner::open_window(std::size_t due) {
  window_lag_.reset();
  window_end_ = due + samples_in(kWindow);
}

void TrackAligner::append(std::span<const float> block, TrackSamples& track) {
  const std::size_t due = clock_->due();
  if (delivery_ && (due > delivery_->due + samples_in(kDelivery) || due > delivery_->opened + samples_in(kWindow)))
    settle(track);
  if (!delivery_) delivery_ = Delivery{.due = due, .opened = due};
  delivery_->due = due;
  delivery_->samples += block.size();
  open_.insert(open_.end(), block.begin(), block.end());
}

void TrackAligner::trim(const TrackSamples& track, std::size_t due) {
  const std::size_t end = track.end() + open_.size();
  if (end <= due) return;
  // More than the clock had time for: the newest is kept at its time, the oldest of the delivery
  // lies where the track already holds time. What was read stays.
  open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(std::min(end - due, open_.size())));
}

bool TrackAligner::gap_is_old(const TrackSamples& track, std::size_t due) const {
  return due >= track.end() + samples_in(kLate) || (behind_ && due >= back_at_ + samples_in(kBacklog));
}

void TrackAligner::commit(TrackSamples& track) {
  behind_ = false;
  track.append(open_);
  open_.clear();
}

void TrackAligner::commit_after_gap(TrackSamples& track) {
  // No more of it is coming: what was held back ends where the clock was when its last block
  // came, and the time it does not fill, back to the gap, is silence.
  const std::size_t end = track.end() + open_.size();
  if (last_due_ > end) track.append_silence(last_due_ - end);
  open_window(last_due_);
  commit(track);
}

void TrackAligner::settle(TrackSamples& track) {
  const std::size_t due = delivery_->due;
  // The time since the last delivery that this one does not fill: a backlog handed over late
  // fills it, and goes on from where the track was.
  const std::size_t unfilled = due - std::min(due, last_due_ + delivery_->samples);
  delivery_.reset();
  last_due_ = due;
  const std::size_t end = track.end() + open_.size();
  if (end > due) {
    // Too much, or a backlog that caught up and then some: only what runs ahead goes.
    trim(track, due);
  } else if (const std::size_t lag = due - end;
             lag > samples_in(kStall) && (behind_ || unfilled > samples_in(kStall))) {
    // Behind after a stretch the source did not deliver. Its backlog may still be on the way,
    // handed over piece by piece as the source drains it, so nothing of this is put down yet:
    // the rest of a late backlog would find the stall's silence before it and be cut. Only once
    // the gap is kLate old is the time the source still owes lost.
    if (!std::exchange(behind_, true)) back_at_ = due;
    if (gap_is_old(track, due)) commit_after_gap(track);
    return;
  } else {
    window_lag_ = std::min(window_lag_.value_or(lag), lag);
    if (due >= window_end_) {
      // A lag every delivery of the window kept is the source's drift or loss, not its latency.
      if (*window_lag_ > samples_in(kSlack)) track.append_silence(*window_lag_);
      open_window(due);
    }
  }
  commit(track);
}

std::size_t TrackAligner::catch_up(TrackSamples& track) {
  const std::size_t due = clock_->due();
  if (delivery_ && due > delivery_->due + samples_in(kDelivery)) settle(track);
  if (delivery_) {
    // Still coming in: what runs ahead of the clock is known now, but whether the sound still
    // held back is late or follows a loss only once it catches up or its gap is kLate old.
    trim(track, delivery_->due);
    const std::size_t end = track.end() + open_.size();
    if (delivery_->due <= end + samples_in(kStall)) {
      commit(track);
    } else if (gap_is_old(track, due)) {
      // Taken as complete: nothing older than kLate stays open.
      last_due_ = delivery_->due;
      delivery_.reset();
      commit_after_gap(track);
    } else {
      return track.end();
    }
  }
  if (behind_) {
    if (!gap_is_old(track, due)) return track.end();
    commit_after_gap(track);
  }
  if (!delivery_) {
    if (const std::size_t settled = due - std::min(due, samples_in(kLate)); settled > track.end()) {
      // A quiet source may still hand over what it heard up to kLate ago: only older time is silence.
      track.append_silence(settled - track.end());
      // The source's next delivery is placed at its time, as its first was.
      window_lag_.reset();
      window_end_ = 0;
    }
  }
  return track.end();
}

void TrackAligner::finish(TrackSamples& track) {
  if (delivery_) settle(track);
  if (behind_) commit_after_gap(track);
  const std::size_t due = clock_->due();
  if (track.end() > due)
    track.cut(due);
  else
    track.append_silence(due - track.end());
}

// ---- CaptureTrack ----------------------------------------------------------------------------

void CaptureTrack::restart(std::shared_ptr<const MeetingClock> clock) {
  samples_.clear();
  copied_ = 0;
  aligner_.reset();
  if (clock) aligner_.emplace(std::move(clock));
}

void CaptureTrack::append(std::span<const float> block) {
  if (aligner_)
    aligner_->append(block, samples_);
  else
    samples_.append(block);
}

std::size_t CaptureTrack::readable() { return aligner_ ? aligner_->catch_up(samples_) : samples_.end(); }

void CaptureTrack::copy(std::size_t from, std::vector<float>& out) {
  copied_ = readable();
  samples_.copy(from, copied_, out);
}

void CaptureTrack::release(std::size_t upto) { samples_.release(std::min(upto, copied_)); }

void CaptureTrack::finish() {
  if (aligner_) aligner_->finish(samples_);
}

TrackTail CaptureTrack::take() {
  aligner_.reset();
  copied_ = 0;
  return samples_.take();
}

}  // namespace corvane::app
