#include "corvane/app/meeting/system_audio_tap_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "corvane/app/platform/audio_input.h"

extern char** environ;

namespace corvane::app {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close-on-exec: the helper gets only the ends dup2'ed onto its stdout and stderr.
bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

}  // namespace

void PcmAssembler::append(std::span<const std::uint8_t> chunk, std::vector<float>& out) {
  if (chunk.empty()) return;
  std::size_t i = 0;
  if (pending_) {
    const auto low = *pending_;
    pending_.reset();
    out.push_back(static_cast<float>(static_cast<std::int16_t>(low | (chunk[0] << 8))) * (1.0f / 32768.0f));
    i = 1;
  }
  out.reserve(out.size() + (chunk.size() - i) / 2);
  for (; i + 1 < chunk.size(); i += 2)
    out.push_back(static_cast<float>(static_cast<std::int16_t>(chunk[i] | (chunk[i + 1] << 8))) * (1.0f / 32768.0f));
  if (i < chunk.size()) pending_ = chunk[i];
}

namespace {

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // the helper's standard output, read end
  int err = -1;  // its standard error, read end
};

Result<Spawned> spawn_helper(const std::string& path, std::optional<std::int32_t> target_pid) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  auto fail = [&](int error) {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    return make_error(std::strerror(error));
  };
  if (!make_pipe(out) || !make_pipe(err)) return fail(errno);

  std::vector<std::string> args{path};
  if (target_pid && *target_pid >= 1) {
    args.emplace_back("--tap-pid");
    args.push_back(std::to_string(*target_pid));
  } else {
    args.emplace_back("--tap-system");
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The helper starts with default signal handling whatever this process has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return fail(spawned);
  close_fd(out[1]);
  close_fd(err[1]);
  return Spawned{pid, out[0], err[0]};
}

