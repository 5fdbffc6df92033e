#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

// A fixed set of threads would hang here: every job waits until all of them have started, as a
// forwarded request may wait on a long import running beside it.
TEST(BackgroundPool, JobsThatWaitOnEachOtherAllRunAtOnce) {
  constexpr int kJobs = 12;
  BackgroundPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  Finished finished;
  for (int i = 0; i < kJobs; ++i) {
    pool.post([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      const bool all = cv.wait_for(lock, 10s, [&] { return started == kJobs; });
      lock.unlock();
      if (all) finished.one();
    });
  }
  EXPECT_TRUE(finished.wait_for(kJobs));
}

// Releasing the pool leaves running and queued jobs to finish on their threads, which then end.
TEST(BackgroundPool, JobsPostedBeforeTheReleaseStillRun) {
  auto finished = std::make_shared<Finished>();
  auto gate = std::make_shared<std::atomic<bool>>(false);
  {
    BackgroundPool pool(1, 20ms);
    for (int i = 0; i < 3; ++i) {
      pool.post([finished, gate] {
        while (!*gate) std::this_thread::sleep_for(1ms);
        finished->one();
      });
    }
  }
  *gate = true;
  EXPECT_TRUE(finished->wait_for(3));
}

}  // namespace
}  // namespace corvane::app
