#include "corvane/app/linux/glib_dispatch.h"

#include "corvane/app/background_pool.h"
#include "corvane/common/mutex.h"

#include <glib.h>

#include <atomic>
#include <thread>
#include <unordered_map>

namespace corvane::app::linux_desktop {
namespace {

struct Task {
  std::function<void()> fn;
};

// GLib callbacks are a C boundary: nothing may be thrown through them.
gboolean run_once(gpointer data) {
  auto* task = static_cast<Task*>(data);
  try {
    task->fn();
  } catch (...) {
    // Dropped: a main-thread task reports its own failures; the loop must keep running.
  }
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<Task*>(data); }

class GlibDispatch : public platform::Dispatch {
 public:
  GlibDispatch() : main_thread_(std::this_thread::get_id()) {}
  // Timers still pending would fire into a freed dispatcher: they go with it.
  ~GlibDispatch() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (const auto& [id, source] : sources_) g_source_remove(source);
  }

  // Always queued, never run in place: a caller on the main thread (a page message handler, a
  // menu action) must return before its task runs.
  void post_main(std::function<void()> task) override {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, new Task{std::move(task)}, free_task);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  platform::TimerId post_main_after(platform::Clock::duration delay, std::function<void()> task) override
      EXCLUDES(mu_) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    const platform::TimerId id = next_id_.fetch_add(1);
    auto wrapped = [this, id, task = std::move(task)] {
      {
        MutexLock lock(mu_);
        if (sources_.erase(id) == 0) return;  // cancelled
      }
      task();
    };
    MutexLock lock(mu_);
    GSource* source = g_timeout_source_new(static_cast<guint>(ms < 0 ? 0 : ms));
    g_source_set_callback(source, run_once, new Task{std::move(wrapped)}, free_task);
    sources_[id] = g_source_attach(source, nullptr);
    g_source_unref(source);
    return id;
  }

  void cancel(platform::TimerId id) override EXCLUDES(mu_) {
    guint source_id = 0;
    {
      MutexLock lock(mu_);
      auto it = sources_.find(id);
      if (it == sources_.end()) return;
      source_id = it->second;
      sources_.erase(it);
    }
    g_source_remove(source_id);
  }

  // Pool threads instead of a thread per job: a forwarded page request is not kept waiting
  // for a thread to be made.
  void post_background(std::function<void()> task) override { background_.post(std::move(task)); }
  bool shutdown_background(platform::Clock::duration bound) override {
    return background_.shutdown_within(std::chrono::ceil<std::chrono::milliseconds>(bound));
  }

  platform::Clock::time_point now() const override { return platform::Clock::now(); }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

 private:
  const std::thread::id main_thread_;
  std::atomic<platform::TimerId> next_id_{1};
  Mutex mu_;
  std::unordered_map<platform::TimerId, guint> sources_ GUARDED_BY(mu_);
  BackgroundPool background_;
};

}  // namespace

std::unique_ptr<platform::Dispatch> make_glib_dispatch() { return std::make_unique<GlibDispatch>(); }

}  // namespace corvane::app::linux_desktop
