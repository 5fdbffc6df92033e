// Work shared out between a caller and the pool's threads; a program of its own so that the
// ThreadSanitizer build compiles just this.
#include "corvane/common/executor.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// How the pool stands when the caller shares its pieces out. None of these may leave the caller
// waiting for a helper job that no thread will ever run.
enum class Pool { Free, OnlyThreadBusy, Stopped, CallerIsItsOnlyThread };

// Each piece writes its own slot, plainly: a piece run twice, or one whose writes the caller
// does not see by the time the call returns, shows up in the slots (and under ThreadSanitizer).
struct Pieces {
  explicit Pieces(std::size_t n) : runs(n, 0) {}
  std::vector<int> runs;
  void run_on(Executor& pool) {
    pool.run_pieces(runs.size(), 3, [this](std::size_t i) {
      std::this_thread::sleep_for(1ms);  // long enough for free helpers to take some
      ++runs[i];
    });
  }
};

TEST(ExecutorPieces, EveryPieceRunsOnceBeforeTheCallReturnsWhateverThePoolIsDoing) {
  struct Case {
    const char* name;
    Pool pool;
  } cases[] = {
      {"free pool", Pool::Free},
      {"its only thread busy", Pool::OnlyThreadBusy},
      {"stopped", Pool::Stopped},
      {"the caller is its only thread", Pool::CallerIsItsOnlyThread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces pieces(40);
    std::vector<int> seen;
    switch (c.pool) {
      case Pool::Free: {
        Executor pool(4);
        pieces.run_on(pool);
        seen = pieces.runs;
        break;
      }
      case Pool::OnlyThreadBusy: {
        Executor pool(1);
        std::promise<void> release;
        ASSERT_TRUE(pool.post([held = release.get_future().share()] { held.wait(); }));
        pieces.run_on(pool);
        seen = pieces.runs;
        // The helper jobs run now, after the call, and must find nothing left to do.
        release.set_value();
        pool.shutdown();
        break;
      }
      case Pool::Stopped: {
        Executor pool(2);
        pool.shutdown();
        pieces.run_on(pool);
        seen = pieces.runs;
        break;
      }
      case Pool::CallerIsItsOnlyThread: {
        Executor pool(1);
        std::promise<std::vector<int>> result;
        ASSERT_TRUE(pool.post([&] {
          pieces.run_on(pool);
          result.set_value(pieces.runs);
        }));
        seen = result.get_future().get();
        pool.shutdown();
        break;
      }
    }
    EXPECT_EQ(seen, std::vector<int>(40, 1));
  }
}

TEST(ExecutorPieces, AThrowingPieceIsRethrownOnceEveryOtherPieceHasRun) {
  Executor pool(4);
  std::vector<int> runs(24, 0);
  auto share = [&] {
    pool.run_pieces(runs.size(), 3, [&](std::size_t i) {
      std::this_thread::sleep_for(1ms);
      ++runs[i];
      if (i == 5 || i == 17) throw std::runtime_error("piece " + std::to_string(i));
    });
  };
  EXPECT_THROW(share(), std::runtime_error);
  EXPECT_EQ(runs, std::vector<int>(24, 1));
}

}  // namespace
}  // namespace corvane
