#include "corvane/app/meeting/track_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Time the test moves by hand: the clock never reads the wall.
struct ManualTime {
  std::chrono::steady_clock::time_point now{};
  void set(double seconds) {
    now = std::chrono::steady_clock::time_point{} +
          std::chrono::round<std::chrono::steady_clock::duration>(Seconds(seconds));
  }
  std::shared_ptr<MeetingClock> clock() {
    return std::make_shared<MeetingClock>([this] { return now; });
  }
};

// Each sample says when it was heard, so where it landed in the track can be checked.
float stamp(double heard_at) { return static_cast<float>((heard_at + 1.0) / 8192.0); }
double heard_at(float sample) { return static_cast<double>(sample) * 8192.0 - 1.0; }

std::vector<float> all(const TrackSamples& track) {
  std::vector<float> out;
  track.copy(track.first(), track.end(), out);
  return out;
}

// What a file writer does with sound placed late: it goes over what the file has there.
void put_over(const std::vector<TrackRevision>& revised, std::vector<float>& file) {
  for (const TrackRevision& r : revised) {
    ASSERT_LE(r.at + r.samples.size(), file.size()) << "late sound only where the reader has been";
    std::copy(r.samples.begin(), r.samples.end(), file.begin() + static_cast<std::ptrdiff_t>(r.at));
  }
}

// Positions stay the recording's own across blocks and releases: what is released leaves, what
// follows it stays where it was, and the tail handed over says where it starts.
TEST(TrackSamples, ReleasedPositionsLeaveAndTheRestKeepsItsPlace) {
  constexpr std::size_t kBlock = TrackSamples::kBlock;
  TrackSamples track;
  std::vector<float> ramp(3 * kBlock + 100);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  track.append(std::span<const float>(ramp).first(kBlock - 7));
  track.append(std::span<const float>(ramp).subspan(kBlock - 7));
  track.release(kBlock + 5);
  EXPECT_EQ(track.first(), kBlock + 5);
  std::vector<float> out;
  track.copy(0, kBlock + 8, out);
  EXPECT_EQ(out, (std::vector<float>{kBlock + 5, kBlock + 6, kBlock + 7})) << "nothing of what was released";
  track.append_silence(3);
  track.cut(track.end() - 1);
  track.release(track.end() + 100);  // never beyond the end
  EXPECT_EQ(track.first(), ramp.size() + 2);
  track.append(std::vector<float>{7.0f});
  TrackTail tail = track.take();
  EXPECT_EQ(tail.first, ramp.size() + 2);
  EXPECT_EQ(tail.samples, (std::vector<float>{7.0f}));
  EXPECT_EQ(track.end(), 0u) << "a new recording starts at 0";

  track.append(std::span<const float>(ramp).first(2 * kBlock + 1));
  tail = track.take();
  EXPECT_EQ(tail.first, 0u);
  EXPECT_EQ(tail.samples, std::vector<float>(ramp.begin(), ramp.begin() + 2 * kBlock + 1)) << "nothing released: all";
}

TEST(TrackAligner, EachStretchTheSourceDidNotDeliverIsSilenceOfItsLength) {
  ManualTime time;
  auto clock = time.clock();
  TrackAligner aligner(clock);
  TrackSamples samples;
  const std::vector<float> block(1600, 0.5f);  // 100 ms
  auto deliver_at = [&](double s) {
    time.set(s);
    aligner.append(block, samples);
  };
  deliver_at(0.1);
  deliver_at(0.2);
  deliver_at(3.2);  // 2.9 s that never came (a suspended output)
  deliver_at(3.3);
  time.set(3.35);
  EXPECT_EQ(aligner.catch_up(samples), 21600u) << "until known as a loss, only time kLate old is silence";
  time.set(3.2 + Seconds(TrackAligner::kBacklog).count());
  EXPECT_EQ(aligner.catch_up(samples), 52800u) << "back for kBacklog without catching up: a loss";
  const std::vector<float> track = all(samples);
  ASSERT_EQ(track.size(), 52800u) << "the stall's silence goes before the block that ended it";
  EXPECT_EQ(std::count(track.begin(), track.begin() + 3200, 0.5f), 3200);
  EXPECT_EQ(std::count(track.begin() + 3200, track.begin() + 49600, 0.0f), 46400);
  EXPECT_EQ(std::count(track.begin() + 49600, track.end(), 0.5f), 3200);

  time.set(9.0);  // the source is gone
  EXPECT_EQ(aligner.catch_up(samples), 112000u) << "a quiet source's time is silence once it is kLate old";
  time.set(9.5);
  clock->end();
  time.set(9.7);
  aligner.finish(samples);
  EXPECT_EQ(samples.end(), 152000u) << "the track ends on the clock's end";
}

