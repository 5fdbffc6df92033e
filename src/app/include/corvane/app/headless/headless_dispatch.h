// Headless dispatcher for tests: virtual time, the test's own thread as the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "corvane/app/background_pool.h"
#include "corvane/app/platform/dispatch.h"
#include "corvane/common/mutex.h"

namespace corvane::app::headless {

class HeadlessDispatch : public platform::Dispatch {
 public:
  // Background jobs run on the application's bounded pool unless `inline_background`, when they run at once on
  // the caller's thread (exact orderings for table tests).
  explicit HeadlessDispatch(bool inline_background = false);
  ~HeadlessDispatch() override EXCLUDES(mu_);  // waits for background jobs

  void post_main(std::function<void()> task) override EXCLUDES(mu_);
  platform::TimerId post_main_after(platform::Clock::duration delay, std::function<void()> task) override EXCLUDES(mu_);
  void cancel(platform::TimerId id) override EXCLUDES(mu_);
  void post_background(std::function<void()> task) override EXCLUDES(mu_);
  bool shutdown_background(platform::Clock::duration bound) override EXCLUDES(mu_);
  platform::Clock::time_point now() const override EXCLUDES(mu_);
  bool on_main_thread() const override;

  // Runs queued main tasks (and tasks they queue) until none is left; answers how many ran.
  int run_pending() EXCLUDES(mu_);
  // Moves virtual time forward, firing due timers in time order and running queued tasks.
  void advance(platform::Clock::duration by) EXCLUDES(mu_);
  // Waits (real time, bounded) until every background job has finished and runs the main tasks,
  // again until neither side has work left.
  void drain_background(std::chrono::milliseconds limit = std::chrono::seconds(30)) EXCLUDES(mu_);

 private:
  const bool inline_background_;
  const std::thread::id main_thread_;
  mutable Mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> main_tasks_ GUARDED_BY(mu_);
  std::multimap<platform::Clock::time_point, std::pair<platform::TimerId, std::function<void()>>> timers_
      GUARDED_BY(mu_);
  platform::Clock::time_point now_ GUARDED_BY(mu_);
  platform::TimerId next_id_ GUARDED_BY(mu_) = 1;
  int running_background_ GUARDED_BY(mu_) = 0;  // queued or running
  BackgroundPool background_;                   // last: joined before the members its jobs use go
};

}  // namespace corvane::app::headless
