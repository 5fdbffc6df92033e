// corvane-llm-worker: serves the core's language-model requests over its standard input and output.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "corvane/worker/llm_bridge.h"
#include "corvane/worker/worker_loop.h"

namespace {

// Descriptors 0-2 that are closed at start are pointed at /dev/null, so nothing the
// program opens later can land on them.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  fill_standard_descriptors();
  corvane::worker::silence_llama_logs();

  // Only reply frames may reach the client: the protocol keeps a private copy of standard
  // output, and descriptors 1 and 2 go to /dev/null so no library can write into the pipe.
  int out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
  }
  if (out_fd >= 0) {
    try {
      corvane::worker::run_worker_loop(STDIN_FILENO, out_fd);
    } catch (...) {
      // Out of memory or a library fault: the client sees the stream end, as for a broken frame.
    }
    ::close(out_fd);
  }
  return 0;
}
