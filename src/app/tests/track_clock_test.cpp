#include "corvane/app/track_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Time the test moves by hand: the clock never reads the wall.
struct ManualTime {
  std::chrono::steady_clock::time_point now{};
  void set(double seconds) {
    now = std::chrono::steady_clock::time_point{} +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
  }
  std::shared_ptr<MeetingClock> clock() {
    return std::make_shared<MeetingClock>([this] { return now; });
  }
};

// Each sample says when it was heard, so where it landed in the track can be checked.
float stamp(double heard_at) { return static_cast<float>((heard_at + 1.0) / 8192.0); }
double heard_at(float sample) { return static_cast<double>(sample) * 8192.0 - 1.0; }

TEST(TrackAligner, EachStretchTheSourceDidNotDeliverIsSilenceOfItsLength) {
  ManualTime time;
  auto clock = time.clock();
  TrackAligner aligner(clock);
  std::vector<float> track;
  const std::vector<float> block(1600, 0.5f);  // 100 ms
  auto deliver_at = [&](double s) {
    time.set(s);
    aligner.append(block, track);
  };
  deliver_at(0.1);
  deliver_at(0.2);
  deliver_at(3.2);  // 2.9 s that never came (a suspended output)
  deliver_at(3.3);
  time.set(3.35);
  aligner.catch_up(track);
  ASSERT_EQ(track.size(), 52800u) << "the stall's silence goes before the block that ended it";
  EXPECT_EQ(std::count(track.begin(), track.begin() + 3200, 0.5f), 3200);
  EXPECT_EQ(std::count(track.begin() + 3200, track.begin() + 49600, 0.0f), 46400);
  EXPECT_EQ(std::count(track.begin() + 49600, track.end(), 0.5f), 3200);

  time.set(9.0);  // the source is gone
  aligner.catch_up(track);
  EXPECT_EQ(track.size(), 144000u) << "a quiet source's time is written as it passes";
  time.set(9.5);
  clock->end();
  time.set(9.7);
  aligner.finish(track);
  EXPECT_EQ(track.size(), 152000u) << "the track ends on the clock's end";
}

TEST(TrackAligner, ABurstIsTrimmedSoTheTrackNeverRunsAhead) {
  ManualTime time;
  auto clock = time.clock();
  TrackAligner aligner(clock);
  std::vector<float> track;
  time.set(0.5);
  aligner.append(std::vector<float>(8000, 0.25f), track);
  // A source whose backlog comes in one go, more than the clock has had time for.
  time.set(1.0);
  std::vector<float> burst(16000, 0.75f);
  burst.back() = 1.0f;
  aligner.append(burst, track);
  aligner.catch_up(track);
  ASSERT_EQ(track.size(), 16000u);
  EXPECT_EQ(track.back(), 1.0f) << "the newest of the burst is kept, at its time";
  EXPECT_EQ(std::count(track.begin(), track.begin() + 8000, 0.25f), 8000);
  aligner.append(std::vector<float>(10, 0.5f), track);
  aligner.catch_up(track);
  EXPECT_EQ(track.size(), 16000u) << "nothing goes beyond now";

  // A backlog handed over block by block in one wake-up is one delivery: no silence inside it,
  // and what the clock has no room for is its oldest.
  time.set(2.0);
  for (int i = 0; i < 15; ++i) aligner.append(std::vector<float>(1600, i < 5 ? 0.125f : 0.5f), track);
  time.set(2.05);
  aligner.catch_up(track);
  EXPECT_EQ(track.size(), 32000u);
  EXPECT_EQ(std::count(track.begin() + 16000, track.end(), 0.5f), 16000);
}

// A reader can come while a delivery is still handed over block by block: the part that leaves the
// track behind waits until the delivery is complete, so the rest of it is not taken for the
// aftermath of a stall, and a stall's silence still goes before all of it.
TEST(TrackAligner, ADeliveryReadWhileItStillComesInLosesNothing) {
  struct Case {
    const char* what;
    double arrives;       // when the quarter second comes, in two blocks
    std::size_t silence;  // the stall's, before it
  } cases[] = {
      {"on time", 0.25, 0},
      {"after a quarter second's stall", 0.5, 4000},
  };
  for (const Case& c : cases) {
    ManualTime time;
    TrackAligner aligner(time.clock());
    std::vector<float> track;
    time.set(c.arrives);
    aligner.append(std::vector<float>(2048, 0.5f), track);
    EXPECT_EQ(aligner.catch_up(track), 0u) << c.what;
    aligner.append(std::vector<float>(1952, 0.75f), track);
    EXPECT_EQ(aligner.catch_up(track), c.silence == 0 ? 4000u : 0u) << c.what;
    time.set(c.arrives + 0.005);
    EXPECT_EQ(aligner.catch_up(track), 4000 + c.silence) << c.what;
    ASSERT_EQ(track.size(), 4000 + c.silence) << c.what;
    EXPECT_EQ(std::count(track.begin(), track.begin() + c.silence, 0.0f), c.silence) << c.what;
    EXPECT_EQ(std::count(track.end() - 4000, track.end() - 1952, 0.5f), 2048) << c.what;
    EXPECT_EQ(std::count(track.end() - 1952, track.end(), 0.75f), 1952) << c.what;
  }
}

