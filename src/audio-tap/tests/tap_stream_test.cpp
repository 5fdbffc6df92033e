#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "corvane/audio_tap/tap_stream.h"

namespace corvane::audio_tap {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_read() {
    ::close(fds[0]);
    fds[0] = -1;
  }
};

TEST(TapStream, ChunksArriveWholeAndInOrder) {
  Pipe p;
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = ::read(p.fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  std::string want;
  {
    TapStream out(p.fds[1], [] { ADD_FAILURE() << "write failed"; });
    for (int i = 0; i < 300; ++i) {
      // Sizes around and above the pipe's atomic size, so chunks are written in pieces.
      std::vector<uint8_t> chunk(static_cast<size_t>(2 * (1 + i * 37 % 5000)), static_cast<uint8_t>(i));
      want.append(chunk.begin(), chunk.end());
      out.push(std::move(chunk));
    }
    while (got.size() < want.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(p.fds[1]);
  p.fds[1] = -1;
  reader.join();
  EXPECT_EQ(got, want);
}

TEST(TapStream, ClosedReaderStopsTheStreamOnce) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.close_read();
  std::atomic<int> failures{0};
  TapStream out(p.fds[1], [&] { ++failures; });
  for (int i = 0; i < 5; ++i) out.push(std::vector<uint8_t>(64, 1));
  for (int i = 0; i < 6000 && !out.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(out.stopped());
  out.push(std::vector<uint8_t>(64, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(failures.load(), 1);
}

// A reader that stops reading must not keep the helper from ending on a signal.
TEST(TapStream, StopEndsAWriteThatWaitsForAStalledReader) {
  Pipe p;
  std::atomic<int> failures{0};
  {
    TapStream out(p.fds[1], [&] { ++failures; });
    for (int i = 0; i < 64; ++i) out.push(std::vector<uint8_t>(4096, 2));  // four times a pipe's room
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(out.stopped());
  }  // the destructor stops and joins; a hang here is the fault
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace corvane::audio_tap