TEST(TrackAligner, ABurstIsTrimmedSoTheTrackNeverRunsAhead) {
  ManualTime time;
  auto clock = time.clock();
  TrackAligner aligner(clock);
  TrackSamples samples;
  time.set(0.5);
  aligner.append(std::vector<float>(8000, 0.25f), samples);
  // A source whose backlog comes in one go, more than the clock has had time for.
  time.set(1.0);
  std::vector<float> burst(16000, 0.75f);
  burst.back() = 1.0f;
  aligner.append(burst, samples);
  aligner.catch_up(samples);
  std::vector<float> track = all(samples);
  ASSERT_EQ(track.size(), 16000u);
  EXPECT_EQ(track.back(), 1.0f) << "the newest of the burst is kept, at its time";
  EXPECT_EQ(std::count(track.begin(), track.begin() + 8000, 0.25f), 8000);
  aligner.append(std::vector<float>(10, 0.5f), samples);
  EXPECT_EQ(aligner.catch_up(samples), 16000u) << "nothing goes beyond now";

  // A backlog handed over block by block in one wake-up is one delivery: no silence inside it,
  // and what the clock has no room for is its oldest.
  time.set(2.0);
  for (int i = 0; i < 15; ++i) aligner.append(std::vector<float>(1600, i < 5 ? 0.125f : 0.5f), samples);
  time.set(2.05);
  aligner.catch_up(samples);
  track = all(samples);
  EXPECT_EQ(track.size(), 32000u);
  EXPECT_EQ(std::count(track.begin() + 16000, track.end(), 0.5f), 16000);
}

// A reader can come while a delivery is still handed over block by block: the part that leaves the
// track behind waits until the delivery is complete, so the rest of it is not taken for the
// aftermath of a stall. One that still leaves the track behind then may have more of its backlog
// on the way: it waits until the source has been back for kBacklog, and then a stall's silence
// goes before all of it.
TEST(TrackAligner, ADeliveryReadWhileItStillComesInLosesNothing) {
  struct Case {
    const char* what;
    double arrives;       // when the quarter second comes, in two blocks
    double placed;        // when it may be read
    std::size_t silence;  // the stall's, before it
  } cases[] = {
      {"on time", 0.25, 0.255, 0},
      {"after a quarter second's stall", 0.5, 0.5 + Seconds(TrackAligner::kBacklog).count(), 4000},
  };
  for (const Case& c : cases) {
    ManualTime time;
    TrackAligner aligner(time.clock());
    TrackSamples samples;
    time.set(c.arrives);
    aligner.append(std::vector<float>(2048, 0.5f), samples);
    EXPECT_EQ(aligner.catch_up(samples), 0u) << c.what;
    aligner.append(std::vector<float>(1952, 0.75f), samples);
    EXPECT_EQ(aligner.catch_up(samples), c.silence == 0 ? 4000u : 0u) << c.what;
    time.set(c.arrives + 0.005);
    EXPECT_EQ(aligner.catch_up(samples), c.silence == 0 ? 4000u : 0u) << c.what;
    time.set(c.placed - 0.001);
    EXPECT_EQ(aligner.catch_up(samples), c.silence == 0 ? 4000u : 0u) << c.what;
    time.set(c.placed);
    EXPECT_EQ(aligner.catch_up(samples), 4000 + c.silence) << c.what;
    const std::vector<float> track = all(samples);
    ASSERT_EQ(track.size(), 4000 + c.silence) << c.what;
    EXPECT_EQ(std::count(track.begin(), track.begin() + c.silence, 0.0f), c.silence) << c.what;
    EXPECT_EQ(std::count(track.end() - 4000, track.end() - 1952, 0.5f), 2048) << c.what;
    EXPECT_EQ(std::count(track.end() - 1952, track.end(), 0.75f), 1952) << c.what;
  }
}

