#include "corvane/common/random.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A forked child that went on with its parent's generator made the parent's next temporary
// file names and record ids too, so the parent's next write collided with the child's leftover.
TEST(ThreadRandom, AForkedChildDrawsOtherNumbersThanItsParent) {
  (void)thread_random_u64();  // the generator exists before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint64_t drawn[2] = {thread_random_u64(), thread_random_u64()};
    (void)!::write(fds[1], drawn, sizeof drawn);
    ::_exit(0);
  }
  ::close(fds[1]);
  uint64_t theirs[2] = {};
  ASSERT_EQ(::read(fds[0], theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  uint64_t ours[2] = {thread_random_u64(), thread_random_u64()};
  EXPECT_FALSE(ours[0] == theirs[0] && ours[1] == theirs[1]);
}

}  // namespace
}  // namespace corvane
