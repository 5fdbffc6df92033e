// Client of the system-audio tap helper (corvane-audio-tap): runs it as a child process and
// collects its 16 kHz s16le mono stream as float samples until stop(). It watches the helper for
// the whole capture: a helper waiting for sound (a suspended output, a default being looked for)
// says so and is kept, its quiet time silence on the track; an end the owner did not ask for (an
// exit, a signal, a helper hung) is reported at once with its time and reason, and a whole-system
// capture is started again on the default output, a few times within a minute at most.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/app/meeting/track_clock.h"
#include "corvane/audio_tap/protocol.h"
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
    Resumed,  // after an end, sound flows again from a new helper
  };
  // How an Ended helper ended.
  enum class Cause {
    Exited,      // by itself, with the exit status `code`
    Signaled,    // by the signal `code` (a crash, an out-of-memory kill)
    Hung,        // it neither sent sound nor said anything for `code` seconds, and was killed
    NotStarted,  // a new helper could not be started
  };
  Kind kind = Kind::Ended;
  double seconds = 0;  // since start()
  Cause cause = Cause::Exited;
  int code = 0;
  // Ended: the helper's last error line without its "error: " prefix, else how it ended, in its
  // own words, for the log; the user reads system_audio_end_reason().
  std::string detail{};     // an initializer of its own, so that GCC takes designated initializers leaving it out
  bool will_retry = false;  // Ended: a new helper is started shortly on the default output
  bool gave_up = false;     // Ended: the restarts allowed within a minute are spent; none follows
};

// Why the system audio ended, in the words the user reads.
std::string system_audio_end_reason(const SystemAudioNotice& notice);