// A source whose thread is held up keeps what it heard and hands it over late: at once, block by
// block, or in pieces some milliseconds apart as it drains its queue. However late, it goes at
// its time, wherever the track writer's once-a-second read falls, and nothing of it is lost: time
// older than kLate at a read was written as silence, and the late sound goes over it. A backlog
// that drains slowly, as on a busy machine, is late however long it takes while it gains on the
// clock. A source
// that lost a stretch and goes on at its pace has that stretch as silence, readable kBacklog after
// it came back, and a source gone for good is silence kLate behind the clock. The writer copies
// what is readable, puts late sound over what it has, and releases, as a meeting's file writer
// does; it never reads past the clock nor falls more than kLate behind it.
TEST(TrackAligner, LateSoundKeepsItsPlace) {
  struct Case {
    const char* what;
    double stall_from, late;  // the blocks heard in (stall_from, stall_from + late] come at its end
    double read_phase;        // the writer reads at this fraction of every second
    bool one_read;            // the backlog comes as one block (a pipe) or block by block (a callback)
    int pieces;               // the backlog comes in this many parts, `apart` seconds apart
    double apart;
    bool lost;      // those blocks never come (a source restarted)
    double lost_s;  // heard but not in the track
  } cases[] = {
      {"0.7 s late, a read in the middle of its stall", 2.0, 0.7, 0.35, true, 1, 0, false, 0},
      {"0.7 s late, a read 0.6 s into its stall", 2.0, 0.7, 0.6, true, 1, 0, false, 0},
      {"0.7 s late, between two reads", 2.4, 0.7, 0.2, true, 1, 0, false, 0},
      {"1.5 s late, two reads in its stall, block by block", 2.0, 1.5, 0.4, false, 1, 0, false, 0},
      {"2 s late, a read just before it comes", 2.0, 2.0, 0.99, true, 1, 0, false, 0},
      {"2 s late, block by block", 2.0, 2.0, 0.95, false, 1, 0, false, 0},
      {"0.9 s late in 3 pieces 5 ms apart, a read in its stall", 2.0, 0.9, 0.45, true, 3, 0.005, false, 0},
      {"0.9 s late in 10 pieces 50 ms apart, a read among them", 2.0, 0.9, 0.1, true, 10, 0.05, false, 0},
      {"0.9 s late in 8 pieces 30 ms apart, reads as it stalls and among them", 2.6, 0.9, 0.6, true, 8, 0.03, false, 0},
      {"0.9 s late in 5 pieces 20 ms apart, block by block", 2.2, 0.9, 0.5, false, 5, 0.02, false, 0},
      {"1.8 s late in 4 pieces 50 ms apart", 2.0, 1.8, 0.3, true, 4, 0.05, false, 0},
      {"3 s late: older than kLate at the read before it", 2.0, 3.0, 0.5, true, 1, 0, false, 0},
      {"3.5 s late in 6 pieces 30 ms apart, block by block", 1.8, 3.5, 0.9, false, 6, 0.03, false, 0},
      {"1.5 s late in 15 pieces 80 ms apart: drained for longer than kBacklog", 2.0, 1.5, 0.5, true, 15, 0.08, false,
       0},
      {"1 s lost, then sound at its pace, a read in the gap", 2.0, 1.0, 0.5, true, 1, 0, true, 1.0},
      {"1 s lost, then sound at its pace, a read just after it", 2.3, 1.0, 0.35, false, 1, 0, true, 1.0},
      {"0.3 s lost, then sound at its pace, a read 1.1 s after it", 2.0, 0.3, 0.4, true, 1, 0, true, 0.3},
  };
  constexpr double kBlock = 0.02, kGone = 6.0, kEnd = 10.0;
  constexpr std::size_t kBlockSamples = 320;
  const auto at = [](double s) { return static_cast<std::size_t>(std::lround(s * MeetingClock::kRate)); };
  for (const Case& c : cases) {
    std::multimap<double, std::vector<float>> deliveries;  // an empty block: the writer reads
    const auto held = [&](double ends) { return ends > c.stall_from + 1e-9 && ends <= c.stall_from + c.late + 1e-9; };
    const auto blocks = static_cast<std::size_t>(std::lround(kGone / kBlock));
    const auto held_blocks = static_cast<std::size_t>(std::lround(c.late / kBlock));
    std::size_t held_so_far = 0;
    double last_comes = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
      const double ends = static_cast<double>(k + 1) * kBlock;
      std::vector<float> block;
      for (std::size_t i = 0; i < kBlockSamples; ++i)
        block.push_back(stamp(static_cast<double>(k * kBlockSamples + i) / MeetingClock::kRate));
      double comes = ends;
      if (held(ends)) {
        if (c.lost) continue;
        const auto piece = static_cast<double>(held_so_far++ * static_cast<std::size_t>(c.pieces) / held_blocks);
        comes = c.stall_from + c.late + piece * c.apart;
      }
      // A source hands its blocks over in order: what it heard while its backlog drains comes after it.
      comes = std::max(comes, last_comes);
      last_comes = comes;
      if (c.one_read && deliveries.count(comes) != 0) {
        auto& backlog = std::prev(deliveries.upper_bound(comes))->second;
        backlog.insert(backlog.end(), block.begin(), block.end());
      } else {
        deliveries.emplace(comes, std::move(block));
      }
    }
    for (double t = c.read_phase; t < kEnd; t += 1) deliveries.emplace(t, std::vector<float>());

    ManualTime time;
    auto clock = time.clock();
    CaptureTrack track;
    track.restart(clock);
    std::vector<float> file;  // what the writer has, in order
    double last_read = 0;
    for (auto& [when, block] : deliveries) {
      time.set(when);
      if (!block.empty()) {
        track.append(block);
        continue;
      }
      const std::size_t before = file.size();
      std::vector<TrackRevision> revised;
      track.copy(file.size(), file, &revised);
      put_over(revised, file);
      EXPECT_LE(file.size(), at(when)) << c.what << ": nothing runs ahead of the clock";
      EXPECT_GE(file.size() + at(Seconds(TrackAligner::kLate).count()), at(when))
          << c.what << ": nothing is held back for longer than kLate";
      EXPECT_GE(file.size(), before) << c.what;
      if (c.lost && when >= c.stall_from + c.late + Seconds(TrackAligner::kBacklog).count()) {
        EXPECT_GE(file.size(), at(c.stall_from + c.late)) << c.what << ": sound after a loss is held back for kBacklog";
      }
      track.release(file.size());
      last_read = when;
    }
    EXPECT_EQ(file.size(), at(last_read) - at(Seconds(TrackAligner::kLate).count()))
        << c.what << ": a source gone is silence kLate behind the clock";
    time.set(kEnd);
    clock->end();
    track.finish();
    const TrackTail tail = track.take();
    ASSERT_EQ(tail.first, file.size()) << c.what << ": the tail follows what was released";
    put_over(tail.revised, file);
    file.insert(file.end(), tail.samples.begin(), tail.samples.end());
    ASSERT_EQ(file.size(), at(kEnd)) << c.what;

    std::size_t kept = 0, misplaced = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
      if (file[i] == 0.0f) continue;
      ++kept;
      if (std::abs(heard_at(file[i]) - static_cast<double>(i) / MeetingClock::kRate) > 1e-5) ++misplaced;
    }
    EXPECT_EQ(misplaced, 0u) << c.what << ": every sample at its time";
    EXPECT_EQ(kept, at(kGone) - at(c.lost_s)) << c.what;
  }
}

