#include "corvane/audio_tap/tap_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace corvane::audio_tap {

TapStream::TapStream(int fd, std::function<void()> on_write_failed)
    : fd_(fd), on_write_failed_(std::move(on_write_failed)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

TapStream::~TapStream() {
  stop();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TapStream::push(std::vector<uint8_t> chunk) {
  if (chunk.empty() || stopped()) return;
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(chunk));
  }
  cv_.notify_one();
}

void TapStream::stop() {
  if (!stopped_.exchange(true, std::memory_order_acq_rel)) {
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
  }
  { MutexLock lock(mu_); }
  cv_.notify_all();
}

void TapStream::run() {
  // A thread body is a boundary: nothing may escape it.
  try {
    for (;;) {
      std::vector<uint8_t> chunk;
      {
        MutexLock lock(mu_);
        while (!stopped() && queue_.empty()) mu_.wait(cv_);
        if (stopped()) return;
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!write_all(chunk)) {
        if (!stopped_.exchange(true, std::memory_order_acq_rel) && on_write_failed_) on_write_failed_();
        return;
      }
    }
  } catch (...) {
    if (!stopped_.exchange(true) && on_write_failed_) on_write_failed_();
  }
}

bool TapStream::write_all(const std::vector<uint8_t>& chunk) {
  size_t done = 0;
  while (done < chunk.size()) {
    // Wait for room first, so that a stop can interrupt a reader that stopped reading; then
    // write at most PIPE_BUF bytes, which a pipe with room takes without blocking.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (stopped()) return true;  // dropped on purpose: the session is ending
    const size_t piece = std::min<size_t>(chunk.size() - done, PIPE_BUF);
    const ssize_t n = ::write(fd_, chunk.data() + done, piece);
    if (n < 1) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace corvane::audio_tap
