#include "corvane/common/executor.h"

#include <system_error>

namespace corvane {

Executor::Executor(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

Executor::~Executor() { shutdown(); }

bool Executor::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  // Only a queue no idle thread will take grows the pool.
  if (idle_ <= queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;  // nothing would ever run the job
    }
  }
  queue_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
  return true;
}

void Executor::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

void Executor::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and everything queued has been taken
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own outcome; one that throws anyway must not end the pool's thread.
    }
    job = nullptr;  // what the job held goes before the next wait
    lock.lock();
  }
}

}  // namespace corvane