// A stop's backlog that catches up only to within kStall of the clock, as on a busy machine, was
// late, not lost: with a window of the lag rule ending as it comes, it still goes on from the
// stall with no silence, and so does all that follows.
TEST(TrackAligner, ABacklogThatCatchesUpALittleBehindTheClockKeepsItsPlace) {
  ManualTime time;
  auto clock = time.clock();
  TrackAligner aligner(clock);
  TrackSamples samples;
  const auto at = [](double s) { return static_cast<std::size_t>(std::lround(s * MeetingClock::kRate)); };
  // The sound heard in [from, to), handed over at `comes`.
  const auto deliver = [&](double from, double to, double comes) {
    std::vector<float> block;
    for (std::size_t i = at(from); i < at(to); ++i)
      block.push_back(stamp(static_cast<double>(i) / MeetingClock::kRate));
    time.set(comes);
    aligner.append(block, samples);
  };
  // 20 ms blocks on time up to 2.02 s, where a window of the lag rule begins.
  for (int k = 1; k <= 101; ++k) deliver((k - 1) / 50.0, k / 50.0, k / 50.0);
  deliver(2.02, 3.0, 3.6);    // the backlog: 0.6 s behind, held back
  deliver(3.0, 3.611, 3.65);  // the rest of it, 39 ms behind
  deliver(3.611, 3.68, 3.68);
  for (int k = 185; k <= 250; ++k) deliver((k - 1) / 50.0, k / 50.0, k / 50.0);
  clock->end();
  aligner.finish(samples);

  const std::vector<float> track = all(samples);
  ASSERT_EQ(track.size(), at(5.0));
  std::size_t misplaced = 0;
  for (std::size_t i = 0; i < track.size(); ++i)
    misplaced += std::abs(heard_at(track[i]) - static_cast<double>(i) / MeetingClock::kRate) > 1e-5;
  EXPECT_EQ(misplaced, 0u) << "every sample at its time, none cut, no silence";
}

// Stalls recorded in a fixture: per stall a line '<server> <stopped s> <resumed after, ms>', then
// a line per read, which `parse` reads.
template <class Read>
struct Stall {
  std::string name;
  double resumed_ms = 0;
  std::vector<Read> reads;
};
template <class Read, class Parse>
std::vector<Stall<Read>> read_stalls(const std::string& fixture, Parse parse) {
  std::vector<Stall<Read>> stalls;
  std::ifstream in(std::string(CORVANE_APP_FIXTURES) + "/" + fixture);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    if (std::isalpha(static_cast<unsigned char>(line[0]))) {
      std::string server, seconds;
      stalls.emplace_back();
      fields >> server >> seconds >> stalls.back().resumed_ms;
      stalls.back().name = server + ", stopped " + seconds + " s";
    } else if (!stalls.empty()) {
      stalls.back().reads.push_back(parse(fields));
    }
  }
  return stalls;
}

