#include "corvane/app/background_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane::app {

// Shared with the threads, which are detached and may outlive the pool object.
struct BackgroundPool::State {
  std::size_t keep_idle;
  std::chrono::milliseconds idle_limit;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t waiting = 0;  // threads inside wait, including woken ones not yet running
  std::size_t threads = 0;
  bool stopping = false;
};

void BackgroundPool::work(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->jobs.empty()) {
      std::function<void()> job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Dropped: background jobs hand their results (errors included) to the main queue themselves.
      }
      job = nullptr;  // what the job captured is released off the lock
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->waiting;
    const bool woken = s->wake.wait_for(lock, s->idle_limit, [&] { return !s->jobs.empty() || s->stopping; });
    --s->waiting;
    if (!woken && s->threads > s->keep_idle) break;
  }
  --s->threads;
}

BackgroundPool::BackgroundPool(std::size_t keep_idle, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>()) {
  state_->keep_idle = keep_idle;
  state_->idle_limit = idle_limit;
}

BackgroundPool::~BackgroundPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
}

void BackgroundPool::post(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->jobs.push_back(std::move(task));
  // Every queued job needs a waiting thread of its own; short of that, one more thread.
  if (state_->waiting >= state_->jobs.size()) {
    // Woken off the lock, so the waiter does not wake only to block on it.
    lock.unlock();
    state_->wake.notify_one();
    return;
  }
  ++state_->threads;
  lock.unlock();
  try {
    std::thread([s = state_] { work(s); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the job stays queued for the next thread that is free or started.
    lock.lock();
    --state_->threads;
  }
}

}  // namespace corvane::app
