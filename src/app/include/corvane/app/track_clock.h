// The clock a meeting's tracks follow, and the rule that keeps each capture on it. A track holds
// as many 16 kHz samples as the meeting's monotonic time since its start, whatever its source
// did: a stretch the source did not deliver (a suspended output, an output switch, a tap helper
// restarting or gone, a microphone gone) is written as silence of its real length, and what a
// source delivers beyond the clock is trimmed. Two tracks on one clock hold the same moment at the
// same sample, give or take their sources' own latencies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvane::app {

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

// Keeps one track on the clock. Not thread-safe: its owner calls it under the lock that guards
// the track.
class TrackAligner {
 public:
  // A block that leaves the track this far behind the clock follows a stretch the source did not
  // deliver: the stretch is silence.
  static constexpr std::chrono::milliseconds kStall{50};
  // A source that sent nothing for this long is taken as gone until it sends again.
  static constexpr std::chrono::milliseconds kQuiet{500};
  // Over each window, the track's smallest lag beyond this is silence too: a source whose own
  // clock runs slow, or that lost less than kStall, is brought back within a window.
  static constexpr std::chrono::milliseconds kSlack{10};
  static constexpr std::chrono::milliseconds kWindow{1000};
  // Blocks that arrive within this of each other are one delivery (a source catching up after a
  // late wake-up hands its backlog over block by block): the lag is judged after the last.
  static constexpr std::chrono::milliseconds kDelivery{2};

  explicit TrackAligner(std::shared_ptr<const MeetingClock> clock) : clock_(std::move(clock)) {}

  // Appends `block`, which the source delivered just now, to `track`. Once its delivery is
  // complete, a delivery that follows a stall gets the stall's silence before it, and one that
  // would put the track ahead of the clock loses its oldest samples: up to then the last
  // delivery's samples may still move, but for those already read.
  void append(std::span<const float> block, std::vector<float>& track);
  // Settles the last delivery once the clock has moved on from it, and writes the time of a source
  // quiet for kQuiet as silence. Before the track is read; returns how much of it may be read: that
  // much stays where it is. A delivery still coming in that leaves the track behind is held back.
  std::size_t catch_up(std::vector<float>& track);
  // At the end of the recording: `track` padded with silence or cut to the clock's end.
  void finish(std::vector<float>& track);

 private:
  struct Delivery {
    std::size_t at = 0;   // where its first block went
    std::size_t due = 0;  // the clock when its last block came
  };
  // Gives the open delivery the silence of the stall it followed, or notes its lag in the window.
  void settle(std::vector<float>& track);
  // Cuts the open delivery's oldest unread samples that put the track beyond `due`.
  void trim(std::vector<float>& track, std::size_t due);
  void open_window(std::size_t due);

  std::shared_ptr<const MeetingClock> clock_;
  std::optional<Delivery> delivery_;
  std::size_t read_to_ = 0;                // the track was read up to here: those samples no longer move
  std::optional<std::size_t> window_lag_;  // the smallest lag after a delivery in this window
  std::size_t window_end_ = 0;             // the due count that closes it; the first delivery closes one
};

// A capture's recording: on a clock, kept there by a TrackAligner; without one, the blocks as
// they came. Not thread-safe: its owner calls it under the lock that guards it.
class CaptureTrack {
 public:
  // Empties the track, keeping its storage, for a recording that follows `clock` (or none).
  void restart(std::shared_ptr<const MeetingClock> clock);
  void append(std::span<const float> block);
  // How much may be read now: that much stays where it is.
  std::size_t readable();
  // Appends to `out` what may be read from sample `from` on.
  void copy(std::size_t from, std::vector<float>& out);
  // At the end of the recording: padded or cut to the clock's end.
  void finish();
  // The recording; the track is left empty and off the clock.
  std::vector<float> take();

 private:
  std::vector<float> samples_;
  std::optional<TrackAligner> aligner_;
};

}  // namespace corvane::app