// The tap helper's own reads around a stop (SIGSTOP, then SIGCONT) of 1, 2.5, 4 and 8 s, recorded
// on PulseAudio and PipeWire: the backlog comes in a hundred reads over some 200 ms, most of them
// more than a delivery apart. Before the stop and after the reads the helper delivers 20 ms blocks on time;
// the writer reads every second and puts late sound over what it has. Everything the helper
// delivered is in the track, in order, the sound after the stop at its time; where the server
// kept the whole stall, every sample at its time.
TEST(TrackAligner, TheTapHelpersBacklogAfterAStopIsKeptWholeAndInStep) {
  // ms after the stop, samples
  const auto stalls = read_stalls<std::pair<double, std::size_t>>("tap_helper_stalls.txt", [](std::istream& fields) {
    std::pair<double, std::size_t> read;
    fields >> read.first >> read.second;
    return read;
  });
  ASSERT_EQ(stalls.size(), 8u) << "the fixture";

  constexpr double kStop = 5.0, kBlock = 0.02, kRead = 0.5, kAfter = 3.0;
  const auto at = [](double s) { return static_cast<std::size_t>(std::lround(s * MeetingClock::kRate)); };
  for (const auto& stall : stalls) {
    std::multimap<double, std::size_t> deliveries;  // when, how many samples; 0: the writer reads
    std::size_t delivered = 0;
    for (double t = kBlock; t <= kStop + 1e-9; t += kBlock) {
      deliveries.emplace(t, at(t) - delivered);
      delivered = at(t);
    }
    for (const auto& [ms, n] : stall.reads) {
      deliveries.emplace(kStop + ms / 1000, n);
      delivered += n;
    }
    const double last_read = kStop + stall.reads.back().first / 1000;
    const double end = last_read + kAfter;
    for (double t = last_read + kBlock; t < end; t += kBlock) {
      deliveries.emplace(t, at(kBlock));
      delivered += at(kBlock);
    }
    for (double t = kRead; t < end; t += 1) deliveries.emplace(t, 0);
    // Whether the server kept the whole stall: then the helper delivered all of the time.
    const bool whole = delivered + at(0.05) >= at(end);

    ManualTime time;
    auto clock = time.clock();
    CaptureTrack track;
    track.restart(clock);
    std::vector<float> file;
    std::size_t next = 0;  // the next sample of the helper's stream
    for (const auto& [when, n] : deliveries) {
      time.set(when);
      if (n == 0) {
        std::vector<TrackRevision> revised;
        track.copy(file.size(), file, &revised);
        put_over(revised, file);
        track.release(file.size());
        continue;
      }
      std::vector<float> block;
      // Each sample says its place in the stream (as if heard at that many samples' time).
      for (std::size_t i = 0; i < n; ++i) block.push_back(stamp(static_cast<double>(next++) / MeetingClock::kRate));
      track.append(block);
    }
    time.set(end);
    clock->end();
    track.finish();
    const TrackTail tail = track.take();
    ASSERT_EQ(tail.first, file.size()) << stall.name;
    put_over(tail.revised, file);
    file.insert(file.end(), tail.samples.begin(), tail.samples.end());
    ASSERT_EQ(file.size(), clock->due()) << stall.name << ": the track covers the meeting";

    std::size_t kept = 0, out_of_order = 0;
    double last_index = -1, low = 1e9, high = -1e9;
    for (std::size_t i = 0; i < file.size(); ++i) {
      if (file[i] == 0.0f) continue;
      ++kept;
      const double index = heard_at(file[i]);
      if (index <= last_index) ++out_of_order;
      last_index = index;
      const double offset = static_cast<double>(i) / MeetingClock::kRate - index;
      low = std::min(low, offset);
      high = std::max(high, offset);
    }
    // Only what ran ahead of the clock may go: the helper's latency before the stop, which the
    // on-time blocks here lack, some 20 ms.
    EXPECT_GE(kept + at(0.03), delivered) << stall.name << ": every sample the helper delivered is kept";
    EXPECT_EQ(out_of_order, 0u) << stall.name;
    EXPECT_NEAR(last_index, static_cast<double>(delivered - 1) / MeetingClock::kRate, 1e-5)
        << stall.name << ": the helper's last sample is kept";
    if (whole) {
      EXPECT_LE(high - low, 0.05) << stall.name << ": every sample within 50 ms of its time";
    }
    std::printf("%s: %.3f s delivered, %zu samples not kept, offsets %.1f to %.1f ms%s\n", stall.name.c_str(),
                static_cast<double>(delivered) / MeetingClock::kRate, delivered - std::min(delivered, kept), low * 1e3,
                high * 1e3, whole ? "" : " (the server dropped part of the stall)");
  }
}

struct OverrunRead {
  double ms;  // after the last read before the stop
  std::size_t frames;
  std::optional<double> first, last;  // when its first and last frames were heard, ms after the stall's start
};

