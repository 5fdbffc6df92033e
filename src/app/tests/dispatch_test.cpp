/*
 * Tests the headless dispatcher on virtual time. Timers queued with post_main_after run only when
 * advance moves the clock past their due time. Background work runs off the main thread when
 * drained, and what it posts back to the main queue has run by the time drain_background returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "corvane/app/headless/headless_dispatch.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;

// Timers must fire in due order at their virtual time, and a cancelled one never.
TEST(HeadlessDispatch, TimersFireInOrderAndCancelHolds) {
  headless::HeadlessDispatch d;
  std::vector<int> seen;
  d.post_main_after(120ms, [&] { seen.push_back(120); });
  const auto dropped = d.post_main_after(50ms, [&] { seen.push_back(50); });
  d.post_main_after(20ms, [&] {
    seen.push_back(20);
    d.post_main([&] { seen.push_back(21); });
  });
  d.cancel(dropped);
  // At 100 ms only the 20 ms timer is due. The task it posts (21) runs within the same advance,
  // ahead of the 120 ms timer.
  d.advance(100ms);
  EXPECT_EQ(seen, (std::vector<int>{20, 21}));
  d.advance(20ms);
  EXPECT_EQ(seen, (std::vector<int>{20, 21, 120}));
  EXPECT_EQ(d.now().time_since_epoch(), platform::Clock::duration(120ms));
}

TEST(HeadlessDispatch, BackgroundResultsReturnToTheMainQueue) {
  headless::HeadlessDispatch d;
  std::atomic<bool> off_main{false};
  int result = 0;
  d.post_background([&] {
    off_main = !d.on_main_thread();
    d.post_main([&] { result = 7; });
  });
  d.drain_background();
  EXPECT_TRUE(off_main);
  EXPECT_EQ(result, 7);
}

}  // namespace
}  // namespace corvane::app
