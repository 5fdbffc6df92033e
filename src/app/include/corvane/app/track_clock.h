// The clock a meeting's tracks follow, and the rule that keeps each capture on it. A track holds
// as many 16 kHz samples as the meeting's monotonic time since its start, whatever its source
// did: a stretch the source did not deliver (a suspended output, an output switch, a tap helper
// restarting or gone, a microphone gone) is written as silence of its real length, sound it
// delivers late (up to TrackAligner::kLate) goes at its time, and what a source delivers beyond
// the clock is trimmed. Two tracks on one clock hold the same moment at the
// same sample, give or take their sources' own latencies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvane::app {

// What a capture hands over at its stop: its samples from position `first` (0 when nothing was
// released) to the recording's end.
struct TrackTail {
  std::size_t first = 0;
  std::vector<float> samples;
};

class MeetingClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;
  static constexpr std::size_t kRate = 16000;

  // Starts at `now()`; `now` is monotonic and callable from any thread.
  explicit MeetingClock(Now now);
  // The samples due since the start: up to now, or up to the end once end() was called. Any thread.
  std::size_t due() const;
  // Fixes the end at now, so every track finishes on the same sample; later calls change nothing.
  // Any thread.
  void end();

 private:
  Now now_;
  TimePoint start_;
  std::atomic<std::int64_t> end_due_{-1};
};

// A track's samples by their position since the recording's start, kept in fixed blocks: an
// append never moves what is held, so it costs the same at any length, and what the owner has
// released leaves memory. Not thread-safe.
class TrackSamples {
 public:
  // 64 KiB of samples, about a second.
  static constexpr std::size_t kBlock = 16384;

  TrackSamples() = default;
  TrackSamples(TrackSamples&&) = default;
  TrackSamples& operator=(TrackSamples&&) = default;

  // The first position still held: everything before it was released.
  std::size_t first() const { return first_; }
  // One past the last position.
  std::size_t end() const { return end_; }
  void append(std::span<const float> samples);
  void append_silence(std::size_t n);
  // Drops the positions from `end` on, but none before first().
  void cut(std::size_t end);
  // Appends to `out` the held positions from `from` to `to`.
  void copy(std::size_t from, std::size_t to, std::vector<float>& out) const;
  // The positions before `upto` may leave memory.
  void release(std::size_t upto);
  // Forgets everything; the track starts again at position 0.
  void clear();
  // What is still held, from first(); the track is left empty at position 0.
  TrackTail take();

 private:
  float* block_for(std::size_t position);

  std::deque<std::unique_ptr<float[]>> blocks_;
  std::vector<std::unique_ptr<float[]>> spare_;  // released blocks, so appends rarely allocate
  std::size_t base_ = 0;                         // the position of blocks_.front()'s first sample
  std::size_t first_ = 0;
  std::size_t end_ = 0;
};

// Keeps one track on the clock. The track holds what is settled; the delivery still coming in
// is held here until it is read or settled. Not thread-safe: its owner calls it under the lock
// that guards the track.
class TrackAligner {
 public:
  // A delivery that leaves this much of the time since the last one unfilled follows a stretch
  // the source did not deliver: the stretch is silence.
  static constexpr std::chrono::milliseconds kStall{50};
  // Sound may come this late (a source's thread held up on a busy machine delivers its backlog
  // whole) and still goes at its time: a quiet source's time becomes silence only once it is
  // this old. The track writer syncs every second, so a kill leaves every delivered sample on
  // disk up to a second before it; only a quiet source's last seconds of silence are not there.
  static constexpr std::chrono::milliseconds kLate{2000};
  // Over each window, the track's smallest lag beyond this is silence too: a source whose own
  // clock runs slow, or that lost less than kStall, is brought back within a window.
  static constexpr std::chrono::milliseconds kSlack{10};
  static constexpr std::chrono::milliseconds kWindow{1000};
  // Blocks that arrive within this of each other are one delivery (a source catching up after a
  // late wake-up hands its backlog over block by block): the lag is judged after the last. A
  // delivery is closed after kWindow even if its blocks keep coming that close.
  static constexpr std::chrono::milliseconds kDelivery{2};

  explicit TrackAligner(std::shared_ptr<const MeetingClock> clock) : clock_(std::move(clock)) {}

  // Appends `block`, which the source delivered just now, after `track`. Once its delivery is
  // complete, a delivery that follows a stall gets the stall's silence before it, so it ends
  // when it came (a late backlog, which fills the time since the last one, gets none); one that
  // would put the track ahead of the clock loses its oldest samples: up to then the last
  // delivery's samples may still move, but for those already read.
  void append(std::span<const float> block, TrackSamples& track);
  // Settles the last delivery once the clock has moved on from it, and writes the time of a
  // source quiet for longer than kLate as silence, up to kLate before the clock. Before the track
  // is read; returns how much of it may be read (its end): that much stays where it is. A
  // delivery still coming in that leaves the track behind is held back.
  std::size_t catch_up(TrackSamples& track);
  // The source says it holds nothing back (its device is suspended, it waits for one, no sound
  // flows): its time up to now is silence at once, not only once it is kLate old. Not while its
  // sound may still be on the way, whose oldest samples would then run ahead of the clock.
  void quiet(TrackSamples& track);
  // At the end of the recording: `track` padded with silence or cut to the clock's end.
  void finish(TrackSamples& track);

 private:
  struct Delivery {
    std::size_t due = 0;      // the clock when its last block came
    std::size_t opened = 0;   // the clock when its first block came
    std::size_t samples = 0;  // how many it brought
  };
  // Gives the open delivery the silence of the stall it followed, or notes its lag in the window,
  // and puts what is left of it into the track.
  void settle(TrackSamples& track);
  // Cuts the open delivery's oldest unread samples that put the track beyond `due`.
  void trim(const TrackSamples& track, std::size_t due);
  void open_window(std::size_t due);

  std::shared_ptr<const MeetingClock> clock_;
  std::optional<Delivery> delivery_;
  std::size_t last_due_ = 0;               // the clock when the last settled delivery was complete
  std::vector<float> open_;                // the open delivery's unread samples, which follow the track
  std::optional<std::size_t> window_lag_;  // the smallest lag after a delivery in this window
  std::size_t window_end_ = 0;             // the due count that closes it; the first delivery closes one
};

// A capture's recording: on a clock, kept there by a TrackAligner; without one, the blocks as
// they came. Positions count from the recording's start; what the owner released (written
// elsewhere) leaves memory, so a followed recording holds a window of the track. Not
// thread-safe: its owner calls it under the lock that guards it.
class CaptureTrack {
 public:
  // Empties the track, keeping spare storage, for a recording that follows `clock` (or none).
  void restart(std::shared_ptr<const MeetingClock> clock);
  void append(std::span<const float> block);
  // How much may be read now: that much stays where it is.
  std::size_t readable();
  // Appends to `out` what may be read from position `from` on; nothing of what was released.
  void copy(std::size_t from, std::vector<float>& out);
  // The positions before `upto` are no longer needed; only what copy() has reached leaves.
  void release(std::size_t upto);
  // On a clock: the source says it holds nothing back, so its time up to now is silence (see
  // TrackAligner::quiet).
  void quiet();
  // At the end of the recording: padded or cut to the clock's end.
  void finish();
  // What was not released; the track is left empty and off the clock.
  TrackTail take();

 private:
  TrackSamples samples_;
  std::optional<TrackAligner> aligner_;
  std::size_t copied_ = 0;  // copy() read up to here
};

}  // namespace corvane::app
