// Client of the system-audio tap helper (corvane-audio-tap): runs it as a child process and
// collects its 16 kHz s16le mono stream as float samples until stop(). It watches the helper for
// the whole capture: an end the owner did not ask for is reported at once with its time and
// reason, and a whole-system capture that lost its output is started again on the default one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "corvane/common/mutex.h"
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

// What happened to the system audio of a running capture without stop() being asked, as the owner
// tells the user: on the page at once, and in the saved meeting's notice with its time.
struct SystemAudioNotice {
  enum class Kind {
    Ended,    // the helper ended on its own: no system audio from `seconds` on (until a Resumed)
    Resumed,  // a helper started again after an end records the current default output
  };
  Kind kind = Kind::Ended;
  double seconds = 0;  // since start()
  // Ended: the helper's last error line without its "error: " prefix, else "exit status N" or
  // "killed by signal N". Resumed: empty.
  std::string reason;
  int exit_code = -1;       // Ended: the helper's exit status, -1 when a signal ended it
  bool will_retry = false;  // Ended: the helper is started again shortly on the default output
};

class SystemAudioTapSession {
 public:
  SystemAudioTapSession() = default;
  // Stops a running helper.
  ~SystemAudioTapSession() EXCLUDES(lock_);
  SystemAudioTapSession(const SystemAudioTapSession&) = delete;
  SystemAudioTapSession& operator=(const SystemAudioTapSession&) = delete;

  // Starts the helper at `tap_binary_path` with "--tap-pid N" for a process id of 1 or more,
  // else "--tap-system", and a reader thread for its output. The launch error when it cannot
  // start. A helper still running from an earlier start is stopped first. Main thread.
  Status start(const std::string& tap_binary_path, std::optional<std::int32_t> target_pid = std::nullopt)
      EXCLUDES(lock_);
  // Stops reading, ends the helper (SIGTERM, then a wait) and answers the samples received
  // since start(); the buffer is left empty. Main thread.
  std::vector<float> stop() EXCLUDES(lock_);
  // Samples received so far by the running recording; any thread.
  std::size_t received_samples() const EXCLUDES(lock_);
  // Appends to `out` the samples received since start() from index `from` on. Any thread.
  void copy_received(std::size_t from, std::vector<float>& out) const EXCLUDES(lock_);

  // Receives every notice of the running capture at once, on the session's reader thread (never
  // during stop()); the callback must not call start() or stop(). Set before start(). Main thread.
  void set_on_notice(std::function<void(const SystemAudioNotice&)> callback) { on_notice_ = std::move(callback); }
  // The notices since start(), in order, for the saved meeting; any thread.
  std::vector<SystemAudioNotice> notices() const EXCLUDES(lock_);
  // Whether a whole-system capture whose helper lost its output (exit 8), its server (exit 9) or
  // found none at a restart (exit 7) is started again on the default output; on by default. A
  // restart waits kRestartDelay; after kMaxRestarts in a row without a steady run it gives up.
  // The silence between the end and the restart is kept as zero samples, so the system track
  // stays in time with the microphone's. Main thread, before start().
  void set_restart_on_lost_output(bool on) { restart_ = on; }

  // Seconds stop() waits after SIGTERM before it kills a helper that ignores it.
  static constexpr int kTermGraceSeconds = 5;
  static constexpr std::chrono::milliseconds kRestartDelay{1000};
  static constexpr int kMaxRestarts = 3;

 private:
  struct Run;
  void read_loop(int out_fd, int err_fd, int wake_fd) EXCLUDES(lock_);
  void notify(SystemAudioNotice notice) EXCLUDES(lock_);
  double seconds_since_start() const;

  // The reader thread shares what it guards; the settings below it are fixed before the reader
  // starts and read-only while it runs.
  mutable Mutex lock_;
  std::vector<float> samples_ GUARDED_BY(lock_);
  PcmAssembler assembler_ GUARDED_BY(lock_);
  std::vector<SystemAudioNotice> notices_ GUARDED_BY(lock_);
  std::function<void(const SystemAudioNotice&)> on_notice_;
  bool restart_ = true;
  std::string binary_;
  std::optional<std::int32_t> target_;
  std::chrono::steady_clock::time_point started_;
  std::optional<int> reaped_status_ GUARDED_BY(lock_);  // the reader reaped the helper that ended on its own
  pid_t pid_ GUARDED_BY(lock_) = -1;                    // a restart replaces it on the reader thread
  int wake_write_ = -1;
  int wake_read_ = -1;
  std::thread reader_;
};

}  // namespace corvane::app
