// What the capture does about each thing the sound server (or its own output) tells it: one
// table, and the small rules that turn the server's notices into its events.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::audio_tap {

enum class TapEvent {
  DefaultChanged,           // the server names another default sink than the last one followed
  DefaultUnknown,           // it names none, or one it does not know (PipeWire, for a few ms)
  RecordedSinkRemoved,      // the sink whose monitor is recorded went away
  StreamSilenced,           // PipeWire: the sink was suspended; the stream gets zeros for good
  StreamSuspended,          // PulseAudio: the sink was suspended; blocks pause
  StreamResumed,            // PulseAudio: the sink is back; the same stream carries on
  StreamPropertiesChanged,  // the stream's volume, mute or cork state changed (the sound settings)
  StreamUnchanged,          // a change notice of the stream that changed none of its facts
  StreamMoved,              // the stream now records another source
  StreamMovedToMonitor,     // ... which is a sink's monitor
  StreamMovedElsewhere,     // ... which is no monitor: a microphone, or nothing
  StreamLost,               // the server ended the record stream
  NoBlocks,                 // no block arrived in the first 2 s
  TargetStreamAdded,        // --tap-pid: the process opened a playback stream
  TargetStreamLost,         // --tap-pid: the record stream of one of its playback streams ended
  ServerGone,               // the connection to the server ended
  StopAsked,                // SIGTERM, SIGINT, or standard output closed
};

enum class TapAction {
  FollowDefault,   // look the default sink up; record its monitor when it is another sink, or
                   // open the stream anew when it is the same (a lost stream counts as a loss)
  RetryDefault,    // look again shortly; after 1.5 s give up as FollowDefault does when it fails
  Reopen,          // replace the stream by a new one on the same monitor
  CheckSource,     // drop the stream's blocks until its new source is known
  Adopt,           // keep the stream: the sink it records now is the recorded sink
  Rescan,          // --tap-pid: attach a stream to each of the process's playback streams
  Warn,            // one line on standard error
  Ignore,          // nothing: the stream carries on as it is
  ExitServerLost,  // exit 9 with the server's reason
  Stop,            // exit 0
};

struct Reaction {
  TapEvent event;
  TapAction action;
};

// The whole table, one row per event.
inline constexpr std::array kReactions = {
    Reaction{TapEvent::DefaultChanged, TapAction::FollowDefault},
    Reaction{TapEvent::DefaultUnknown, TapAction::RetryDefault},
    Reaction{TapEvent::RecordedSinkRemoved, TapAction::FollowDefault},
    Reaction{TapEvent::StreamSilenced, TapAction::Reopen},
    Reaction{TapEvent::StreamSuspended, TapAction::Ignore},
    Reaction{TapEvent::StreamResumed, TapAction::Ignore},
    Reaction{TapEvent::StreamPropertiesChanged, TapAction::Ignore},
    // Alone it means nothing (a volume set to what it was); with a change of the recorded sink it
    // is PipeWire's suspend, StreamSilenced (SuspendSign).
    Reaction{TapEvent::StreamUnchanged, TapAction::Ignore},
    Reaction{TapEvent::StreamMoved, TapAction::CheckSource},
    Reaction{TapEvent::StreamMovedToMonitor, TapAction::Adopt},
    Reaction{TapEvent::StreamMovedElsewhere, TapAction::FollowDefault},
    Reaction{TapEvent::StreamLost, TapAction::FollowDefault},
    Reaction{TapEvent::NoBlocks, TapAction::Warn},
    Reaction{TapEvent::TargetStreamAdded, TapAction::Rescan},
    Reaction{TapEvent::TargetStreamLost, TapAction::Rescan},
    Reaction{TapEvent::ServerGone, TapAction::ExitServerLost},
    Reaction{TapEvent::StopAsked, TapAction::Stop},
};

TapAction reaction_to(TapEvent event);
std::string_view event_name(TapEvent event);

// What the server says about the capture's own record stream (a source output).
struct StreamFacts {
  uint32_t source = UINT32_MAX;
  std::vector<uint32_t> volume;  // per channel
  bool mute = false;
  bool corked = false;
  friend bool operator==(const StreamFacts&, const StreamFacts&) = default;
};

// A stream opened this recently is still being linked by the server: its changes say nothing.
inline constexpr std::chrono::milliseconds kStreamSettle{1'000};

// What a change notice of the record stream means, given its facts before and after and how
// long it has run since it was opened or moved: a change of its own properties, or nothing
// changed. Nothing for a move (the stream's own notice of it counts) and nothing while the
// stream settles (PipeWire changes a new or moved stream that way too).
std::optional<TapEvent> classify_stream_change(const StreamFacts& before, const StreamFacts& after,
                                               std::chrono::steady_clock::duration ran_for);

// PipeWire's only sign of a suspended sink, after which the recorded stream carries zeros for
// good: the recorded sink changes and the stream changes without a change of its facts, within
// a moment of each other, in either order. Each call says whether its notice completes the sign.
class SuspendSign {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kTogether{250};
  bool sink_changed(Time at);
  bool stream_unchanged(Time at);

 private:
  bool together(std::optional<Time>& other, Time at);
  std::optional<Time> sink_, stream_;
};

// Record streams the server ended in a row, per sink (or playback stream): one it keeps ending
// before it ran steadily is given up; a stream that ran `steady` clears its count.
class LossBudget {
 public:
  static constexpr int kMaxLosses = 3;
  explicit LossBudget(std::chrono::steady_clock::duration steady) : steady_(steady) {}
  // Counts one loss of a stream that ran `ran_for`; false once the key has lost too many.
  bool lose(uint32_t key, std::chrono::steady_clock::duration ran_for);
  bool spent(uint32_t key) const;

 private:
  std::chrono::steady_clock::duration steady_;
  std::map<uint32_t, int> losses_;
};

// A default sink the server does not name yet is waited for this long, looked up again meanwhile.
class DefaultWait {
 public:
  static constexpr std::chrono::milliseconds kWait{1'500};
  static constexpr std::chrono::milliseconds kRetry{50};
  // True while waiting is still worth it; the first call starts the wait.
  bool keep_waiting(std::chrono::steady_clock::time_point now);
  void reset() { since_.reset(); }
  bool waiting() const { return since_.has_value(); }

 private:
  std::optional<std::chrono::steady_clock::time_point> since_;
};

}  // namespace corvane::audio_tap
