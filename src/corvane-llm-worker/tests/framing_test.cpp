/*
 * Tests read_frame and write_frame over real pipes. The Pipe helper writes a case's bytes, closes
 * the write end so the reader sees end of input, and the result is compared with the expected
 * frame or FrameEnd. The largest legal frame needs a forked writer because it does not fit in the
 * pipe buffer. The last test checks a write with no reader.
 */
#include "corvane/llm/framing.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <string>

#include <gtest/gtest.h>

namespace corvane::llm {
namespace {

// A pipe whose write end is closed once the test has put its bytes in.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
    ::fcntl(w, F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    close_write();
  }
  void put(const std::string& bytes) { ASSERT_EQ(::write(w, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(Framing, ReadsWholeFramesAndStopsOnBadOnes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    FrameEnd end;
  };
  const Case cases[] = {
      {"one frame", frame_header(3) + "abc", true, {}},
      {"nothing", "", false, FrameEnd::kClosed},
      {"half a length", std::string("\0\0", 2), false, FrameEnd::kClosed},
      {"cut between length and body", frame_header(5), false, FrameEnd::kClosed},
      {"cut inside the body", frame_header(5) + "ab", false, FrameEnd::kClosed},
      {"length zero", frame_header(0) + "x", false, FrameEnd::kInvalidLength},
      {"length one above the limit", frame_header(kMaxFrameBytes + 1) + "x", false, FrameEnd::kInvalidLength},
  };
  for (const Case& c : cases) {
    Pipe p;
    p.put(c.bytes);
    // Closing the write end gives the reader end of input after the bytes, which is how the cut
    // cases reach kClosed.
    p.close_write();
    auto r = read_frame(p.r);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, "abc") << c.name;
    } else
      EXPECT_EQ(r.error(), c.end) << c.name;
  }
}

TEST(Framing, LargestFrameRoundTripsAndLargerIsRefused) {
  Pipe p;
  std::string body(kMaxFrameBytes, 'x');
  std::string got;
  // The frame is larger than the pipe buffer, so a forked writer feeds it while we read.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(p.r);
    _exit(write_frame(p.w, body).ok() ? 0 : 1);
  }
  // The parent's copy of the write end must be closed, or the reader would never see end of input
  // if the child wrote too little.
  p.close_write();
  auto r = read_frame(p.r);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), kMaxFrameBytes);

  Pipe q;
  auto too_big = write_frame(q.w, std::string(kMaxFrameBytes + 1, 'x'));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message, "IPC frame exceeds max bytes");
  q.close_write();
  // An empty pipe followed by end of input reads as kClosed, which proves the oversized write put
  // no bytes in.
  EXPECT_EQ(read_frame(q.r).error(), FrameEnd::kClosed) << "nothing may be written for an oversized body";
}

TEST(Framing, WriteToAClosedReaderFails) {
  Pipe p;
  ::close(p.r);
  p.r = -1;
  // SIGPIPE is ignored so that writing to a pipe with no reader fails as a call instead of ending
  // the test process.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(write_frame(p.w, "x").ok());
  ::signal(SIGPIPE, old);
}

}  // namespace
}  // namespace corvane::llm
