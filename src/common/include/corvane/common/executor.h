// A small pool of background threads owned by whoever keeps long-lived work going (the engine):
// threads start as jobs come, up to a limit, and shutting the pool down runs what was queued,
// waits for what runs and joins every thread, so nothing of the owner's outlives it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "corvane/common/mutex.h"

namespace corvane {

class Executor {
 public:
  explicit Executor(std::size_t max_threads);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor();  // shuts down

  // Queues `job`; false when the pool is shut down or no thread can run it (the job is dropped).
  bool post(std::function<void()> job) EXCLUDES(mutex_);
  // Takes no job from now on, runs the queued ones, waits for the running ones and joins the threads.
  void shutdown() EXCLUDES(mutex_);

  // Runs piece(0) ... piece(count - 1), each once, on the calling thread and on up to `helpers` of
  // the pool's threads that come free meanwhile; returns once every piece has run, rethrowing the
  // first exception of one. The caller takes every piece no thread has begun and waits only for
  // pieces under way, so a busy pool, a stopped one or a caller that is itself one of the pool's
  // jobs only leaves it more to do.
  void run_pieces(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& piece)
      EXCLUDES(mutex_);

 private:
  void work() EXCLUDES(mutex_);

  const std::size_t max_threads_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace corvane
