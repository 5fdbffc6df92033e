#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvane/app/linux/glib_dispatch.h"
#include "desktop_fixture.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;

// A dispatcher released with timers pending (a clipboard restore, a drag trigger) must take
// them along instead of firing them into freed memory.
TEST(GlibDispatch, PendingTimersGoWithTheDispatcher) {
  int fired = 0;
  {
    auto dispatch = linux_desktop::make_glib_dispatch();
    dispatch->post_main_after(5ms, [&] { ++fired; });
    dispatch->post_main_after(10ms, [&] { ++fired; });
  }
  testing_desktop::pump_for(60ms);
  EXPECT_EQ(fired, 0);
}

// A task posted from the main thread waits for its poster to return (a handler that opens a
// dialog must not run inside the page's message callback), and tasks keep their order whichever
// thread posted them.
TEST(GlibDispatch, PostedTasksQueueInOrderEvenFromTheMainThread) {
  auto dispatch = linux_desktop::make_glib_dispatch();
  std::vector<int> ran;
  dispatch->post_main([&] { ran.push_back(1); });
  std::thread([&] { dispatch->post_main([&] { ran.push_back(2); }); }).join();
  dispatch->post_main([&] { ran.push_back(3); });
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(testing_desktop::pump_until([&] { return ran.size() == 3; }, 30s));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace corvane::app
