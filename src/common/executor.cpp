#include "corvane/common/executor.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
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

namespace {

// What the caller and its helpers share. A helper's job may start after the caller has returned:
// it then finds no piece left and never touches `piece`, which only lives as long as the call.
struct PieceRun {
  const std::size_t count;
  const std::function<void(std::size_t)>* const piece;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable all_finished;
  std::size_t finished = 0;
  std::exception_ptr error;

  PieceRun(std::size_t n, const std::function<void(std::size_t)>* p) : count(n), piece(p) {}

  // Takes pieces until none is left.
  void take() {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      std::exception_ptr thrown;
      try {
        (*piece)(i);
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard lock(mutex);
      if (thrown && !error) error = thrown;
      if (++finished == count) all_finished.notify_one();  // only the caller waits
    }
  }
};

}  // namespace

void Executor::run_pieces(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& piece) {
  if (count == 0) return;
  auto run = std::make_shared<PieceRun>(count, &piece);
  helpers = std::min({helpers, count - 1, max_threads_});
  // Helpers that cannot be had (a stopped pool, no memory for the job) leave their part to the caller.
  try {
    for (std::size_t h = 0; h < helpers; ++h) {
      if (!post([run] { run->take(); })) break;
    }
  } catch (const std::exception&) {
  }
  run->take();
  std::unique_lock lock(run->mutex);
  run->all_finished.wait(lock, [&] { return run->finished == count; });
  if (run->error) std::rethrow_exception(run->error);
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
