// The capture's reactions without a sound server: the table, and the rules that turn the
// server's notices into its events.
#include "corvane/audio_tap/reactions.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::audio_tap {
namespace {

using namespace std::chrono_literals;

TEST(Reactions, EveryEventHasExactlyOneRow) {
  std::set<TapEvent> seen;
  for (const Reaction& r : kReactions) EXPECT_TRUE(seen.insert(r.event).second) << event_name(r.event);
  for (int e = 0; e <= static_cast<int>(TapEvent::StopAsked); ++e)
    EXPECT_TRUE(seen.contains(static_cast<TapEvent>(e))) << event_name(static_cast<TapEvent>(e)) << " has no row";
}

TEST(Reactions, OnlyWhatNeedsANewStreamGetsOne) {
  const struct {
    TapEvent event;
    TapAction action;
  } cases[] = {
      // The user's volume, mute or move in the sound settings keeps the stream as it is.
      {TapEvent::StreamPropertiesChanged, TapAction::Ignore},
      {TapEvent::StreamUnchanged, TapAction::Ignore},
      {TapEvent::StreamMoved, TapAction::CheckSource},
      {TapEvent::StreamMovedToMonitor, TapAction::Adopt},
      // A microphone is never recorded: back to the default sink's monitor.
      {TapEvent::StreamMovedElsewhere, TapAction::FollowDefault},
      // PulseAudio pauses and resumes the same stream; PipeWire leaves it on zeros for good.
      {TapEvent::StreamSuspended, TapAction::Ignore},
      {TapEvent::StreamResumed, TapAction::Ignore},
      {TapEvent::StreamSilenced, TapAction::Reopen},
      {TapEvent::StreamLost, TapAction::FollowDefault},
      {TapEvent::RecordedSinkRemoved, TapAction::FollowDefault},
      {TapEvent::DefaultChanged, TapAction::FollowDefault},
      {TapEvent::DefaultUnknown, TapAction::RetryDefault},
      {TapEvent::NoBlocks, TapAction::Warn},
      {TapEvent::TargetStreamAdded, TapAction::Rescan},
      {TapEvent::TargetStreamLost, TapAction::Rescan},
      {TapEvent::ServerGone, TapAction::ExitServerLost},
      {TapEvent::StopAsked, TapAction::Stop},
  };
  for (const auto& c : cases) EXPECT_EQ(reaction_to(c.event), c.action) << event_name(c.event);
}

TEST(Reactions, AStreamChangeIsToldByWhatChanged) {
  const StreamFacts start{.source = 4, .volume = {65536, 65536}, .mute = false, .corked = false};
  const auto with = [&](auto change) {
    StreamFacts f = start;
    change(f);
    return f;
  };
  const struct {
    const char* what;
    StreamFacts after;
    std::chrono::steady_clock::duration ran_for;
    std::optional<TapEvent> event;
  } cases[] = {
      {"volume set to 40 %", with([](StreamFacts& f) {
         f.volume = {26214, 26214};
       }),
       20s, TapEvent::StreamPropertiesChanged},
      {"one channel's volume", with([](StreamFacts& f) { f.volume[1] = 0; }), 20s, TapEvent::StreamPropertiesChanged},
      {"muted", with([](StreamFacts& f) { f.mute = true; }), 20s, TapEvent::StreamPropertiesChanged},
      {"corked", with([](StreamFacts& f) { f.corked = true; }), 20s, TapEvent::StreamPropertiesChanged},
      {"volume while settling", with([](StreamFacts& f) {
         f.volume = {0, 0};
       }),
       10ms, TapEvent::StreamPropertiesChanged},
      {"moved: its own notice counts", with([](StreamFacts& f) { f.source = 7; }), 20s, std::nullopt},
      {"moved with its volume", with([](StreamFacts& f) {
         f.source = 7, f.volume = {1, 1};
       }),
       20s, std::nullopt},
      {"nothing changed", start, 20s, TapEvent::StreamUnchanged},
      {"nothing changed, just settled", start, kStreamSettle, TapEvent::StreamUnchanged},
      {"nothing changed while settling", start, kStreamSettle - 1ms, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_stream_change(start, c.after, c.ran_for), c.event) << c.what;
}

// PipeWire's suspend is a change of the sink and an unchanged stream together; either alone (a
// sink's volume, a stream volume set to what it was) is nothing.
TEST(Reactions, ASuspendIsTheSinkAndTheUnchangedStreamTogether) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  {
    SuspendSign sign;
    EXPECT_FALSE(sign.sink_changed(t0));
    EXPECT_TRUE(sign.stream_unchanged(t0 + 5ms));
    EXPECT_FALSE(sign.stream_unchanged(t0 + 10ms)) << "one sign per suspend";
  }
  {
    SuspendSign sign;
    EXPECT_FALSE(sign.stream_unchanged(t0));
    EXPECT_TRUE(sign.sink_changed(t0 + SuspendSign::kTogether)) << "the stream's notice may come first";
  }
  {
    SuspendSign sign;
    EXPECT_FALSE(sign.sink_changed(t0)) << "the sink's volume";
    EXPECT_FALSE(sign.stream_unchanged(t0 + 5s)) << "a stream volume set to what it was, later";
    EXPECT_FALSE(sign.sink_changed(t0 + 5s + SuspendSign::kTogether + 1ms));
  }
}

TEST(Reactions, LossesInQuickSuccessionAreGivenUpAndASteadyRunClearsThem) {
  LossBudget budget(2s);
  for (int i = 1; i <= LossBudget::kMaxLosses; ++i) EXPECT_TRUE(budget.lose(10, 100ms)) << "loss " << i;
  EXPECT_TRUE(budget.spent(10));
  EXPECT_FALSE(budget.spent(11)) << "another sink keeps its own count";
  EXPECT_FALSE(budget.lose(10, 100ms)) << "the fourth quick loss gives up";

  LossBudget spread(2s);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(spread.lose(10, 2s)) << "a loss after a steady run, " << i;
  EXPECT_FALSE(spread.spent(10));
}

TEST(Reactions, AnUnknownDefaultIsWaitedForOneAndAHalfSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  DefaultWait wait;
  EXPECT_TRUE(wait.keep_waiting(t0));
  EXPECT_TRUE(wait.keep_waiting(t0 + DefaultWait::kWait - 1ms));
  EXPECT_FALSE(wait.keep_waiting(t0 + DefaultWait::kWait));
  // Given up: the next unknown default starts a wait of its own, as does one after a default was found.
  EXPECT_TRUE(wait.keep_waiting(t0 + 10s));
  wait.reset();
  EXPECT_TRUE(wait.keep_waiting(t0 + 20s));
  EXPECT_TRUE(wait.keep_waiting(t0 + 20s + DefaultWait::kWait - 1ms));
}

}  // namespace
}  // namespace corvane::audio_tap
