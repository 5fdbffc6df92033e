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
  MutexLock lock(mutex_);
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
    MutexLock lock(mutex_);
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
  Mutex mutex;
  std::condition_variable all_finished;
  std::size_t finished GUARDED_BY(mutex) = 0;
  std::exception_ptr error GUARDED_BY(mutex);

  PieceRun(std::size_t n, const std::function<void(std::size_t)>* p) : count(n), piece(p) {}

  // Takes pieces until none is left.
  void take() EXCLUDES(mutex) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      std::exception_ptr thrown;
      try {
        (*piece)(i);
      } catch (...) {
        thrown = std::current_exception();
      }
      MutexLock lock(mutex);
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
  MutexLock lock(run->mutex);
  while (run->finished != count) run->mutex.wait(run->all_finished);
  if (run->error) std::rethrow_exception(run->error);
}

void Executor::work() {
  MutexLock lock(mutex_);
  for (;;) {
    ++idle_;
    while (!stopping_ && queue_.empty()) mutex_.wait(wake_);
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
