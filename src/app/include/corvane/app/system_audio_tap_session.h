// Client of the system-audio tap helper (corvane-audio-tap): runs it as a child process and
// collects its 16 kHz s16le mono stream as float samples until stop(). It watches the helper for
// the whole capture: an end the owner did not ask for (an exit, a signal, a helper gone silent) is
// reported at once with its time and reason, and a whole-system capture is started again on the
// default output, a few times within a minute at most.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/app/track_clock.h"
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
    Ended,    // the helper ended: no system audio from `seconds` on (until a Resumed)
    Resumed,  // a helper started again after an end records the current default output
  };
  // How an Ended helper ended.
  enum class Cause {
    Exited,      // by itself, with the exit status `code`
    Signaled,    // by the signal `code` (a crash, an out-of-memory kill)
    Silent,      // it sent nothing for `code` seconds without ending, and was killed
    NotStarted,  // a new helper could not be started
  };
  Kind kind = Kind::Ended;
  double seconds = 0;  // since start()
  Cause cause = Cause::Exited;
  int code = 0;
  // Ended: the helper's last error line without its "error: " prefix, else how it ended, in its
  // own words, for the log; the user reads system_audio_end_reason().
  std::string detail;
  bool will_retry = false;  // Ended: a new helper is started shortly on the default output
  bool gave_up = false;     // Ended: the restarts allowed within a minute are spent; none follows
};

// Why the system audio ended, in the words the user reads.
std::string system_audio_end_reason(const SystemAudioNotice& notice);

// How many helpers may be started again after ends: a few within a minute, then none. Not
// thread-safe.
class RestartBudget {
 public:
  static constexpr int kMaxRestarts = 3;
  static constexpr std::chrono::seconds kWindow{60};
  // Whether a restart at `now` is allowed, which then counts.
  bool take(std::chrono::steady_clock::time_point now);

 private:
  std::vector<std::chrono::steady_clock::time_point> taken_;
};

class SystemAudioTapSession {
 public:
  SystemAudioTapSession() = default;
  // Stops a running helper.
  ~SystemAudioTapSession() EXCLUDES(lock_);
  SystemAudioTapSession(const SystemAudioTapSession&) = delete;
  SystemAudioTapSession& operator=(const SystemAudioTapSession&) = delete;

  // Starts the helper at `tap_binary_path` with "--tap-pid N" for a process id of 1 or more,
  // else "--tap-system", and a reader thread for its output. On a `clock` (a meeting's, shared
  // with its microphone track) the time without blocks (a suspended or switched output, a helper
  // restarting or gone) becomes silence of its length; without one, the stream as it came. The
  // launch error when it cannot start. A helper still running from an earlier start is stopped
  // first. Main thread.
  Status start(const std::string& tap_binary_path, std::optional<std::int32_t> target_pid = std::nullopt,
               std::shared_ptr<const MeetingClock> clock = nullptr) EXCLUDES(lock_);
  // Stops reading, ends the helper (SIGTERM, then a wait) and answers the samples received
  // since start() (up to the clock's end when it follows one) that were not released, from the
  // position of the first; the buffer is left empty. Main thread.
  TrackTail stop() EXCLUDES(lock_);
  // Samples received so far by the running recording; any thread.
  std::size_t received_samples() EXCLUDES(lock_);
  // Appends to `out` the samples received since start() from index `from` on; on a clock, once
  // the track is brought up to it (what it holds then stays where it is). Any thread.
  void copy_received(std::size_t from, std::vector<float>& out) EXCLUDES(lock_);
  // The samples before position `upto` are kept elsewhere (a meeting's file): they leave memory.
  // Only what copy_received() has handed out can be released. Any thread.
  void release_received(std::size_t upto) EXCLUDES(lock_);

  // Receives every notice of the running capture at once, on the session's reader thread (never
  // during stop()); the callback must not call start() or stop(). Set before start(). Main thread.
  void set_on_notice(std::function<void(const SystemAudioNotice&)> callback) { on_notice_ = std::move(callback); }
  // The notices since start(), in order, for the saved meeting; any thread.
  std::vector<SystemAudioNotice> notices() const EXCLUDES(lock_);
  // Whether a whole-system capture whose helper ended without stop(), however it ended, is started
  // again on the default output after kRestartDelay, as RestartBudget allows; on by default.
  // Main thread, before start().
  void set_restart(bool on) { restart_ = on; }

  // Seconds stop() waits after SIGTERM before it kills a helper that ignores it.
  static constexpr int kTermGraceSeconds = 5;
  static constexpr std::chrono::milliseconds kRestartDelay{1000};
  // A helper that sent no sound for this long is taken as stuck: it is killed and started again.
  static constexpr std::chrono::seconds kSilentLimit{5};

 private:
  struct Run;
  enum class RunEnd { Stopped, Ended, Silent };
  void read_loop(Run run, int wake_fd) EXCLUDES(lock_);
  // Reads the helper's output and error lines until stop() wakes the reader, the helper closes
  // both, or it stays silent for kSilentLimit.
  RunEnd pump(Run& run, int wake_fd) EXCLUDES(lock_);
  // Reaps a helper that ended (killing one that went silent first) and says how it ended.
  SystemAudioNotice reap(Run& run, RunEnd how) EXCLUDES(lock_);
  // Starts the next helper in place of `run`.
  Status relaunch(Run& run) EXCLUDES(lock_);
  void take_sound(Run& run, std::span<const std::uint8_t> chunk) EXCLUDES(lock_);
  void take_error_text(Run& run, std::span<const std::uint8_t> chunk) EXCLUDES(lock_);
  void take_line(Run& run, std::string_view line) EXCLUDES(lock_);
  void notify(SystemAudioNotice notice) EXCLUDES(lock_);
  double seconds_since_start() const;

  // The reader thread shares what it guards; the settings below it are fixed before the reader
  // starts and read-only while it runs.
  mutable Mutex lock_;
  CaptureTrack track_ GUARDED_BY(lock_);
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