std::string status_text(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Waits for `fd` to become readable (or its writer to close it) at most `limit_ms`, forever when
// negative; true when it did.
bool readable_within(int fd, int limit_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, limit_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Whether process `pid`, one of its threads or a process it started waits for a processor (R)
// or for the disk (D): a program held up by a busy machine, not one that stopped or waits for
// nothing. A process already gone holds nothing up.
bool held_up(pid_t pid, int depth = 0) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may hold spaces and parentheses: the state follows the last one.
    const std::size_t close = text.rfind(") ");
    if (close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'R' || text[close + 2] == 'D'))
      return true;
    if (depth >= 8) continue;  // deep enough for a helper and the commands it runs
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;)
      if (held_up(child, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::string system_audio_end_reason(const SystemAudioNotice& notice) {
  using Cause = SystemAudioNotice::Cause;
  switch (notice.cause) {
    case Cause::Signaled: return "系统声音程序意外退出（信号 " + std::to_string(notice.code) + "）";
    case Cause::Hung: return "系统声音程序 " + std::to_string(notice.code) + " 秒没有响应";
    case Cause::NotStarted: return "无法启动系统声音程序";
    case Cause::Exited: break;
  }
  switch (notice.code) {
    case audio_tap::kExitServerLost: return std::string(platform::kSoundServerLost);
    case audio_tap::kExitOutputLost: return "录制的输出设备已移除，且没有其他可用的输出";
    case audio_tap::kExitNoServer: return "找不到声音服务器";
    default: return "系统声音程序意外退出（状态 " + std::to_string(notice.code) + "）";
  }
}

bool RestartBudget::take(std::chrono::steady_clock::time_point now) {
  std::erase_if(taken_, [&](auto at) { return now - at >= kWindow; });
  if (static_cast<int>(taken_.size()) >= kMaxRestarts) return false;
  taken_.push_back(now);
  return true;
}

// What a reader knows of the recording it serves, fixed at start(): its own copy, so a reader still
// ending its helper never reads what the next start() writes.
struct SystemAudioTapSession::Launch {
  std::string binary;
  std::optional<std::int32_t> target;
  bool restart = true;
  std::uint64_t recording = 0;
  std::chrono::steady_clock::time_point started;
  int wake = -1;  // read end: readable once stop() closed the other end

  double seconds_since_start() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
};

// One helper's life: its process, its pipes and what it said.
struct SystemAudioTapSession::Run {
  // Each member has an initializer of its own, so that GCC takes designated initializers leaving some out.
  pid_t pid = -1;
  int out = -1;  // -1 once the helper closed it
  int err = -1;
  std::string err_text{};                              // a line still without its line feed
  std::string last_error{};                            // the last error line, without its prefix
  std::string last_quiet{};                            // the last quiet line, for a hung helper's detail
  bool awaiting_sound = false;                         // a restarted helper has sent no sound yet
  std::chrono::steady_clock::time_point last_heard{};  // its start, then the last it sent or said
  std::chrono::steady_clock::time_point held_up_at{};  // when it was last seen held up (held_up())

  void close_pipes() {
    close_fd(out);
    close_fd(err);
  }
};

SystemAudioTapSession::SystemAudioTapSession() = default;

// Helpers still ending are killed now rather than after their grace period.
SystemAudioTapSession::~SystemAudioTapSession() { end_helpers(std::chrono::milliseconds(0)); }

void SystemAudioTapSession::end_helpers(std::chrono::milliseconds grace) {
  stop();
  const auto by = std::chrono::steady_clock::now() + grace;
  kill_by_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(by.time_since_epoch()).count(),
                 std::memory_order_relaxed);
  for (Reader& r : readers_) r.thread.join();
  readers_.clear();
}

void SystemAudioTapSession::set_on_notice(std::function<void(const SystemAudioNotice&)> callback) {
  MutexLock guard(notify_lock_);
  on_notice_ = std::move(callback);
}

Status SystemAudioTapSession::start(const std::string& tap_binary_path, std::optional<std::int32_t> target_pid,
                                    std::shared_ptr<const MeetingClock> clock) {
  stop();
  // Readers that have ended are joined at once; one still ending a helper stays on its own.
  std::erase_if(readers_, [](Reader& r) {
    if (!r.done->load(std::memory_order_acquire)) return false;
    r.thread.join();
    return true;
  });
  {
    MutexLock guard(lock_);
    track_.restart(nullptr);
    assembler_.reset();
  }
  int wake[2] = {-1, -1};
  if (!make_pipe(wake)) return make_error(std::strerror(errno));
  auto spawned = spawn_helper(tap_binary_path, target_pid);
  if (!spawned) {
    close_fd(wake[0]);
    close_fd(wake[1]);
    return spawned.error();
  }
  Launch launch{.binary = tap_binary_path,
                .target = target_pid && *target_pid >= 1 ? target_pid : std::nullopt,
                .restart = restart_,
                .recording = ++recordings_,
                .started = std::chrono::steady_clock::now(),
                .wake = wake[0]};
  {
    MutexLock guard(lock_);
    recording_ = launch.recording;
    track_.restart(std::move(clock));
  }
  wake_write_ = wake[1];
  Run run{.pid = spawned->pid, .out = spawned->out, .err = spawned->err, .last_heard = launch.started};
  auto done = std::make_shared<std::atomic<bool>>(false);
  readers_.push_back({std::thread([this, run = std::move(run), launch = std::move(launch), done]() mutable {
                        read_loop(std::move(run), launch);
                        close_fd(launch.wake);
                        done->store(true, std::memory_order_release);
                      }),
                      done});
  return {};
}

void SystemAudioTapSession::notify(const Launch& launch, SystemAudioNotice notice) {
  MutexLock delivering(notify_lock_);
  {
    MutexLock guard(lock_);
    if (recording_ != launch.recording) return;  // stopped: no longer the owner's news
  }
  if (on_notice_) on_notice_(notice);
}

// The restart policy: whatever ended the helper, a new one follows while the budget lasts. The
// pipes of the last helper are closed before the thread ends.
void SystemAudioTapSession::read_loop(Run run, const Launch& launch) {
  RestartBudget budget;
  for (;;) {
    const RunEnd how = pump(run, launch);
    if (how == RunEnd::Stopped) return end_helper(run);
    SystemAudioNotice ended = reap(run, how, launch);
    const bool may_restart = launch.restart && !launch.target;
    ended.will_retry = may_restart && budget.take(std::chrono::steady_clock::now());
    ended.gave_up = may_restart && !ended.will_retry;
    notify(launch, ended);
    if (!ended.will_retry || readable_within(launch.wake, static_cast<int>(kRestartDelay.count()))) break;
    if (Status st = relaunch(run, launch); !st) {
      notify(launch, {.kind = SystemAudioNotice::Kind::Ended,
                      .seconds = launch.seconds_since_start(),
                      .cause = SystemAudioNotice::Cause::NotStarted,
                      .detail = st.error().message,
                      .gave_up = true});
      break;
    }
  }
  run.close_pipes();
}

SystemAudioTapSession::RunEnd SystemAudioTapSession::pump(Run& run, const Launch& launch) {
  std::array<std::uint8_t, 65536> buffer;
  std::array<pollfd, 3> fds{pollfd{launch.wake, POLLIN, 0}, pollfd{run.out, POLLIN, 0}, pollfd{run.err, POLLIN, 0}};
  for (;;) {
    if (fds[1].fd < 0 && fds[2].fd < 0) return RunEnd::Ended;  // both pipes closed: the helper ended
    const auto now = std::chrono::steady_clock::now();
    const auto quiet_for = now - run.last_heard;
    // Looked at often from kHeldUpWindow before the hang limit on: a helper the machine keeps
    // from running passes through moments it waits for nothing (a sleep, a child's exit).
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit - kHeldUpWindow - quiet_for);
    if (left.count() <= 0) {
      if (held_up(run.pid)) run.held_up_at = now;
      if (quiet_for >= kHeldUpLimit || (quiet_for >= kHangLimit && now - run.held_up_at >= kHeldUpWindow))
        return RunEnd::Hung;
      left = kHeldUpLook;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1) < 0) {
      if (errno == EINTR) continue;
      return RunEnd::Stopped;
    }
    if (fds[0].revents != 0) return RunEnd::Stopped;
    for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close_fd(i == 1 ? run.out : run.err);
        fds[i].fd = -1;                                                     // poll ignores it from now on
        if (i == 2 && !run.err_text.empty()) take_line(run, run.err_text);  // a last line without its line feed
        continue;
      }
      run.last_heard = std::chrono::steady_clock::now();
      const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(n));
      if (i == 1)
        take_sound(run, launch, chunk);
      else
        take_error_text(run, chunk);
    }
  }
}

