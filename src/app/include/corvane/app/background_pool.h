// The threads behind the background queue: a job runs on an idle thread when one waits, and
// on a new one only when every thread is busy, so jobs that wait on each other never starve.
// Threads idle for a while end once more than a few are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace corvane::app {

class BackgroundPool {
 public:
  explicit BackgroundPool(std::size_t keep_idle = 4,
                          std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  // Does not wait: jobs already posted still run, then their threads end.
  ~BackgroundPool();
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  // Runs `task` on a pool thread; any thread. An exception leaving it is dropped.
  void post(std::function<void()> task);

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::app
