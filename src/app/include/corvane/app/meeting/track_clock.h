// The clock a meeting's tracks follow, and the rule that keeps each capture on it. A track holds
// as many 16 kHz samples as the meeting's monotonic time since its start, whatever its source
// did: a stretch the source did not deliver (a suspended output, an output switch, a tap helper
// restarting or gone, a microphone gone) is silence of its real length, sound it delivers late
// goes at its time however late (over the silence a reader may already have taken for that
// time), and what a source delivers beyond the clock is trimmed. Two tracks on one clock hold the
// same moment at the same sample, give or take their sources' own latencies.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace corvane::app {

// Sound placed at positions a reader had already taken: it goes over what the reader has there.
struct TrackRevision {
  std::size_t at = 0;
  std::vector<float> samples;
};

// What a capture hands over at its stop: its samples from position `first` (0 when nothing was
// released) to the recording's end, and the sound placed over what a reader had taken that no
// reader has had since.
struct TrackTail {
  std::size_t first = 0;
  std::vector<float> samples;
  std::vector<TrackRevision> revised;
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
  void append(std::span<const float> samples) { write(end_, samples); }
  void append_silence(std::size_t n);
  // Puts `samples` at position `at`, over what is there, after silence up to it when it lies
  // beyond the end. What falls before first() is no longer held; what falls before the reader's
  // mark is also kept for the reader (take_revised()).
  void write(std::size_t at, std::span<const float> samples);
  // A reader has taken the positions before `upto`.
  void mark_read(std::size_t upto) { read_ = std::max(read_, upto); }
  // What write() put before the reader's mark since the last call, in the order it came.
  std::vector<TrackRevision> take_revised() { return std::exchange(revised_, {}); }
  // Drops the positions from `end` on, but none before first().
  void cut(std::size_t end);
  // Appends to `out` the held positions from `from` to `to`.
  void copy(std::size_t from, std::size_t to, std::vector<float>& out) const;
  // The positions before `upto` may leave memory.
  void release(std::size_t upto);
  // Forgets everything; the track starts again at position 0.
  void clear();
  // What is still held, from first(), and what the reader has not had of write(); the track is
  // left empty at position 0.
  TrackTail take();

 private:
  float* block_for(std::size_t position);

  // Each block is mapped on its own, so one released leaves the process's memory at once: a heap
  // keeps what is freed in the middle of its arena, behind blocks still held.
  struct Unmap {
    void operator()(float* block) const noexcept;
  };
  using Block = std::unique_ptr<float[], Unmap>;
  static Block new_block();

  std::deque<Block> blocks_;
  std::vector<Block> spare_;  // released blocks, so appends rarely allocate
  std::size_t base_ = 0;      // the position of blocks_.front()'s first sample
  std::size_t first_ = 0;
  std::size_t end_ = 0;
  std::size_t read_ = 0;
  std::vector<TrackRevision> revised_;
};

// Where a stalled source's kept part ends within what it hands over once back.
enum class StallJoin {
  // Told by the source's pace: it hands its backlog over as fast as it has it.
  by_pace,
  // A server's record stream that this process reads: the server takes new sound in again only
  // as this process reads the backlog, at whatever pace the two manage (some 60 to 140 ms after
  // the first read on a busy machine), so all that comes beyond the pace's bound while the
  // backlog drains is left out.
  after_drain,
};

// Keeps one track on the clock. The track holds what is settled: the source's sound up to its
// cursor, and beyond it only silence, written for time the source has not delivered once that
// time is kLate old, so a kill finds the file whole; sound that comes for that time later goes
// over it at its place. Sound not yet placed (the delivery still coming in, or what followed a gap
// until it is known to be late or to follow a loss) is held here, unread. Not thread-safe: its
// owner calls it under the lock that guards the track.
class TrackAligner {
 public:
  // A delivery that leaves this much of the time since the last one unfilled follows a stretch
  // the source did not deliver, or whose sound is still on the way.
  static constexpr std::chrono::milliseconds kStall{50};
  // Time the source has delivered nothing for becomes silence in the track once it is this old,
  // so the writer, which syncs every second, leaves every moment on disk up to some three seconds
  // before a kill. Sound that comes later for it still goes at its time.
  static constexpr std::chrono::milliseconds kLate{2000};
  // Over each window, the track's smallest lag beyond this is silence too: a source whose own
  // clock runs slow, or that lost less than kStall, is brought back within a window.
  static constexpr std::chrono::milliseconds kSlack{10};
  static constexpr std::chrono::milliseconds kWindow{1000};
  // A source back after a gap hands its backlog over gaining on the clock (the tap helper's, after
  // a stop of 8 s, in some 200 ms and a hundred reads; on a busy machine over seconds): one that
  // has gained no more than kStall for this long goes at its pace, and the time it has not caught
  // up was lost.
  static constexpr std::chrono::milliseconds kBacklog{1000};
  // Blocks that arrive within this of each other are one delivery (a source catching up after a
  // late wake-up hands its backlog over block by block): the lag is judged after the last. A
  // delivery is closed after kWindow even if its blocks keep coming that close.
  static constexpr std::chrono::milliseconds kDelivery{2};

