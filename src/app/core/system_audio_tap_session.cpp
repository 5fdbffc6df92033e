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

// The helper's exit statuses after which a new helper may find an output: it lost its output
// (8), its sound server went away (9), or a restarted server was not up yet (7).
bool output_may_come_back(int code) { return code == 7 || code == 8 || code == 9; }

// A helper that ran this long was working: its end starts the count of restarts anew.
constexpr std::chrono::seconds kSteadyRun{30};

}  // namespace

SystemAudioTapSession::~SystemAudioTapSession() { stop(); }

Status SystemAudioTapSession::start(const std::string& tap_binary_path, std::optional<std::int32_t> target_pid) {
  // A helper still running would be orphaned with its reader still writing here: it is ended first.
  if (reader_.joinable()) stop();
  {
    MutexLock guard(lock_);
    samples_.clear();  // keeps the storage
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
  }
  wake_write_ = wake[1];
  wake_read_ = wake[0];
  reader_ = std::thread([this, o = spawned->out, e = spawned->err, w = wake[0]] { read_loop(o, e, w); });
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

void SystemAudioTapSession::read_loop(int out_fd, int err_fd, int wake_fd) {
  std::array<std::uint8_t, 65536> buffer;
  int fd_out = out_fd, fd_err = err_fd;
  std::array<pollfd, 3> fds{pollfd{wake_fd, POLLIN, 0}, pollfd{fd_out, POLLIN, 0}, pollfd{fd_err, POLLIN, 0}};
  std::string err_text, last_error;
  bool awaiting_ready = false;  // a restarted helper has not said it records yet
  int restarts = 0;
  auto run_started = std::chrono::steady_clock::now();
  // Waits for stop()'s wake-up at most `limit` (forever when negative); true when it came.
  auto woken_within = [&](int limit_ms) {
    pollfd p{wake_fd, POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, limit_ms);
      if (n < 0 && errno == EINTR) continue;
      return n != 0;
    }
  };
  auto take_line = [&](std::string_view line) {
    if (line.starts_with("error: ")) last_error = line.substr(7);
    if (awaiting_ready && line.starts_with("ready: ")) {
      awaiting_ready = false;
      notify({SystemAudioNotice::Kind::Resumed, seconds_since_start(), "", 0, false});
    }
  };
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -fds[i].fd - 1;                            // end of stream: poll ignores negative descriptors
        if (i == 2 && !err_text.empty()) take_line(err_text);  // a last line without its line feed
        continue;
      }
      if (i == 1) {
        MutexLock guard(lock_);
        assembler_.append(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), samples_);
        continue;
      }
      // Standard error is drained so a chatty helper never blocks on a full pipe; its error
      // lines give an end its reason, its ready line a restart its success.
      err_text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
      for (std::size_t end; (end = err_text.find('\n')) != std::string::npos; err_text.erase(0, end + 1))
        take_line(std::string_view(err_text.data(), end));
      if (err_text.size() > 4096) err_text.clear();  // no line feed in sight: not a line worth keeping
    }
    if (fds[1].fd >= 0 || fds[2].fd >= 0) continue;

    // Both pipes closed without stop(): the helper ended on its own.
    pid_t pid;
    {
      MutexLock guard(lock_);
      pid = pid_;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      MutexLock guard(lock_);
      reaped_status_ = status;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() - run_started >= kSteadyRun) restarts = 0;
    const bool retry = restart_ && !target_ && output_may_come_back(code) && restarts < kMaxRestarts;
    notify({SystemAudioNotice::Kind::Ended, seconds_since_start(),
            last_error.empty() ? status_text(status) : last_error, code, retry});
    if (!retry || woken_within(static_cast<int>(kRestartDelay.count()))) break;

    ++restarts;
    auto spawned = spawn_helper(binary_, target_);
    if (!spawned) {
      notify({SystemAudioNotice::Kind::Ended, seconds_since_start(), spawned.error().message, -1, false});
      break;
    }
    {
      // The time without a helper is silence in the track, so what follows stays in time.
      MutexLock guard(lock_);
      const auto due = static_cast<std::size_t>(seconds_since_start() * 16000.0);
      if (samples_.size() < due) samples_.resize(due, 0.0f);
      assembler_.reset();
      pid_ = spawned->pid;
      reaped_status_.reset();
    }
    ::close(fd_out);
    ::close(fd_err);
    fd_out = spawned->out;
    fd_err = spawned->err;
    fds[1] = pollfd{fd_out, POLLIN, 0};
    fds[2] = pollfd{fd_err, POLLIN, 0};
    err_text.clear();
    last_error.clear();
    awaiting_ready = true;
    run_started = std::chrono::steady_clock::now();
  }
  // Only stop() ends this thread (its wake-up stays unread, so this returns at once after it).
  woken_within(-1);
  // The wake pipe stays open until stop() has joined this thread, so its write never meets a closed pipe.
  ::close(fd_out);
  ::close(fd_err);
}

std::vector<float> SystemAudioTapSession::stop() {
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
  std::vector<float> taken;
  MutexLock guard(lock_);
  taken.swap(samples_);
  return taken;
}

void SystemAudioTapSession::copy_received(std::size_t from, std::vector<float>& out) const {
  MutexLock guard(lock_);
  if (from < samples_.size())
    out.insert(out.end(), samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end());
}

std::size_t SystemAudioTapSession::received_samples() const {
  MutexLock guard(lock_);
  return samples_.size();
}

}  // namespace corvane::app
