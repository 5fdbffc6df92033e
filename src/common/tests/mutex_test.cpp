// The lock types the thread-safety analysis sees: what they do at run time must be what their
// annotations promise, or the analysis vouches for code that races or deadlocks.
#include "corvane/common/mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// True when another thread can take the lock now, i.e. no one holds it.
bool free_for_others(Mutex& m) {
  bool taken = false;
  std::thread([&] {
    if (m.try_lock()) {
      taken = true;
      m.unlock();
    }
  }).join();
  return taken;
}

TEST(MutexLock, HoldsForItsScopeAndReleasesOnce) {
  Mutex m;
  {
    MutexLock lock(m);
    EXPECT_FALSE(free_for_others(m));
  }
  EXPECT_TRUE(free_for_others(m));
}

// A holder given up inside its scope must not unlock again at its end (undefined for a
// std::mutex, and ThreadSanitizer reports it); taken again, it releases at its end.
TEST(MutexLock, UnlockAndLockAgainWithinTheScope) {
  Mutex m;
  {
    MutexLock lock(m);
    lock.unlock();
    EXPECT_TRUE(free_for_others(m));
  }
  EXPECT_TRUE(free_for_others(m));
  {
    MutexLock lock(m);
    lock.unlock();
    lock.lock();
    EXPECT_FALSE(free_for_others(m));
  }
  EXPECT_TRUE(free_for_others(m));
}

TEST(MutexLock, AdoptsATryLockAndReleasesIt) {
  Mutex m;
  if (!m.try_lock()) FAIL() << "no one else holds it";
  {
    MutexLock lock(m, std::adopt_lock);
    EXPECT_FALSE(free_for_others(m));
  }
  EXPECT_TRUE(free_for_others(m));
}

struct Flag {
  Mutex mutex;
  std::condition_variable changed;
  bool set GUARDED_BY(mutex) = false;
};

// The notifier needs the lock the waiter holds: a wait that kept it would never end.
TEST(MutexWait, GivesTheLockUpWhileWaitingAndHoldsItOnReturn) {
  Flag flag;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    MutexLock lock(flag.mutex);
    while (!flag.set) flag.mutex.wait(flag.changed);
    EXPECT_FALSE(free_for_others(flag.mutex));
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  {
    MutexLock lock(flag.mutex);
    flag.set = true;
  }
  flag.changed.notify_all();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(free_for_others(flag.mutex));
}

TEST(MutexWait, UntilADeadlineSaysWhetherItWasWoken) {
  Flag flag;
  MutexLock lock(flag.mutex);
  const auto start = std::chrono::steady_clock::now();
  bool notified = true;
  while (!flag.set && notified) notified = flag.mutex.wait_until(flag.changed, start + 50ms);
  EXPECT_FALSE(notified);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(free_for_others(flag.mutex));  // held again after the time-out

  std::thread setter([&] {
    MutexLock other(flag.mutex);
    flag.set = true;
    flag.changed.notify_all();
  });
  notified = true;
  while (!flag.set && notified) notified = flag.mutex.wait_until(flag.changed, std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(flag.set);
  EXPECT_TRUE(notified);
  lock.unlock();
  setter.join();
}

// True when a `Second` taken on another thread waits while this thread holds a `First`, and gets
// in once that is released.
template <class First, class Second>
bool waits_for(SharedMutex& m) {
  std::atomic<bool> in{false};
  bool in_while_held = false;
  std::thread other;
  {
    First held(m);
    other = std::thread([&] {
      Second second(m);
      in = true;
    });
    std::this_thread::sleep_for(50ms);
    in_while_held = in;
  }
  other.join();
  return !in_while_held && in;
}

// A second reader joins the first (the join would hang otherwise); a writer waits for the
// readers, and a reader for the writer.
TEST(SharedMutex, ReadersShareAndAWriterIsAlone) {
  SharedMutex m;
  std::atomic<bool> second_reader_in{false};
  {
    ReaderLock first(m);
    std::thread([&] {
      ReaderLock second(m);
      second_reader_in = true;
    }).join();
  }
  EXPECT_TRUE(second_reader_in);
  EXPECT_TRUE((waits_for<ReaderLock, WriterLock>(m)));
  EXPECT_TRUE((waits_for<WriterLock, ReaderLock>(m)));
  EXPECT_TRUE((waits_for<WriterLock, WriterLock>(m)));
}

}  // namespace
}  // namespace corvane