// A scripted source over a simulated hour: its own clock runs fast or slow, its blocks come late
// by a varying latency, it stalls (a suspend, a restart), holds its backlog and hands it over at
// once (a stuck reader), and ends (a microphone gone). Both tracks end the same length and every
// sample lands within 50 ms of where the other track has the same moment, but for a released
// backlog, which lands by when it came.
TEST(TrackAligner, TwoSourcesStayInStepOverAnHour) {
  struct Span {
    double from, to;
  };
  struct Source {
    const char* name;
    double block_s, latency_s, jitter_s, ppm;
    std::vector<Span> stalls;  // heard but never delivered
    std::vector<Span> held;    // delivered only at the span's end, in one go
    bool one_read;             // a held backlog comes as one block (a pipe) or block by block (a callback)
    double stop_s;             // delivers nothing after this
  };
  constexpr double kHour = 3600;
  const Source sources[] = {
      {"system audio (20 ms blocks, its clock fast)",
       0.02,
       0.004,
       0.012,
       +150,
       {{300, 303.1}, {1200, 1201.4}, {2000, 2000.25}, {2500, 2530}},
       {{1800, 1800.8}, {2900, 2902}},
       true,
       3400},
      {"microphone (2048 frames at 48 kHz, its clock slow)",
       2048.0 / 48000,
       0.012,
       0.012,
       -150,
       {{700, 702}, {2222, 2222.4}},
       {{1500, 1500.35}, {3100, 3101.5}},
       false,
       3500},
  };
  struct Event {
    int source;
    std::vector<float> block;
  };
  std::multimap<double, Event> events;
  std::mt19937 random(7);
  for (int s = 0; s < 2; ++s) {
    const Source& src = sources[s];
    const double rate = MeetingClock::kRate * (1 + src.ppm * 1e-6);
    const auto block_n = static_cast<std::size_t>(src.block_s * MeetingClock::kRate);
    std::uniform_real_distribution<double> jitter(0, src.jitter_s);
    double heard = 0.05, last_delivery = 0;  // the source starts a little after the meeting
    auto last = events.end();
    for (; heard < src.stop_s; heard += static_cast<double>(block_n) / rate) {
      const double ends = heard + static_cast<double>(block_n) / rate;
      const auto in = [&](const std::vector<Span>& spans) {
        return std::find_if(spans.begin(), spans.end(), [&](Span p) { return ends > p.from && ends <= p.to; });
      };
      if (in(src.stalls) != src.stalls.end()) continue;
      Event e{s, {}};
      for (std::size_t i = 0; i < block_n; ++i) e.block.push_back(stamp(heard + static_cast<double>(i) / rate));
      double at = std::max(last_delivery, ends + src.latency_s + jitter(random));
      if (auto h = in(src.held); h != src.held.end()) at = std::max(at, h->to);
      last_delivery = at;
      if (src.one_read && last != events.end() && last->first == at) {
        last->second.block.insert(last->second.block.end(), e.block.begin(), e.block.end());
        continue;
      }
      last = events.emplace(at, std::move(e));
    }
  }
  // The track writer reads both tracks every second, and so settles them.
  for (double t = 1; t < kHour; t += 1) events.emplace(t, Event{-1, {}});

  ManualTime time;
  auto clock = time.clock();
  TrackAligner aligners[] = {TrackAligner(clock), TrackAligner(clock)};
  std::vector<float> tracks[2];
  for (auto& t : tracks) t.reserve(static_cast<std::size_t>(kHour + 1) * MeetingClock::kRate);
  for (auto& [at, e] : events) {
    time.set(at);
    if (e.source < 0) {
      for (int s = 0; s < 2; ++s) aligners[s].catch_up(tracks[s]);
    } else {
      aligners[e.source].append(e.block, tracks[e.source]);
    }
  }
  time.set(kHour);
  clock->end();
  for (int s = 0; s < 2; ++s) aligners[s].finish(tracks[s]);

  ASSERT_EQ(tracks[0].size(), tracks[1].size());
  EXPECT_EQ(tracks[0].size(), static_cast<std::size_t>(kHour) * MeetingClock::kRate);
  // Where each track put what was heard: its offset from the moment it was heard.
  double lowest = 1e9, highest = -1e9;
  for (int s = 0; s < 2; ++s) {
    double low = 1e9, high = -1e9;
    std::size_t kept = 0;
    // One sample a millisecond: every block is looked at.
    for (std::size_t i = 0; i < tracks[s].size(); i += 16) {
      if (tracks[s][i] == 0.0f) continue;
      kept += 16;
      const double offset = static_cast<double>(i) / MeetingClock::kRate - heard_at(tracks[s][i]);
      // A backlog is placed by when it came: its newest block may be a block, the latency and the
      // jitter old by then, until the next deliveries trim the track back.
      const Source& src = sources[s];
      const double heard = heard_at(tracks[s][i]);
      if (std::any_of(src.held.begin(), src.held.end(), [&](Span p) { return heard > p.from && heard <= p.to; })) {
        EXPECT_LE(offset, src.block_s + src.latency_s + src.jitter_s) << src.name << " at " << heard;
        continue;
      }
      low = std::min(low, offset);
      high = std::max(high, offset);
    }
    EXPECT_GT(static_cast<double>(kept) / MeetingClock::kRate, sources[s].stop_s - 40) << sources[s].name;
    std::printf("%s: %.1f s of audio kept, placed %.1f to %.1f ms after it was heard\n", sources[s].name,
                static_cast<double>(kept) / MeetingClock::kRate, low * 1e3, high * 1e3);
    lowest = std::min(lowest, low);
    highest = std::max(highest, high);
  }
  EXPECT_LE(highest - lowest, 0.050) << "a moment sits at the same sample of both tracks within 50 ms";
}

}  // namespace
}  // namespace corvane::app
