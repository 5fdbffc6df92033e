// TapStream: the helper's standard output during a capture, signed 16-bit little-endian mono
// samples at 16 kHz, raw. Chunks are written whole and in order by one writer thread, so the
// capture path never waits for the reader.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "corvane/common/mutex.h"

namespace corvane::audio_tap {

class TapStream {
 public:
  // Writes to `fd` (not owned); `on_write_failed` runs once on the writer thread when the
  // output can no longer be written (the stream is stopped by then).
  TapStream(int fd, std::function<void()> on_write_failed);
  // Stops and joins the writer; chunks still queued are dropped.
  ~TapStream() EXCLUDES(mu_);
  TapStream(const TapStream&) = delete;
  TapStream& operator=(const TapStream&) = delete;

  // Queues one chunk (an even number of bytes); dropped once stopped. Never blocks on output.
  void push(std::vector<uint8_t> chunk) EXCLUDES(mu_);
  // Sets stopped (never cleared): queued and later chunks are dropped, a waiting write gives up.
  void stop() EXCLUDES(mu_);
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  void run() EXCLUDES(mu_);
  bool write_all(const std::vector<uint8_t>& chunk);

  int fd_;
  int wake_fd_ = -1;  // eventfd that interrupts a write waiting for room
  std::function<void()> on_write_failed_;
  std::atomic<bool> stopped_{false};
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace corvane::audio_tap
