#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "corvane/app/background_pool.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;

// Counts finished jobs and lets the test wait for a number of them.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void one() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  bool wait_for(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return count >= n; });
  }
};

// Jobs one after another reuse the waiting thread instead of starting one each, and a job that
// throws does not cost the pool its thread. Kernel thread ids, as library ones are reused at once;
// a thread not yet back to waiting on a loaded machine may add one more now and then.
TEST(BackgroundPool, SequentialJobsReuseOneThreadEvenAfterAThrow) {
  BackgroundPool pool;
  Finished finished;
  std::mutex mu;
  std::set<pid_t> threads;
  for (int i = 0; i < 40; ++i) {
    pool.post([&, i] {
      {
        std::lock_guard lock(mu);
        threads.insert(gettid());
      }
      finished.one();
      if (i % 10 == 0) throw std::runtime_error("dropped");
    });
    ASSERT_TRUE(finished.wait_for(i + 1));
    std::this_thread::sleep_for(1ms);  // let the thread get back to waiting
  }
  EXPECT_LE(threads.size(), 3u);
}

// Jobs beyond the bound wait for a free thread instead of starting one each, and all run in the end.
TEST(BackgroundPool, NoMoreJobsRunAtOnceThanTheBound) {
  constexpr int kJobs = 12;
  BackgroundPool pool(3);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool open = false;
  Finished finished;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.post([&] {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      lock.unlock();
      finished.one();
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 3; }));
  }
  std::this_thread::sleep_for(50ms);  // time for a fourth thread, were there one
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most, 3);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(finished.wait_for(kJobs));
}

// Shutting down waits for the job under way, releases the queued ones without running them (what
// they captured goes), and refuses later jobs; the pool's threads are gone when it returns.
TEST(BackgroundPool, ShutdownWaitsForRunningJobsAndReleasesQueuedOnes) {
  BackgroundPool pool(1);
  std::atomic<bool> started{false}, release{false}, finished{false};
  std::atomic<int> ran_queued{0};
  ASSERT_TRUE(pool.post([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    finished = true;
  }));
  while (!started) std::this_thread::sleep_for(1ms);
  auto captured = std::make_shared<int>(0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&, captured] { ++ran_queued; }));
  EXPECT_EQ(captured.use_count(), 4);

  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    release = true;
  });
  pool.shutdown();
  EXPECT_TRUE(finished) << "shutdown returned before the running job ended";
  releaser.join();
  EXPECT_EQ(ran_queued.load(), 0);
  EXPECT_EQ(captured.use_count(), 1) << "queued jobs keep what they captured";
  EXPECT_FALSE(pool.post([&, captured] { ++ran_queued; }));
  EXPECT_EQ(captured.use_count(), 1);
  pool.shutdown();  // again: nothing left to do
  EXPECT_EQ(ran_queued.load(), 0);
}

// A quit must not wait for a job deep in the core: the bounded shutdown gives up after its bound
// while the job runs on, and takes nothing new; with nothing running it joins at once.
TEST(BackgroundPool, BoundedShutdownGivesUpOnALongJobAndRefusesNewOnes) {
  // Declared before the pool: its destructor waits for the job that reads them.
  std::atomic<bool> started{false}, release{false}, finished{false};
  std::atomic<int> late{0};
  BackgroundPool pool(2);
  ASSERT_TRUE(pool.post([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  }));
  while (!started) std::this_thread::sleep_for(1ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.shutdown_within(100ms));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 100ms);
  EXPECT_FALSE(finished) << "the shutdown returned while the job still ran";
  EXPECT_FALSE(pool.post([&] { ++late; }));
  release = true;  // the destructor waits for it

  BackgroundPool idle(2);
  ASSERT_TRUE(idle.post([] {}));
  EXPECT_TRUE(idle.shutdown_within(30s));  // a hang limit: it returns once joined
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace corvane::app
