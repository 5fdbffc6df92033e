#include "corvane/app/system_audio_tap_session.h"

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

// Waits for stop()'s wake-up at most `limit_ms` (forever when negative); true when it came.
bool woken_within(int wake_fd, int limit_ms) {
  pollfd p{wake_fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, limit_ms);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

}  // namespace

std::string system_audio_end_reason(const SystemAudioNotice& notice) {
  using Cause = SystemAudioNotice::Cause;
  switch (notice.cause) {
    case Cause::Signaled: return "系统声音程序意外退出（信号 " + std::to_string(notice.code) + "）";
    case Cause::Silent: return "系统声音程序 " + std::to_string(notice.code) + " 秒没有送来声音";
    case Cause::NotStarted: return "无法启动系统声音程序";
    case Cause::Exited: break;
  }
  switch (notice.code) {
    case 9: return std::string(platform::kSoundServerLost);
    case 8: return "录制的输出设备已移除，且没有其他可用的输出";
    case 7: return "找不到声音服务器";
    default: return "系统声音程序意外退出（状态 " + std::to_string(notice.code) + "）";
  }
}

bool RestartBudget::take(std::chrono::steady_clock::time_point now) {
  std::erase_if(taken_, [&](auto at) { return now - at >= kWindow; });
  if (static_cast<int>(taken_.size()) >= kMaxRestarts) return false;
  taken_.push_back(now);
  return true;
}

// One helper's life: its process, its pipes and what its standard error said.
struct SystemAudioTapSession::Run {
  pid_t pid = -1;
  int out = -1;  // -1 once the helper closed it
  int err = -1;
  std::string err_text;                              // a line still without its line feed
  std::string last_error;                            // the last "error: " line, without the prefix
  bool awaiting_ready = false;                       // a restarted helper has not said it records yet
  std::chrono::steady_clock::time_point last_sound;  // its start, then its last bytes of sound
  std::vector<float> fresh;                          // the samples of the chunk being read

  void close_pipes() {
    close_fd(out);
    close_fd(err);
  }
};

SystemAudioTapSession::~SystemAudioTapSession() { stop(); }

Status SystemAudioTapSession::start(const std::string& tap_binary_path, std::optional<std::int32_t> target_pid,
                                    std::shared_ptr<const MeetingClock> clock) {
  // A helper still running would be orphaned with its reader still writing here: it is ended first.
  if (reader_.joinable()) stop();
  {
    MutexLock guard(lock_);
    track_.restart(nullptr);
    assembler_.reset();
    notices_.clear();
    reaped_status_.reset();
  }
  int wake[2] = {-1, -1};
  if (!make_pipe(wake)) return make_error(std::strerror(errno));
  auto spawned = spawn_helper(tap_binary_path, target_pid);
  if (!spawned) {
    close_fd(wake[0]);
    close_fd(wake[1]);
    return spawned.error();
  }
  binary_ = tap_binary_path;
  target_ = target_pid && *target_pid >= 1 ? target_pid : std::nullopt;
  started_ = std::chrono::steady_clock::now();
  {
    MutexLock guard(lock_);
    pid_ = spawned->pid;
    track_.restart(std::move(clock));
  }
  wake_write_ = wake[1];
  wake_read_ = wake[0];
  Run run{.pid = spawned->pid, .out = spawned->out, .err = spawned->err, .last_sound = started_};
  reader_ = std::thread([this, run = std::move(run), w = wake[0]]() mutable { read_loop(std::move(run), w); });
  return {};
}

double SystemAudioTapSession::seconds_since_start() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void SystemAudioTapSession::notify(SystemAudioNotice notice) {
  {
    MutexLock guard(lock_);
    notices_.push_back(notice);
  }
  if (on_notice_) on_notice_(notice);
}

std::vector<SystemAudioNotice> SystemAudioTapSession::notices() const {
  MutexLock guard(lock_);
  return notices_;
}

// The restart policy: whatever ended the helper, a new one follows while the budget lasts.
void SystemAudioTapSession::read_loop(Run run, int wake_fd) {
  RestartBudget budget;
  for (;;) {
    const RunEnd how = pump(run, wake_fd);
    if (how == RunEnd::Stopped) break;
    SystemAudioNotice ended = reap(run, how);
    const bool may_restart = restart_ && !target_;
    ended.will_retry = may_restart && budget.take(std::chrono::steady_clock::now());
    ended.gave_up = may_restart && !ended.will_retry;
    notify(ended);
    if (!ended.will_retry || woken_within(wake_fd, static_cast<int>(kRestartDelay.count()))) break;
    if (Status st = relaunch(run); !st) {
      notify({.kind = SystemAudioNotice::Kind::Ended,
              .seconds = seconds_since_start(),
              .cause = SystemAudioNotice::Cause::NotStarted,
              .detail = st.error().message,
              .gave_up = true});
      break;
    }
  }
  // Only stop() ends this thread (its wake-up stays unread, so this returns at once after it).
  woken_within(wake_fd, -1);
  // The wake pipe stays open until stop() has joined this thread, so its write never meets a closed pipe.
  run.close_pipes();
}

