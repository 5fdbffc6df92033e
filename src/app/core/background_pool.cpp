#include "corvane/app/background_pool.h"

namespace corvane::app {

BackgroundPool::BackgroundPool(std::size_t max_threads) : executor_(max_threads) {}

BackgroundPool::~BackgroundPool() { shutdown(); }

bool BackgroundPool::post(std::function<void()> task) {
  // The executor runs what is queued when it shuts down; a job taken after the stop only releases
  // what it captured.
  return executor_.post([stopping = stopping_, task = std::move(task)]() mutable {
    if (!stopping->load()) task();
    task = nullptr;
  });
}

void BackgroundPool::shutdown() {
  stopping_->store(true);
  executor_.shutdown();
}

}  // namespace corvane::app