// How many helpers may be started again after they failed: a few within a minute, then none. Not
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
  SystemAudioTapSession();
  // Stops a running helper; a helper still ending is killed now and reaped.
  ~SystemAudioTapSession() EXCLUDES(lock_, notify_lock_);
  SystemAudioTapSession(const SystemAudioTapSession&) = delete;
  SystemAudioTapSession& operator=(const SystemAudioTapSession&) = delete;

  // Starts the helper at `tap_binary_path` with "--tap-pid N" for a process id of 1 or more,
  // else "--tap-system", and a reader thread for its output. On a `clock` (a meeting's, shared
  // with its microphone track) the time without sound (a suspended or switched output, a helper
  // restarting or gone) becomes silence of its length; without one, the stream as it came. The
  // launch error when it cannot start. A recording still running from an earlier start is
  // stopped first. Main thread.
  Status start(const std::string& tap_binary_path, std::optional<std::int32_t> target_pid = std::nullopt,
               std::shared_ptr<const MeetingClock> clock = nullptr) EXCLUDES(lock_, notify_lock_);
  // Stops reading and answers the samples received since start() (up to the clock's end when it
  // follows one) that were not released, from the position of the first; the buffer is left
  // empty. The helper is ended off this thread: asked with SIGTERM, killed after
  // kTermGraceSeconds when it ignores that, and reaped; stop() never waits for it. Main thread.
  TrackTail stop() EXCLUDES(lock_, notify_lock_);
  // The process is about to end: stops a recording still running (its samples dropped: stop()
  // first to keep them), gives every helper still ending `grace` more to end on its own, kills
  // the ones still running then, and returns once all are reaped; a helper a later stop() leaves
  // is killed at once. Main thread.
  void end_helpers(std::chrono::milliseconds grace) EXCLUDES(lock_, notify_lock_);
  // Appends to `out` the samples received since start() from index `from` on; on a clock, once
  // the track is brought up to it. `revised` and `limit` as CaptureTrack::copy. Any thread.
  void copy_received(std::size_t from, std::vector<float>& out, std::vector<TrackRevision>* revised = nullptr,
                     std::size_t limit = SIZE_MAX) EXCLUDES(lock_);
  // The samples before position `upto` are kept elsewhere (a meeting's file): they leave memory.
  // Only what copy_received() has handed out can be released. Any thread.
  void release_received(std::size_t upto) EXCLUDES(lock_);

  // Receives every notice of the running recording at once, on the session's reader thread; none
  // comes once stop() has returned. The callback must not call start() or stop(). Main thread.
  void set_on_notice(std::function<void(const SystemAudioNotice&)> callback) EXCLUDES(notify_lock_);
  // Whether a whole-system capture whose helper ended without stop(), however it ended, is started
  // again on the default output after kRestartDelay, as RestartBudget allows; on by default.
  // Main thread, before start().
  void set_restart(bool on) { restart_ = on; }

  // Seconds a helper asked to end (SIGTERM) has before it is killed.
  static constexpr int kTermGraceSeconds = 5;
  // What is left of that grace once the application quits: the quit waits that long at most
  // for a helper, which ends on SIGTERM within milliseconds when it is well.
  static constexpr std::chrono::milliseconds kQuitGrace{200};
  static constexpr std::chrono::milliseconds kRestartDelay{1000};
  // A helper that neither sent sound nor said a line for this long is hung: it is killed and
  // started again. A helper waiting for sound says so every audio_tap::kQuietPeriod; the limit
  // leaves room for a few of those lines to come late on a busy machine.
  static constexpr std::chrono::seconds kHangLimit{4};
  static_assert(kHangLimit >= 3 * audio_tap::kQuietPeriod);
  // A helper silent for kHangLimit that (or a program it started) was seen waiting for a
  // processor or the disk within the last kHeldUpWindow is held up by a busy machine, not hung:
  // the server keeps its sound meanwhile. A silent helper is looked at every kHeldUpLook from
  // kHeldUpWindow before the hang limit on, and taken as hung once silent for kHeldUpLimit
  // however it waits.
  static constexpr std::chrono::seconds kHeldUpLimit{3 * kHangLimit};
  static constexpr std::chrono::seconds kHeldUpWindow{1};
  static constexpr std::chrono::milliseconds kHeldUpLook{100};

 private:
  struct Run;
  struct Launch;
  // A reader thread, and whether it has ended (it is then joined without waiting).
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  enum class RunEnd { Stopped, Ended, Hung };
  void read_loop(Run run, const Launch& launch) EXCLUDES(lock_, notify_lock_);
  // Reads the helper's output and error lines until stop() wakes the reader, the helper closes
  // both, or it is silent for kHangLimit.
  RunEnd pump(Run& run, const Launch& launch) EXCLUDES(lock_, notify_lock_);
  // Reaps a helper that ended (killing one that hung first) and says how it ended.
  SystemAudioNotice reap(Run& run, RunEnd how, const Launch& launch);
  // Asks the helper stop() left to end, kills it after the grace period, and reaps it.
  void end_helper(Run& run);
  // Waits up to `limit` for the helper to end, or until end_helpers()'s deadline; kills it then.
  int wait_or_kill(pid_t pid, std::chrono::milliseconds limit);
  // Starts the next helper in place of `run`.
  Status relaunch(Run& run, const Launch& launch) EXCLUDES(lock_);
  void take_sound(Run& run, const Launch& launch, std::span<const std::uint8_t> chunk) EXCLUDES(lock_, notify_lock_);
  void take_error_text(Run& run, std::span<const std::uint8_t> chunk);
  void take_line(Run& run, std::string_view line);
  // Delivers a notice of the recording `launch` started, unless stop() ended it.
  void notify(const Launch& launch, SystemAudioNotice notice) EXCLUDES(lock_, notify_lock_);

  // The readers share what `lock_` guards; each reader has its own copy of its settings (Launch),
  // so a reader still ending a helper stop() left never meets the next start()'s.
  Mutex notify_lock_;  // held while a notice is delivered
  std::function<void(const SystemAudioNotice&)> on_notice_ GUARDED_BY(notify_lock_);
  mutable Mutex lock_ ACQUIRED_AFTER(notify_lock_);
  CaptureTrack track_ GUARDED_BY(lock_);
  PcmAssembler assembler_ GUARDED_BY(lock_);
  std::uint64_t recording_ GUARDED_BY(lock_) = 0;  // the running recording's number; 0 when none
  bool restart_ = true;
  std::uint64_t recordings_ = 0;  // numbers given so far
  int wake_write_ = -1;           // closed by stop(): the running reader's wake-up
  // When end_helpers() has every helper killed, in steady-clock nanoseconds; none before it.
  std::atomic<std::int64_t> kill_by_{std::numeric_limits<std::int64_t>::max()};
  std::vector<Reader> readers_;  // main thread
};

}  // namespace corvane::app