SystemAudioTapSession::RunEnd SystemAudioTapSession::pump(Run& run, int wake_fd) {
  std::array<std::uint8_t, 65536> buffer;
  std::array<pollfd, 3> fds{pollfd{wake_fd, POLLIN, 0}, pollfd{run.out, POLLIN, 0}, pollfd{run.err, POLLIN, 0}};
  for (;;) {
    if (fds[1].fd < 0 && fds[2].fd < 0) return RunEnd::Ended;  // both pipes closed: the helper ended
    const auto silent_for = std::chrono::steady_clock::now() - run.last_sound;
    if (fds[1].fd >= 0 && silent_for >= kSilentLimit) return RunEnd::Silent;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kSilentLimit - silent_for);
    // With its output closed, the helper is waited for until it closes its standard error too.
    if (::poll(fds.data(), fds.size(), fds[1].fd >= 0 ? static_cast<int>(left.count()) + 1 : -1) < 0) {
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
      const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(n));
      if (i == 1)
        take_sound(run, chunk);
      else
        take_error_text(run, chunk);
    }
  }
}

void SystemAudioTapSession::take_sound(Run& run, std::span<const std::uint8_t> chunk) {
  run.last_sound = std::chrono::steady_clock::now();
  run.fresh.clear();
  MutexLock guard(lock_);
  assembler_.append(chunk, run.fresh);
  track_.append(run.fresh);
}

// Standard error is drained so a chatty helper never blocks on a full pipe; its error lines give
// an end its reason, its ready line a restart its success.
void SystemAudioTapSession::take_error_text(Run& run, std::span<const std::uint8_t> chunk) {
  run.err_text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  for (std::size_t end; (end = run.err_text.find('\n')) != std::string::npos; run.err_text.erase(0, end + 1))
    take_line(run, std::string_view(run.err_text.data(), end));
  if (run.err_text.size() > 4096) run.err_text.clear();  // no line feed in sight: not a line worth keeping
}

void SystemAudioTapSession::take_line(Run& run, std::string_view line) {
  if (line.starts_with("error: ")) run.last_error = line.substr(7);
  if (run.awaiting_ready && line.starts_with("ready: ")) {
    run.awaiting_ready = false;
    notify({.kind = SystemAudioNotice::Kind::Resumed, .seconds = seconds_since_start()});
  }
}

// The process's life: a helper gone silent is killed, every end is reaped here, and stop() then
// leaves the process id alone (it may already be someone else's).
SystemAudioNotice SystemAudioTapSession::reap(Run& run, RunEnd how) {
  if (how == RunEnd::Silent) ::kill(run.pid, SIGKILL);
  int status = 0;
  while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    MutexLock guard(lock_);
    reaped_status_ = status;
  }
  SystemAudioNotice ended{.kind = SystemAudioNotice::Kind::Ended, .seconds = seconds_since_start()};
  if (how == RunEnd::Silent) {
    ended.cause = SystemAudioNotice::Cause::Silent;
    ended.code = static_cast<int>(kSilentLimit.count());
    ended.detail = "no sound for " + std::to_string(ended.code) + " s";
  } else if (WIFSIGNALED(status)) {
    ended.cause = SystemAudioNotice::Cause::Signaled;
    ended.code = WTERMSIG(status);
  } else {
    ended.code = WEXITSTATUS(status);
  }
  if (ended.detail.empty()) ended.detail = run.last_error.empty() ? status_text(status) : run.last_error;
  return ended;
}

Status SystemAudioTapSession::relaunch(Run& run) {
  auto spawned = spawn_helper(binary_, target_);
  if (!spawned) return spawned.error();
  {
    MutexLock guard(lock_);
    assembler_.reset();
    pid_ = spawned->pid;
    reaped_status_.reset();
  }
  run.close_pipes();
  run = Run{.pid = spawned->pid,
            .out = spawned->out,
            .err = spawned->err,
            .awaiting_ready = true,
            .last_sound = std::chrono::steady_clock::now()};
  return {};
}

TrackTail SystemAudioTapSession::stop() {
  bool running;
  {
    MutexLock guard(lock_);
    running = pid_ > 0;
  }
  if (running) {
    // Readers first, so no chunk lands after the samples are taken; bytes still in the pipe are dropped.
    const char wake = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_write_, &wake, 1);
    if (reader_.joinable()) reader_.join();
    close_fd(wake_write_);
    close_fd(wake_read_);
    bool reaped;
    pid_t pid;
    {
      // The reader may have replaced the helper before it was joined.
      MutexLock guard(lock_);
      reaped = reaped_status_.has_value();
      pid = pid_;
      pid_ = -1;
    }
    int status = 0;
    // A helper the reader reaped is gone, and its process id may already be someone else's.
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGTERM);
      // A helper that ignores SIGTERM must not freeze the application: it is killed after a grace period.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTermGraceSeconds);
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        ::usleep(2000);
      }
    }
  }
  MutexLock guard(lock_);
  track_.finish();
  return track_.take();
}

void SystemAudioTapSession::copy_received(std::size_t from, std::vector<float>& out) {
  MutexLock guard(lock_);
  track_.copy(from, out);
}

void SystemAudioTapSession::release_received(std::size_t upto) {
  MutexLock guard(lock_);
  track_.release(upto);
}

std::size_t SystemAudioTapSession::received_samples() {
  MutexLock guard(lock_);
  return track_.readable();
}

}  // namespace corvane::app