// Sound after an end is the return the owner hears of: a new helper that only said it is ready
// may still record nothing (its output suspended).
void SystemAudioTapSession::take_sound(Run& run, const Launch& launch, std::span<const std::uint8_t> chunk) {
  std::vector<float> fresh;
  {
    MutexLock guard(lock_);
    if (recording_ != launch.recording) return;
    assembler_.append(chunk, fresh);
    track_.append(fresh);
  }
  if (std::exchange(run.awaiting_sound, false))
    notify(launch, {.kind = SystemAudioNotice::Kind::Resumed, .seconds = launch.seconds_since_start()});
}

// Standard error is drained so a chatty helper never blocks on a full pipe; its error lines give
// an end its reason.
void SystemAudioTapSession::take_error_text(Run& run, std::span<const std::uint8_t> chunk) {
  run.err_text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  for (std::size_t end; (end = run.err_text.find('\n')) != std::string::npos; run.err_text.erase(0, end + 1))
    take_line(run, std::string_view(run.err_text.data(), end));
  if (run.err_text.size() > 4096) run.err_text.clear();  // no line feed in sight: not a line worth keeping
}

void SystemAudioTapSession::take_line(Run& run, std::string_view line) {
  if (const auto error = audio_tap::line_text(line, audio_tap::kErrorLine)) run.last_error = *error;
  if (audio_tap::quiet_reason(line)) run.last_quiet = line;
}

