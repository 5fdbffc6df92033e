// A core that serialises everything behind a meeting (the worst a core may do): a meeting call
// holds one lock until the caller lets it go, for 30 s at most, and every other call waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "corvane/app/core_bridge.h"
#include "corvane_core.h"

namespace corvane::app::testing_app {

struct HeldCore {
  std::mutex gate;
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
};

inline HeldCore& held() {
  static HeldCore c;
  return c;
}

inline const CoreApi& held_api() {
  static const CoreApi api = [] {
    CoreApi a = CoreApi::real();
    a.process_meeting_pcm = [](void* h, const float* mic, std::size_t mic_n, const float* sys, std::size_t sys_n,
                               const char* kind, const char* title) -> char* {
      HeldCore& c = held();
      std::lock_guard gate(c.gate);
      {
        std::unique_lock lock(c.mu);
        c.holding = true;
        c.cv.notify_all();
        c.cv.wait_for(lock, std::chrono::seconds(30), [&] { return c.release; });
        c.holding = false;
      }
      return vc_process_meeting_pcm(h, mic, mic_n, sys, sys_n, kind, title);
    };
    a.dispatch_rpc_json = [](void* h, const char* request) -> char* {
      std::lock_guard gate(held().gate);
      return vc_dispatch_rpc_json(h, request);
    };
    a.get_ui_html = [](void* h) -> char* {
      std::lock_guard gate(held().gate);
      return vc_get_ui_html(h);
    };
    return a;
  }();
  return api;
}

}  // namespace corvane::app::testing_app
