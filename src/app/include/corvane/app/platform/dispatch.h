// The main-thread queue, timers and the background queue the application's classes run on.
// Linux: the GLib main loop and a bounded pool of background threads; headless: virtual time that a
// test advances, with background jobs run on real threads or inline as the test chooses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace corvane::app::platform {

using Clock = std::chrono::steady_clock;
using TimerId = std::uint64_t;

class Dispatch {
 public:
  virtual ~Dispatch() = default;
  // Queues `task` to run on the main thread; any thread.
  virtual void post_main(std::function<void()> task) = 0;
  // Runs `task` on the main thread once `delay` has passed; any thread. Never answers 0.
  virtual TimerId post_main_after(Clock::duration delay, std::function<void()> task) = 0;
  // Cancels a timer that has not fired yet; unknown or fired ids are ignored. Main thread.
  virtual void cancel(TimerId id) = 0;
  // Runs `task` off the main thread, on the application's bounded background pool; any thread.
  virtual void post_background(std::function<void()> task) = 0;
  // At quit: takes no background job from now on, waits at most `bound` for the running ones and
  // joins the threads; queued jobs are released without running. False when jobs still run after
  // `bound`: they end with the process. Main thread.
  virtual bool shutdown_background(Clock::duration bound) = 0;
  // The monotonic time this dispatcher's timers follow; any thread.
  virtual Clock::time_point now() const = 0;
  // Whether the caller is on the main thread.
  virtual bool on_main_thread() const = 0;
};

}  // namespace corvane::app::platform