// Each stall twice: by the source's pace, and as the microphone reads a server's record stream.
std::vector<std::pair<Stall<OverrunRead>, StallJoin>> joined(const std::vector<Stall<OverrunRead>>& stalls) {
  std::vector<std::pair<Stall<OverrunRead>, StallJoin>> out;
  for (const auto& stall : stalls)
    for (StallJoin join : {StallJoin::by_pace, StallJoin::after_drain}) out.emplace_back(stall, join);
  return out;
}

// The 16 kHz samples of sound heard after the stall that came in reads up to the last one that
// brought more than the time since the read before it, and 10 ms more: the backlog still draining.
std::size_t came_while_draining(const Stall<OverrunRead>& stall) {
  std::size_t last_ahead = 0;
  for (std::size_t i = 1; i < stall.reads.size(); ++i) {
    const OverrunRead& r = stall.reads[i];
    if (r.ms >= stall.resumed_ms && static_cast<double>(r.frames) / 48.0 > r.ms - stall.reads[i - 1].ms + 10)
      last_ahead = i;
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i <= last_ahead; ++i) {
    const OverrunRead& r = stall.reads[i];
    if (r.ms >= stall.resumed_ms && (!r.first || *r.first >= stall.resumed_ms - 1000)) n += r.frames / 3;
  }
  return n;
}

// A record stream as the microphone opens it (48 kHz stereo, 2,048-frame fragments, the server's
// default maximum length), its process stopped (SIGSTOP) for longer than the server keeps, then
// continued: the reads recorded on PulseAudio and PipeWire, each with the time its sound was
// heard. Both servers keep the stall's oldest part and drop the rest (PulseAudio some 13 s of a
// 20 s stop, PipeWire 130 ms), and neither says so: no overflow callback fires. Replayed with the
// writer reading every second, every sample whose time is known lands within 50 ms of where the
// sound before the stop put that time, so it meets the other track's sound of that moment; the
// dropped time is silence, and the track covers the meeting.
TEST(TrackAligner, WhatAServerKeptOfAStalledStreamLandsAtItsTime) {
  using Read = OverrunRead;
  const auto stalls = read_stalls<Read>("record_stream_overruns.txt", [](std::istream& fields) {
    Read r;
    std::string first, last;
    fields >> r.ms >> r.frames >> first >> last;
    if (first != "-") {
      r.first = std::stod(first);
      r.last = std::stod(last);
    }
    return r;
  });
  ASSERT_EQ(stalls.size(), 4u) << "the fixture";

  constexpr double kRate = 48000, kOrigin = 5.0;  // the stall's start in the stamps, so all are positive
  constexpr double kUnknown = -0.5;               // a read without times, or across the dropped part
  for (const auto& [stall, join] : joined(stalls)) {
    ManualTime time;
    auto clock = time.clock();
    CaptureTrack track;
    track.restart(clock, join);
    std::vector<float> file;
    // The meeting starts as the first read's sound was heard.
    const Read& opening = stall.reads.front();
    const double start = opening.ms / 1000 - static_cast<double>(opening.frames) / kRate;
    double next_read = 0.5, end = 0;
    const auto read_file = [&] {
      std::vector<TrackRevision> revised;
      track.copy(file.size(), file, &revised);
      put_over(revised, file);
      track.release(file.size());
    };
    std::size_t delivered = 0, unknown = 0;
    for (const Read& r : stall.reads) {
      const double when = r.ms / 1000 - start;
      for (; next_read < when; next_read += 1) {
        time.set(next_read);
        read_file();
      }
      time.set(when);
      const std::size_t n = r.frames / 3;  // at 16 kHz
      const double heard = r.last ? *r.last - *r.first : 0;
      // A read whose sound spans more time than it holds crosses the dropped part.
      const bool known = r.first && heard < static_cast<double>(r.frames) / kRate * 1000 + 20;
      std::vector<float> block;
      for (std::size_t i = 0; i < n; ++i)
        block.push_back(known ? stamp(kOrigin + *r.first / 1000 + static_cast<double>(i) / MeetingClock::kRate)
                              : stamp(kUnknown));
      if (!known) unknown += n;
      delivered += n;
      track.append(block);
      end = when;
    }
    end += 2;
    for (; next_read < end; next_read += 1) {
      time.set(next_read);
      read_file();
    }
    time.set(end);
    clock->end();
    track.finish();
    const TrackTail tail = track.take();
    put_over(tail.revised, file);
    file.insert(file.end(), tail.samples.begin(), tail.samples.end());
    ASSERT_EQ(file.size(), clock->due()) << stall.name << ": the track covers the meeting";

    // Where the sound before the stop put its time, then how far each later sample is from that.
    // The times are read from the ramp to 10 ms: the mean offset before the stop is the reference.
    double before = 0, worst = 0;
    std::size_t kept = 0, counted = 0;
    const auto offset = [&](std::size_t i) {
      return static_cast<double>(i) / MeetingClock::kRate - (heard_at(file[i]) - kOrigin);
    };
    for (std::size_t i = 0; i < file.size(); ++i)
      if (file[i] != 0.0f && heard_at(file[i]) >= 0 && heard_at(file[i]) < kOrigin) {
        before += offset(i);
        ++counted;
      }
    ASSERT_GT(counted, 0u) << stall.name;
    before /= static_cast<double>(counted);
    for (std::size_t i = 0; i < file.size(); ++i) {
      if (file[i] == 0.0f) continue;
      ++kept;
      if (heard_at(file[i]) >= kOrigin) worst = std::max(worst, std::abs(offset(i) - before));
    }
    EXPECT_LE(worst, 0.05) << stall.name << ": every sample within 50 ms of its time";
    // Left out: what ran ahead of the clock at the start, and a delivery where the kept part meets
    // the sound after the loss; by the microphone's rule also the sound after the loss that came
    // while the backlog drained, and the converter's edge either side.
    const std::size_t drained =
        join == StallJoin::after_drain ? came_while_draining(stall) + MeetingClock::kRate / 50 : 0;
    EXPECT_GE(kept + 1600 + drained, delivered) << stall.name << ": what the server kept is in the track";
    std::printf("%s%s: %.3f s delivered, %.3f s of it unknown, %zu samples not kept, worst %.1f ms\n",
                stall.name.c_str(), join == StallJoin::after_drain ? " (read by the microphone)" : "",
                static_cast<double>(delivered) / MeetingClock::kRate,
                static_cast<double>(unknown) / MeetingClock::kRate, delivered - std::min(delivered, kept), worst * 1e3);
  }
}

