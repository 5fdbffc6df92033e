// The store shared by threads that add and learn at once; a program of its own so that the
// ThreadSanitizer build compiles just this.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/storage/hotword_store.h"
#include "corvane/testing/support.h"
#include "hotword_store_fixture.h"

namespace corvane::storage {
namespace {

using corvane::testing::read_file;

std::string fmt_term(int thread, int i) { return "Added" + std::to_string(thread * 100 + i) + "z"; }

TEST_F(HotwordStoreTest, ConcurrentAddAndLearnLoseNothing) {
  constexpr int kPerThread = 12;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(add_hotword(*store, fmt_term(t, i), {}, {}).ok());
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        learn_hotwords_from_text(*store, "learn" + std::to_string(t * 100 + i) + "x", false, true);
      }
    });
  }
  // Readers meanwhile see learning at once, whatever the background writer is doing.
  std::thread reader([&] {
    while (!done) {
      guards::HotwordStore s = hotword_snapshot(*store);
      EXPECT_LE(s.candidates.size(), 2u * kPerThread);
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  reader.join();
  guards::HotwordStore s = hotword_snapshot(*store);
  EXPECT_EQ(s.active.size(), 1u + 2 * kPerThread);
  EXPECT_EQ(s.candidates.size(), 2u * kPerThread);
  // Closing the handle writes what the background writer had not yet.
  store.reset();
  EXPECT_EQ(parse_hotword_store(read_file(file())).value(), s);
}

}  // namespace
}  // namespace corvane::storage