int SystemAudioTapSession::wait_or_kill(pid_t pid, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  int status = 0;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return status;
    // A quit that comes meanwhile shortens the grace to what the quit can spend.
    const auto kill_by = Clock::time_point(std::chrono::nanoseconds(kill_by_.load(std::memory_order_relaxed)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, kill_by) - Clock::now());
    if (left.count() <= 0) break;
    // Looked at every few milliseconds: only a quit waits for this, and it waits for the kill.
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Every helper is reaped here, on the reader thread, so no process id outlives its process.
SystemAudioNotice SystemAudioTapSession::reap(Run& run, RunEnd how, const Launch& launch) {
  run.close_pipes();
  // A helper that closed both pipes is ending: it gets the grace period to finish.
  const int status = wait_or_kill(
      run.pid, how == RunEnd::Hung ? std::chrono::milliseconds(0) : std::chrono::seconds(kTermGraceSeconds));
  SystemAudioNotice ended{.kind = SystemAudioNotice::Kind::Ended, .seconds = launch.seconds_since_start()};
  if (how == RunEnd::Hung) {
    ended.cause = SystemAudioNotice::Cause::Hung;
    ended.code = static_cast<int>(kHangLimit.count());
    ended.detail = "no sound and no line for " + std::to_string(ended.code) + " s" +
                   (run.last_quiet.empty() ? "" : " (it last said \"" + run.last_quiet + "\")");
  } else if (WIFSIGNALED(status)) {
    ended.cause = SystemAudioNotice::Cause::Signaled;
    ended.code = WTERMSIG(status);
  } else {
    ended.code = WEXITSTATUS(status);
  }
  if (ended.detail.empty()) ended.detail = run.last_error.empty() ? status_text(status) : run.last_error;
  return ended;
}

// With its pipes closed the helper's next write fails, which ends it as SIGTERM does.
void SystemAudioTapSession::end_helper(Run& run) {
  run.close_pipes();
  ::kill(run.pid, SIGTERM);
  wait_or_kill(run.pid, std::chrono::seconds(kTermGraceSeconds));
}

Status SystemAudioTapSession::relaunch(Run& run, const Launch& launch) {
  auto spawned = spawn_helper(launch.binary, launch.target);
  if (!spawned) return spawned.error();
  {
    MutexLock guard(lock_);
    if (recording_ == launch.recording) assembler_.reset();
  }
  run = Run{.pid = spawned->pid,
            .out = spawned->out,
            .err = spawned->err,
            .awaiting_sound = true,
            .last_heard = std::chrono::steady_clock::now()};
  return {};
}

TrackTail SystemAudioTapSession::stop() {
  {
    // Once this is set no sound lands and no notice is delivered; one being delivered has ended.
    MutexLock delivering(notify_lock_);
    MutexLock guard(lock_);
    recording_ = 0;
  }
  // The reader wakes, ends the helper and reaps it; bytes still in the pipe are dropped.
  close_fd(wake_write_);
  MutexLock guard(lock_);
  track_.finish();
  return track_.take();
}

void SystemAudioTapSession::copy_received(std::size_t from, std::vector<float>& out,
                                          std::vector<TrackRevision>* revised, std::size_t limit) {
  MutexLock guard(lock_);
  track_.copy(from, out, revised, limit);
}

void SystemAudioTapSession::release_received(std::size_t upto) {
  MutexLock guard(lock_);
  track_.release(upto);
}

}  // namespace corvane::app
