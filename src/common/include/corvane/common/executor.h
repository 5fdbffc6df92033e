// A small pool of background threads owned by whoever keeps long-lived work going (the engine):
// threads start as jobs come, up to a limit, and shutting the pool down runs what was queued,
// waits for what runs and joins every thread, so nothing of the owner's outlives it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class Executor {
 public:
  explicit Executor(std::size_t max_threads);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor();  // shuts down

  // Queues `job`; false when the pool is shut down or no thread can run it (the job is dropped).
  bool post(std::function<void()> job);
  // Takes no job from now on, runs the queued ones, waits for the running ones and joins the threads.
  void shutdown();

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace corvane