// A microphone's record stream held up 20 s, whose server kept the stall's first part and dropped
// the rest, then read back at a pace: fast (a quiet machine), or barely faster than the sound
// comes (a busy one, where the server and this process wait on each other for every block). The
// input says how much of it the server kept: a little less than the 12 s PulseAudio keeps, or
// exactly the 40 ms PipeWire had on its way, shorter than any stall. That part lands at its time
// however slowly it comes; the dropped time holds nothing; sound heard after the stall never
// lands before its time, and at its time once the backlog drained.
TEST(TrackAligner, WhatTheServerSaysItKeptLandsAtItsTimeAtAnyPace) {
  constexpr double kStop = 3.0, kBack = 23.0, kEnd = 45.0, kBlock = 0.02;
  const auto at = [](double s) { return static_cast<std::size_t>(std::lround(s * MeetingClock::kRate)); };
  struct Case {
    double kept, told, pace;
  };
  for (const auto [kKept, told, pace] :
       {Case{12.0, 11.9, 20.0}, Case{12.0, 11.9, 1.04}, Case{0.04, 0.04, 20.0}, Case{0.04, 0.04, 1.04}}) {
    const std::string name = std::to_string(kKept) + " s kept, pace " + std::to_string(pace);
    ManualTime time;
    auto clock = time.clock();
    CaptureTrack track;
    track.restart(clock, StallJoin::after_drain);
    std::vector<float> file;
    const auto read_file = [&] {
      std::vector<TrackRevision> revised;
      track.copy(file.size(), file, &revised);
      put_over(revised, file);
      track.release(file.size());
    };
    // What the server holds, oldest first, by when each sample was heard.
    std::deque<double> queue;
    const auto hear = [&](double from, double to) {
      for (std::size_t i = at(from); i < at(to); ++i) queue.push_back(static_cast<double>(i) / MeetingClock::kRate);
    };
    const auto hand_over = [&](std::size_t n) {
      std::vector<float> block;
      for (; n > 0 && !queue.empty(); --n, queue.pop_front()) block.push_back(stamp(queue.front()));
      if (!block.empty()) track.append(block);
    };
    double next_read = 0.5;
    int step = 1;
    for (; step * kBlock <= kStop + 1e-9; ++step) {
      const double t = step * kBlock;
      time.set(t);
      hear(t - kBlock, t);
      hand_over(queue.size());
      if (t >= next_read) read_file(), next_read += 1;
    }
    hear(kStop, kStop + kKept);
    track.kept_ahead(static_cast<std::ptrdiff_t>(at(told)));
    for (double t = kBack; t <= kEnd + 1e-9; t += kBlock) {
      time.set(t);
      hear(t - kBlock, t);
      hand_over(at(kBlock * pace));
      for (; next_read < t; next_read += 1) read_file();
    }
    clock->end();
    track.finish();
    const TrackTail tail = track.take();
    put_over(tail.revised, file);
    file.insert(file.end(), tail.samples.begin(), tail.samples.end());
    ASSERT_EQ(file.size(), clock->due()) << name << ": the track covers the meeting";

    std::size_t kept = 0, dropped = 0, early = 0, after_off = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
      if (file[i] == 0.0f) continue;
      const double heard = heard_at(file[i]), offset = static_cast<double>(i) / MeetingClock::kRate - heard;
      if (heard >= kStop && heard < kStop + kKept) kept += std::abs(offset) < 1e-3;
      dropped += heard >= kStop + kKept && heard < kBack - kBlock - 1e-3;
      if (heard >= kBack - kBlock - 1e-3) {
        early += offset < -1e-3;
        after_off += std::abs(offset) > 0.05;
      }
    }
    // But for the converter's edge, 10 ms, left out at the join.
    EXPECT_GE(kept, at(told - 0.01)) << name << ": what the server kept is at its time";
    EXPECT_EQ(dropped, 0u) << name;
    EXPECT_EQ(early, 0u) << name << ": no sound before its time";
    if (pace > 2) {
      EXPECT_EQ(after_off, 0u) << name << ": the sound after the stall at its time";
    }
  }
}

