#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane::app
