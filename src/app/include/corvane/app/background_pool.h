// The application's background jobs on one bounded set of threads, joined when the application
// quits. Threads start as jobs come, up to the bound; beyond it jobs wait in order for a free one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>

#include "corvane/common/executor.h"
#include "corvane/common/mutex.h"
#include "corvane/common/thread_annotations.h"

namespace corvane::app {

class BackgroundPool {
 public:
  // Enough for a meeting, a dictation, a translation and the page's requests at once; a job
  // waiting inside the core holds its thread, so the bound is not much tighter than that.
  static constexpr std::size_t kDefaultThreads = 8;

  explicit BackgroundPool(std::size_t max_threads = kDefaultThreads);
  // Shuts down.
  ~BackgroundPool();
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  // Runs `task` on a pool thread; any thread. An exception leaving it is dropped. False after
  // shutdown, or when no thread can be had: the task is then released without running.
  bool post(std::function<void()> task);
  // Takes no job from now on, waits for the jobs that run and joins the threads. Jobs still
  // queued are released without running: they are the ones no one has seen start, and their
  // answers would go to a main loop that has stopped. Idempotent; not from a pool thread.
  void shutdown();
  // As shutdown, but waits at most `bound` for the jobs that run. True when they all ended (the
  // threads are then joined); false leaves those still running to end with the process, which
  // must then end without destroying what they use (the destructor would wait for them).
  bool shutdown_within(std::chrono::milliseconds bound);

 private:
  struct State {
    Mutex mu;
    std::condition_variable idle;
    bool stopping GUARDED_BY(mu) = false;
    int running GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  Executor executor_;
};

}  // namespace corvane::app
