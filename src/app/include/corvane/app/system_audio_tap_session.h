// Client of the system-audio tap helper (corvane-audio-tap): runs it as a child process and
// collects its 16 kHz s16le mono stream as float samples until stop().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "corvane/common/result.h"

namespace corvane::app {

// Little-endian 16-bit samples arriving in chunks of any size: a chunk may end inside a sample.
class PcmAssembler {
 public:
  // Appends every whole sample of `pending byte + chunk` as sample / 32768 and keeps an odd last byte.
  void append(std::span<const std::uint8_t> chunk, std::vector<float>& out);
  void reset() { pending_.reset(); }
  bool has_pending() const { return pending_.has_value(); }

 private:
  std::optional<std::uint8_t> pending_;
};

class SystemAudioTapSession {
 public:
  SystemAudioTapSession() = default;
  // Stops a running helper.
  ~SystemAudioTapSession();
  SystemAudioTapSession(const SystemAudioTapSession&) = delete;
  SystemAudioTapSession& operator=(const SystemAudioTapSession&) = delete;

  // Starts the helper at `tap_binary_path` with "--tap-pid N" for a process id of 1 or more,
  // else "--tap-system", and a reader thread for its output. The launch error when it cannot
  // start. A helper still running from an earlier start is stopped first. Main thread.
  Status start(const std::string& tap_binary_path, std::optional<std::int32_t> target_pid = std::nullopt);
  // Stops reading, ends the helper (SIGTERM, then a wait) and answers the samples received
  // since start(); the buffer is left empty. Main thread.
  std::vector<float> stop();
  // Samples received so far by the running recording; any thread.
  std::size_t received_samples() const;
  // Appends to `out` the samples received since start() from index `from` on. Any thread.
  void copy_received(std::size_t from, std::vector<float>& out) const;

  // Seconds stop() waits after SIGTERM before it kills a helper that ignores it.
  static constexpr int kTermGraceSeconds = 5;

 private:
  void read_loop(int out_fd, int err_fd, int wake_fd);

  mutable std::mutex lock_;  // guards samples_ and assembler_
  std::vector<float> samples_;
  PcmAssembler assembler_;
  pid_t pid_ = -1;
  int wake_write_ = -1;
  int wake_read_ = -1;
  std::thread reader_;
};

}  // namespace corvane::app
