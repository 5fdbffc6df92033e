/*
 * Holds the small rules the capture consults when something happens: a table lookup from event to
 * action, readable event names, and the test that tells a stream whose properties changed from a
 * quiet settled one. Three small clocks keep state between events: SuspendSign pairs a sink change
 * with an unchanged stream that arrive close together, LossBudget counts losses per key and
 * forgives them after a steady run, and DefaultWait bounds how long a missing default is waited
 * for.
 */
#include "corvane/audio_tap/reactions.h"

namespace corvane::audio_tap {

// The first kReactions entry for the event wins; an event absent from the table is ignored.
TapAction reaction_to(TapEvent event) {
  for (const Reaction& r : kReactions)
    if (r.event == event) return r.action;
  return TapAction::Ignore;
}

std::string_view event_name(TapEvent event) {
  switch (event) {
    case TapEvent::DefaultChanged: return "default changed";
    case TapEvent::DefaultUnknown: return "default unknown";
    case TapEvent::RecordedSinkRemoved: return "recorded sink removed";
    case TapEvent::StreamSilenced: return "stream silenced";
    case TapEvent::StreamSuspended: return "stream suspended";
    case TapEvent::StreamResumed: return "stream resumed";
    case TapEvent::StreamPropertiesChanged: return "stream properties changed";
    case TapEvent::StreamUnchanged: return "stream unchanged";
    case TapEvent::StreamMoved: return "stream moved";
    case TapEvent::StreamMovedToMonitor: return "stream moved to a monitor";
    case TapEvent::StreamMovedElsewhere: return "stream moved elsewhere";
    case TapEvent::StreamLost: return "stream lost";
    case TapEvent::NoBlocks: return "no blocks";
    case TapEvent::TargetStreamAdded: return "target stream added";
    case TapEvent::TargetStreamLost: return "target stream lost";
    case TapEvent::ServerGone: return "server gone";
    case TapEvent::StopAsked: return "stop asked";
  }
  // Reached only for a value outside the enumeration, such as one cast from an integer.
  return "?";
}

std::optional<TapEvent> classify_stream_change(const StreamFacts& before, const StreamFacts& after,
                                               std::chrono::steady_clock::duration ran_for) {
  // The stream's own notice of a move comes with it and is what the capture acts on; the server
  // may report the move in several steps (PipeWire: no source first).
  if (after.source != before.source) return std::nullopt;
  if (after.volume != before.volume || after.mute != before.mute || after.corked != before.corked)
    return TapEvent::StreamPropertiesChanged;
  // A stream younger than kStreamSettle that shows no change yields nothing.
  if (ran_for < kStreamSettle) return std::nullopt;
  return TapEvent::StreamUnchanged;
}

bool SuspendSign::together(std::optional<Time>& other, Time at) {
  // Both subtractions are checked because either time may be the later one; a match clears both
  // marks so one pair gives one sign.
  const bool sign = other && at - *other <= kTogether && *other - at <= kTogether;
  if (sign) sink_.reset(), stream_.reset();
  return sign;
}

bool SuspendSign::sink_changed(Time at) {
  sink_ = at;
  return together(stream_, at);
}

bool SuspendSign::stream_unchanged(Time at) {
  stream_ = at;
  return together(sink_, at);
}

bool LossBudget::lose(uint32_t key, std::chrono::steady_clock::duration ran_for) {
  // A loss after a run of at least the steady time first forgets the key's earlier losses, so it
  // counts as 1; otherwise the count grows, and the loss that takes it past kMaxLosses returns
  // false.
  if (ran_for >= steady_) losses_.erase(key);
  return ++losses_[key] <= kMaxLosses;
}

bool LossBudget::spent(uint32_t key) const {
  const auto it = losses_.find(key);
  // A key never lost is not spent; one whose count has reached kMaxLosses is.
  return it != losses_.end() && it->second >= kMaxLosses;
}

bool DefaultWait::keep_waiting(std::chrono::steady_clock::time_point now) {
  // The first call starts the wait; calls return true until kWait has passed since then, and the
  // call that returns false resets the start so a later call begins a new wait.
  if (!since_) since_ = now;
  if (now - *since_ < kWait) return true;
  since_.reset();
  return false;
}

}  // namespace corvane::audio_tap
