#include "corvane/app/meeting/track_clock.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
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

TrackSamples::Block TrackSamples::new_block() {
  void* p = ::mmap(nullptr, kBlock * sizeof(float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return Block(static_cast<float*>(p));
}

void TrackSamples::Unmap::operator()(float* block) const noexcept { ::munmap(block, kBlock * sizeof(float)); }

float* TrackSamples::block_for(std::size_t position) {
  const std::size_t index = (position - base_) / kBlock;
  while (blocks_.size() <= index) {
    if (spare_.empty()) {
      blocks_.push_back(new_block());
    } else {
      blocks_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  return blocks_[index].get();
}

void TrackSamples::write(std::size_t at, std::span<const float> samples) {
  if (samples.empty()) return;
  if (at < read_) {
    // The reader has this time already, as silence or as what came before: it needs it again.
    const auto taken = samples.first(std::min(samples.size(), read_ - at));
    if (!revised_.empty() && revised_.back().at + revised_.back().samples.size() == at)
      revised_.back().samples.insert(revised_.back().samples.end(), taken.begin(), taken.end());
    else
      revised_.push_back({at, std::vector<float>(taken.begin(), taken.end())});
  }
  if (at < first_) {
    const std::size_t gone = std::min(samples.size(), first_ - at);
    samples = samples.subspan(gone);
    at += gone;
  }
  if (at > end_) append_silence(at - end_);
  while (!samples.empty()) {
    const std::size_t offset = (at - base_) % kBlock;
    const std::size_t n = std::min(samples.size(), kBlock - offset);
    std::memcpy(block_for(at) + offset, samples.data(), n * sizeof(float));
    at += n;
    end_ = std::max(end_, at);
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
  base_ = first_ = end_ = read_ = 0;
  revised_.clear();
}

TrackTail TrackSamples::take() {
  TrackTail tail{.first = first_, .samples = {}, .revised = std::exchange(revised_, {})};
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
  base_ = first_ = end_ = read_ = 0;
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

void TrackAligner::trim(std::size_t due) {
  const std::size_t end = cursor_ + open_.size();
  if (end <= due) return;
  // More than the clock had time for: the newest is kept at its time, the oldest of the delivery
  // lies where the track already holds the source's sound.
  open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(std::min(end - due, open_.size())));
}

bool TrackAligner::back_long(std::size_t due) const {
  return behind_ && due >= gained_at_ + samples_in(kBacklog) && open_.size() >= kept_ahead_;
}

void TrackAligner::note_lag(std::size_t due, std::size_t lag) {
  if (lag + samples_in(kStall) >= least_lag_) return;
  least_lag_ = lag;
  gained_at_ = due;
}

void TrackAligner::skip(TrackSamples& track, std::size_t n) {
  cursor_ += n;
  // Beyond the cursor the track holds only silence.
  if (cursor_ > track.end()) track.append_silence(cursor_ - track.end());
}

void TrackAligner::commit(TrackSamples& track) {
  behind_ = false;
  kept_ahead_ -= std::min(kept_ahead_, open_.size());
  track.write(cursor_, open_);
  cursor_ += open_.size();
  open_.clear();
}

void TrackAligner::commit_after_gap(TrackSamples& track) {
  // No more of it is coming: what was held back ends where the clock was when its last block
  // came, and the time it does not fill is silence. A server that could not hand a stalled
  // stream over keeps its oldest part and drops what came later (PulseAudio and PipeWire alike,
  // neither saying so): what the source handed over beyond its pace since it came back is that
  // part, and goes on from the stall's start; the time lost follows it. Where the one ends and
  // the other begins is known to within a delivery: that much is left out, not put seconds from
  // its time.
  if (last_due_ > cursor_ + open_.size()) {
    // What the source said its server kept is that part, however it came and however short: its
    // pace after a hold-up tells less.
    const bool told = kept_ahead_ > 0;
    if (told) backlog_.below = std::exchange(kept_ahead_, 0);
    if (told || backlog_.below > samples_in(kStall)) {
      // A converter's filter spreads the jump between the two over a few samples either side.
      const std::size_t edge = join_ == StallJoin::after_drain ? samples_in(kSlack) : 0;
      const std::size_t kept = std::min(backlog_.below - std::min(backlog_.below, edge), open_.size());
      track.write(cursor_, std::span<const float>(open_).first(kept));
      cursor_ += kept;
      const std::size_t unknown =
          std::max(join_ == StallJoin::after_drain ? std::max(backlog_.above, backlog_.drained) + edge : backlog_.above,
                   kept + 2 * edge);
      open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(std::min(unknown, open_.size())));
    }
    skip(track, last_due_ - (cursor_ + open_.size()));
  }
  open_window(last_due_);
  commit(track);
}

void TrackAligner::settle(TrackSamples& track) {
  const std::size_t due = delivery_->due;
  // The time since the last delivery that this one does not fill: a backlog handed over late
  // fills it, and goes on from the cursor.
  const std::size_t unfilled = due - std::min(due, last_due_ + delivery_->samples);
  const std::size_t delivered = delivery_->samples;
  const std::size_t elapsed = due - std::min(due, last_due_);
  delivery_.reset();
  last_due_ = due;
  const std::size_t end = cursor_ + open_.size();
  if (end > due) {
    // Too much, or a backlog that caught up and then some: only what runs ahead goes.
    trim(due);
  } else if (const std::size_t lag = due - end;
             lag > samples_in(kStall) && (behind_ || unfilled > samples_in(kStall))) {
    // Behind after a stretch the source did not deliver. Its backlog may still be on the way,
    // handed over piece by piece as the source drains it, so nothing of this is placed yet: put
    // after the stall's silence, the rest of a late backlog would find no room left and be cut.
    if (!std::exchange(behind_, true)) {
      back_at_ = gained_at_ = due;
      least_lag_ = lag;
      backlog_ = {};
    } else {
      note_lag(due, lag);
    }
    // How far the source ran ahead of its pace since it came back, before and after this
    // delivery: the first delivery after the gap may hold sound heard just before it came.
    const std::size_t since = due - back_at_, held = open_.size();
    backlog_.below = std::max(backlog_.below, held - std::min(held, delivered + since));
    backlog_.above = std::max(backlog_.above, held - std::min(held, since));
    if (delivered > elapsed + samples_in(kSlack)) backlog_.drained = held;
    if (back_long(due)) commit_after_gap(track);
    return;
  } else if (behind_) {
    // The backlog caught up: it was late, and goes on from the cursor with no silence. What it
    // still lags is the lateness of its last piece on a busy machine, no drift or loss (silence
    // for it would go at the stall and put all that follows that much late): the window starts
    // again after it.
    open_window(due);
  } else {
    window_lag_ = std::min(window_lag_.value_or(lag), lag);
    if (due >= window_end_) {
      // A lag every delivery of the window kept is the source's drift or loss, not its latency.
      if (*window_lag_ > samples_in(kSlack)) skip(track, *window_lag_);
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
    // held back is late or follows a loss only once it catches up or the source has gone
    // kBacklog without gaining on the clock.
    trim(delivery_->due);
    const std::size_t end = cursor_ + open_.size();
    if (behind_) note_lag(delivery_->due, delivery_->due - std::min(delivery_->due, end));
    if (delivery_->due <= end + samples_in(kStall)) {
      if (behind_) open_window(delivery_->due);  // as in settle(): a backlog that caught up
      commit(track);
    } else if (back_long(due)) {
      last_due_ = delivery_->due;
      delivery_.reset();
      commit_after_gap(track);
    }
  } else if (back_long(due)) {
    commit_after_gap(track);
  }
  // A quiet source may still hand over what it heard, however long ago: it then goes over this.
  if (const std::size_t settled = due - std::min(due, samples_in(kLate)); settled > track.end())
    track.append_silence(settled - track.end());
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

void CaptureTrack::restart(std::shared_ptr<const MeetingClock> clock, StallJoin join) {
  samples_.clear();
  copied_ = 0;
  aligner_.reset();
  if (clock) aligner_.emplace(std::move(clock), join);
}

void CaptureTrack::append(std::span<const float> block) {
  if (aligner_)
    aligner_->append(block, samples_);
  else
    samples_.append(block);
}

void CaptureTrack::kept_ahead(std::ptrdiff_t n) {
  if (aligner_) aligner_->kept_ahead(n);
}

std::size_t CaptureTrack::readable() { return aligner_ ? aligner_->catch_up(samples_) : samples_.end(); }

void CaptureTrack::copy(std::size_t from, std::vector<float>& out, std::vector<TrackRevision>* revised,
                        std::size_t limit) {
  const std::size_t to = std::min(readable(), std::max(from, samples_.first()) + std::min(limit, SIZE_MAX / 2));
  copied_ = std::max(copied_, to);
  samples_.copy(from, to, out);
  if (!revised) return;
  samples_.mark_read(to);
  for (TrackRevision& r : samples_.take_revised()) revised->push_back(std::move(r));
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
