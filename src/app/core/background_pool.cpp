#include "corvane/app/background_pool.h"

namespace corvane::app {

BackgroundPool::BackgroundPool(std::size_t max_threads) : executor_(max_threads) {}

BackgroundPool::~BackgroundPool() { shutdown(); }

bool BackgroundPool::post(std::function<void()> task) {
  {
    // A bounded shutdown that gave up leaves the executor open: the pool refuses by itself.
    MutexLock lock(state_->mu);
    if (state_->stopping) return false;
  }
  // The executor runs what is queued when it shuts down; a job taken after the stop only releases
  // what it captured.
  return executor_.post([state = state_, task = std::move(task)]() mutable {
    {
      MutexLock lock(state->mu);
      if (state->stopping) {
        task = nullptr;
        return;
      }
      ++state->running;
    }
    try {
      task();
    } catch (...) {
      // Dropped, as the executor would; the count below must still go down.
    }
    task = nullptr;
    MutexLock lock(state->mu);
    --state->running;
    state->idle.notify_all();
  });
}

void BackgroundPool::shutdown() {
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
  }
  executor_.shutdown();
}

bool BackgroundPool::shutdown_within(std::chrono::milliseconds bound) {
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (state_->running != 0)
      if (!state_->mu.wait_until(state_->idle, deadline) && state_->running != 0) return false;
  }
  executor_.shutdown();
  return true;
}

}  // namespace corvane::app
