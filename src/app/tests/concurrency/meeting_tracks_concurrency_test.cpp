// A meeting's track writer among the threads it serves: the capture delivering on its own thread
// (late sound included), the writer reading, writing and releasing on its own, the disk refusing
// and taking writes again, the notices reaching the main thread, and the stop from there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "../small_disk.h"
#include "corvane/app/meeting/meeting_recordings.h"
#include "corvane/app/meeting/track_clock.h"
#include "corvane/common/mutex.h"
#include "corvane/testing/support.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kRate = MeetingClock::kRate;
constexpr std::size_t kBlock = kRate / 50;  // 20 ms, as the captures deliver

// The sample at position `i`, one 16-bit PCM holds exactly: the file shows where each went.
float stamp(std::size_t i) { return static_cast<float>(i % 32000 + 1) / 32768.0f; }

// What the threads wait on: conditions over state any of them changes. A hang limit only.
class Gates {
 public:
  void change(const std::function<void()>& what) {
    {
      MutexLock lock(mu_);
      what();
    }
    changed_.notify_all();
  }
  bool wait(const std::function<bool()>& until) {
    MutexLock lock(mu_);
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!until())
      if (!mu_.wait_until(changed_, limit)) return until();
    return true;
  }

 private:
  Mutex mu_;
  std::condition_variable changed_;
};

// The capture as the sessions keep it: a track on the meeting's clock behind a lock, delivered
// to on one thread, read and released by the writer's.
struct Capture {
  Mutex mu;
  CaptureTrack track GUARDED_BY(mu);
};

// The capture's thread delivers 20 ms blocks on time, except across two stalls longer than late
// sound is waited for, after which its backlog comes in pieces. The first stall is on a disk with
// room: the writer has written silence for the oldest of that time by then and the late sound
// goes over it. The second comes while the disk refuses, when the writer reads no further than
// the first piece the file lacks: the late sound goes into the capture at its place. The main
// thread fills the disk, hears that it refuses, gives the room back and hears that it takes the
// track again, then stops the meeting while the writer may be at any point. The file holds every
// sample at its place.
TEST(MeetingTracksThreads, LateSoundAndARefusingDiskReachTheFileWhileTheCaptureGoesOn) {
  corvane::testing::TempDir dir;
  testing_disk::SmallDisk disk(dir.path() / "disk", "size=1m,mode=0700");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);

  std::atomic<std::int64_t> now_ns{0};
  const auto base = std::chrono::steady_clock::now();
  auto clock = std::make_shared<MeetingClock>([&] { return base + std::chrono::nanoseconds(now_ns.load()); });
  const auto set_time = [&](std::size_t samples) {
    now_ns = static_cast<std::int64_t>(samples * (1'000'000'000 / kRate));
  };
  Capture capture;
  {
    MutexLock lock(capture.mu);
    capture.track.restart(clock);
  }

  Gates gates;
  // Under the gates' lock.
  std::size_t reached = 0, released = 0, reads = 0;  // by the writer
  std::vector<bool> notices;                         // the writer's, in order
  bool filled = false, delivered = false;
  std::vector<MeetingTracks::Track> tracks;
  tracks.push_back(
      {"microphone",
       [&](std::size_t from, std::size_t limit, std::vector<float>& out, std::vector<TrackRevision>& revised) {
         {
           MutexLock lock(capture.mu);
           capture.track.copy(from, out, &revised, limit);
         }
         gates.change([&] {
           reached = std::max(reached, from + out.size());
           ++reads;
         });
       },
       [&](std::size_t upto) {
         {
           MutexLock lock(capture.mu);
           capture.track.release(upto);
         }
         gates.change([&] { released = upto; });
       }});
  auto writer = MeetingTracks::start(disk.at / "meeting-recordings", std::chrono::system_clock::now(), "offline_single",
                                     std::move(tracks), 10ms,
                                     [&](bool refused) { gates.change([&] { notices.push_back(refused); }); });

  constexpr std::size_t kEnd = 15 * kRate;
  std::jthread source([&] {
    std::size_t next = 0;
    const auto deliver = [&](std::size_t upto, std::size_t piece) {
      std::vector<float> block;
      for (; next < upto; next += block.size()) {
        block.clear();
        for (std::size_t i = next; i < std::min(upto, next + piece); ++i) block.push_back(stamp(i));
        MutexLock lock(capture.mu);
        capture.track.append(block);
      }
    };
    const auto on_time = [&](std::size_t upto) {
      while (next < upto) {
        set_time(next + kBlock);
        deliver(next + kBlock, kBlock);
      }
    };
    // Stalled until `until`: once the writer has taken silence up to `silent`, the backlog comes,
    // placed when the clock moves on.
    const auto stall = [&](std::size_t until, std::size_t silent) {
      set_time(until);
      ASSERT_TRUE(gates.wait([&] { return reached >= silent; })) << "the writer took the stall as silence";
      deliver(until, kRate / 5);
    };
    on_time(2 * kRate);
    stall(5 * kRate, 3 * kRate);
    on_time(6 * kRate);
    ASSERT_TRUE(gates.wait([&] { return filled; }));
    on_time(9 * kRate);
    stall(13 * kRate, 0);
    on_time(kEnd);
    gates.change([&] { delivered = true; });
  });

  // Once all before the capture's pause is on disk (the last block waits for the clock to move
  // on), the disk fills, and the writer says it refuses.
  ASSERT_TRUE(gates.wait([&] { return released >= 6 * kRate - kBlock; }));
  disk.fill_leaving(8192);
  gates.change([&] { filled = true; });
  ASSERT_TRUE(gates.wait([&] { return !notices.empty(); }));
  // The refused writer has tried again with all of it, the late sound too: then there is room.
  std::size_t reads_then = 0;
  ASSERT_TRUE(gates.wait([&] {
    reads_then = reads;
    return delivered;
  }));
  ASSERT_TRUE(gates.wait([&] { return reads >= reads_then + 2; }));
  disk.empty();
  ASSERT_TRUE(gates.wait([&] { return notices.size() >= 2; }));
  source.join();
  std::vector<bool> said;
  gates.change([&] { said = notices; });
  EXPECT_EQ(said, (std::vector<bool>{true, false})) << "said once that it refuses, once that it writes";

  // The stop, as the recorder makes it: the clock's end, no more reads, the capture's tail.
  clock->end();
  writer->stop_writer();
  TrackTail tail;
  {
    MutexLock lock(capture.mu);
    capture.track.finish();
    tail = capture.track.take();
  }
  const MeetingTracks::Tail tails[] = {{tail.first, tail.samples, tail.revised}};
  KeptRecording kept = writer->finish(tails);
  ASSERT_EQ(kept.tracks().size(), 1u) << kept.failure();
  EXPECT_TRUE(kept.tracks()[0].whole) << kept.tracks()[0].failure;
  const auto read = kept.read("microphone");
  ASSERT_TRUE(read && *read);
  const std::vector<float>& file = **read;
  ASSERT_EQ(file.size(), kEnd);
  std::size_t misplaced = 0, first_misplaced = kEnd;
  for (std::size_t i = 0; i < kEnd; ++i)
    if (file[i] != stamp(i)) {
      ++misplaced;
      first_misplaced = std::min(first_misplaced, i);
    }
  EXPECT_EQ(misplaced, 0u) << "the first at " << first_misplaced;
  kept.discard();
}

}  // namespace
}  // namespace corvane::app