// A scripted source over a simulated hour: its own clock runs fast or slow, its blocks come late
// by a varying latency, it stalls (a suspend, a restart), holds its backlog and hands it over at
// once (a stuck reader), and ends (a microphone gone). Both tracks end the same length and every
// sample, a held backlog's too, lands within 50 ms of where the other track has the same moment.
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
  // A delivery names the blocks it holds by when each began to be heard; their samples are made
  // only as it is handed over, so the hour is never held in memory twice.
  struct Event {
    int source;
    std::vector<double> heard;
  };
  std::multimap<double, Event> events;
  std::mt19937 random(7);
  double rates[2];
  std::size_t block_sizes[2];
  for (int s = 0; s < 2; ++s) {
    const Source& src = sources[s];
    const double rate = rates[s] = MeetingClock::kRate * (1 + src.ppm * 1e-6);
    const auto block_n = block_sizes[s] = static_cast<std::size_t>(src.block_s * MeetingClock::kRate);
    std::uniform_real_distribution<double> jitter(0, src.jitter_s);
    double heard = 0.05, last_delivery = 0;  // the source starts a little after the meeting
    auto last = events.end();
    for (; heard < src.stop_s; heard += static_cast<double>(block_n) / rate) {
      const double ends = heard + static_cast<double>(block_n) / rate;
      const auto in = [&](const std::vector<Span>& spans) {
        return std::find_if(spans.begin(), spans.end(), [&](Span p) { return ends > p.from && ends <= p.to; });
      };
      if (in(src.stalls) != src.stalls.end()) continue;
      Event e{s, {heard}};
      double at = std::max(last_delivery, ends + src.latency_s + jitter(random));
      if (auto h = in(src.held); h != src.held.end()) at = std::max(at, h->to);
      last_delivery = at;
      if (src.one_read && last != events.end() && last->first == at) {
        last->second.heard.push_back(heard);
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
  TrackSamples samples[2];
  std::vector<float> block;
  for (auto& [at, e] : events) {
    time.set(at);
    if (e.source < 0) {
      for (int s = 0; s < 2; ++s) aligners[s].catch_up(samples[s]);
      continue;
    }
    const std::size_t block_n = block_sizes[e.source];
    block.resize(e.heard.size() * block_n);
    float* sample = block.data();
    for (const double heard : e.heard)
      for (std::size_t i = 0; i < block_n; ++i) *sample++ = stamp(heard + static_cast<double>(i) / rates[e.source]);
    aligners[e.source].append(block, samples[e.source]);
  }
  time.set(kHour);
  clock->end();
  std::size_t lengths[2];
  for (int s = 0; s < 2; ++s) {
    aligners[s].finish(samples[s]);
    lengths[s] = samples[s].end() - samples[s].first();
  }

  ASSERT_EQ(lengths[0], lengths[1]);
  EXPECT_EQ(lengths[0], static_cast<std::size_t>(kHour) * MeetingClock::kRate);
  // Where each track put what was heard: its offset from the moment it was heard. Read a second
  // at a time, so the hour is not copied whole.
  double lowest = 1e9, highest = -1e9;
  std::vector<float> second;
  for (int s = 0; s < 2; ++s) {
    double low = 1e9, high = -1e9;
    std::size_t kept = 0;
    for (std::size_t from = 0; from < lengths[s]; from += MeetingClock::kRate) {
      second.clear();
      samples[s].copy(samples[s].first() + from, samples[s].first() + from + MeetingClock::kRate, second);
      // One sample a millisecond: every block is looked at.
      for (std::size_t i = 0; i < second.size(); i += 16) {
        if (second[i] == 0.0f) continue;
        kept += 16;
        const double offset = static_cast<double>(from + i) / MeetingClock::kRate - heard_at(second[i]);
        low = std::min(low, offset);
        high = std::max(high, offset);
      }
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