  explicit TrackAligner(std::shared_ptr<const MeetingClock> clock, StallJoin join = StallJoin::by_pace)
      : clock_(std::move(clock)), join_(join) {}

  // Takes `block`, which the source delivered just now. A delivery that leaves the track more
  // than kStall behind after a stretch the source did not fill is held back with all that follows
  // it, however many pieces its backlog comes in: once that sound catches up with the clock it
  // was late and goes on from the cursor with no silence, however long the stall (only what runs
  // ahead of the clock is cut, its oldest first); once the source has gone kBacklog without
  // gaining on the clock and still not caught up, the time it lacks was lost: what it handed
  // over beyond its pace (more than kStall of it) is what the server kept of the stall, its
  // oldest part, and goes on from the cursor; the lost time is silence after it, and the rest
  // ends when it came. A delivery that would put the track ahead of the clock loses its oldest
  // samples.
  void append(std::span<const float> block, TrackSamples& track);
  // Settles the last delivery once the clock has moved on from it, and writes the time the
  // source has not delivered as silence up to kLate before the clock. Before the track is read;
  // returns how much of it may be read (its end): late sound placed below that is handed to the
  // reader by TrackSamples::take_revised().
  std::size_t catch_up(TrackSamples& track);
  // The source says that the part of a stall its server kept ends `n` samples after what it has
  // handed over (before, when negative), and goes on from the cursor without a gap. After the
  // stall it is placed from the cursor even when it comes too slowly to gain on the clock, and
  // nothing of the stall is judged lost before all of it came.
  void kept_ahead(std::ptrdiff_t n) {
    kept_ahead_ = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(open_.size()) + n));
  }
  // At the end of the recording: `track` padded with silence or cut to the clock's end.
  void finish(TrackSamples& track);

 private:
  struct Delivery {
    std::size_t due = 0;      // the clock when its last block came
    std::size_t opened = 0;   // the clock when its first block came
    std::size_t samples = 0;  // how many it brought
  };
  // Places the open delivery, and what is held back before it: after the stall's silence or the
  // window's lag, or with its oldest samples cut; or holds it back after a gap.
  void settle(TrackSamples& track);
  // Cuts the oldest held samples that would put the cursor beyond `due`.
  void trim(std::size_t due);
  // The source back from a gap has not gained on the clock for kBacklog at `due`: what it has not
  // caught up was lost.
  bool back_long(std::size_t due) const;
  // The source lags the clock by `lag` after what came by `due`: a gain while it is behind.
  void note_lag(std::size_t due, std::size_t lag);
  // Moves the cursor on by `n` samples of silence.
  void skip(TrackSamples& track, std::size_t n);
  // Puts what is held back at the cursor as it is.
  void commit(TrackSamples& track);
  // Puts what is held back after the silence that makes it end at last_due_.
  void commit_after_gap(TrackSamples& track);
  void open_window(std::size_t due);

  std::shared_ptr<const MeetingClock> clock_;
  StallJoin join_;
  std::optional<Delivery> delivery_;
  std::size_t cursor_ = 0;     // where the source's next sample goes; only silence beyond
  std::size_t last_due_ = 0;   // the clock when the last settled delivery was complete
  std::vector<float> open_;    // samples held back, which follow the cursor
  bool behind_ = false;        // open_ follows a gap: late or lost is not known yet
  std::size_t back_at_ = 0;    // the clock when the first delivery after that gap came
  std::size_t least_lag_ = 0;  // the least the source lagged since back_at_
  std::size_t gained_at_ = 0;  // the clock when it last lagged more than kStall less than before
  // What the source handed over since back_at_ beyond its pace: the most it ran ahead before
  // (below) and after (above) any one delivery. The stall's oldest part the server kept lies
  // between the two; with StallJoin::after_drain, before what was held after the last delivery
  // that ran ahead of its time (drained).
  struct Backlog {
    std::size_t below = 0, above = 0, drained = 0;
  } backlog_;
  std::size_t kept_ahead_ = 0;             // how much of open_ goes on from the cursor for sure, once it came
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
  void restart(std::shared_ptr<const MeetingClock> clock, StallJoin join = StallJoin::by_pace);
  void append(std::span<const float> block);
  // As TrackAligner::kept_ahead(); without a clock nothing changes.
  void kept_ahead(std::ptrdiff_t n);
  // How much may be read now.
  std::size_t readable();
  // Appends to `out` what may be read from position `from` on, at most `limit` samples, nothing
  // of what was released. With `revised`, the reader that writes the track down: it gets there
  // the sound placed since its last copy over what it had taken.
  void copy(std::size_t from, std::vector<float>& out, std::vector<TrackRevision>* revised = nullptr,
            std::size_t limit = SIZE_MAX);
  // The positions before `upto` are no longer needed; only what copy() has reached leaves.
  void release(std::size_t upto);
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
