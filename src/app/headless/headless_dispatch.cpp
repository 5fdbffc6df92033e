#include "corvane/app/headless/headless_dispatch.h"

namespace corvane::app::headless {

HeadlessDispatch::HeadlessDispatch(bool inline_background)
    : inline_background_(inline_background), main_thread_(std::this_thread::get_id()),
      now_(platform::Clock::time_point{}) {}

HeadlessDispatch::~HeadlessDispatch() {
  MutexLock lock(mu_);
  while (running_background_ != 0) mu_.wait(idle_);
}

void HeadlessDispatch::post_main(std::function<void()> task) {
  MutexLock lock(mu_);
  main_tasks_.push_back(std::move(task));
}

platform::TimerId HeadlessDispatch::post_main_after(platform::Clock::duration delay, std::function<void()> task) {
  MutexLock lock(mu_);
  const platform::TimerId id = next_id_++;
  timers_.emplace(now_ + delay, std::make_pair(id, std::move(task)));
  return id;
}

void HeadlessDispatch::cancel(platform::TimerId id) {
  MutexLock lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

void HeadlessDispatch::post_background(std::function<void()> task) {
  if (inline_background_) {
    task();
    return;
  }
  {
    MutexLock lock(mu_);
    ++running_background_;
  }
  const bool posted = background_.post([this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      // A background job's exception must not end the test process; the job's own result says what failed.
    }
    // What the job captured goes before it counts as finished: once it does, the waiting test
    // may tear down while a last reference would still be released here.
    task = nullptr;
    MutexLock lock(mu_);
    --running_background_;
    idle_.notify_all();
  });
  if (!posted) {
    MutexLock lock(mu_);
    --running_background_;
    idle_.notify_all();
  }
}

bool HeadlessDispatch::shutdown_background(platform::Clock::duration bound) {
  if (!background_.shutdown_within(std::chrono::ceil<std::chrono::milliseconds>(bound))) return false;
  // Jobs released without running never counted themselves off.
  MutexLock lock(mu_);
  running_background_ = 0;
  idle_.notify_all();
  return true;
}

platform::Clock::time_point HeadlessDispatch::now() const {
  MutexLock lock(mu_);
  return now_;
}

bool HeadlessDispatch::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

int HeadlessDispatch::run_pending() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      if (main_tasks_.empty()) return ran;
      task = std::move(main_tasks_.front());
      main_tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

void HeadlessDispatch::advance(platform::Clock::duration by) {
  platform::Clock::time_point end;
  {
    MutexLock lock(mu_);
    end = now_ + by;
  }
  run_pending();
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      if (timers_.empty() || timers_.begin()->first > end) {
        now_ = end;
        break;
      }
      auto it = timers_.begin();
      now_ = it->first;
      task = std::move(it->second.second);
      timers_.erase(it);
    }
    task();
    run_pending();
  }
  run_pending();
}

void HeadlessDispatch::drain_background(std::chrono::milliseconds limit) {
  // A main task may post the next background job (an answer that asks again): drained until
  // neither side has work left.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      MutexLock lock(mu_);
      while (running_background_ != 0 && mu_.wait_until(idle_, end)) {
      }
      if (running_background_ != 0) break;
    }
    if (run_pending() == 0) break;
  }
  run_pending();
}

}  // namespace corvane::app::headless
