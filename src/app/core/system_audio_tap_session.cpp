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

SystemAudioTapSession::~SystemAudioTapSession() { stop(); }

Status SystemAudioTapSession::start(const std::string& tap_binary_path, std::optional<std::int32_t> target_pid) {
  // A helper still running would be orphaned with its reader still writing here: it is ended first.
  if (pid_ > 0) stop();
  {
    std::lock_guard guard(lock_);
    samples_.clear();  // keeps the storage
    assembler_.reset();
  }
  int out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  auto fail = [&](int error) {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &wake[0], &wake[1]}) close_fd(*fd);
    return make_error(std::strerror(error));
  };
  if (!make_pipe(out) || !make_pipe(err) || !make_pipe(wake)) return fail(errno);

  std::vector<std::string> args{tap_binary_path};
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
  const int spawned = ::posix_spawn(&pid, tap_binary_path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return fail(spawned);

  close_fd(out[1]);
  close_fd(err[1]);
  pid_ = pid;
  wake_write_ = wake[1];
  wake_read_ = wake[0];
  reader_ = std::thread([this, o = out[0], e = err[0], w = wake[0]] { read_loop(o, e, w); });
  return {};
}

void SystemAudioTapSession::read_loop(int out_fd, int err_fd, int wake_fd) {
  std::array<std::uint8_t, 65536> buffer;
  std::array<pollfd, 3> fds{pollfd{wake_fd, POLLIN, 0}, pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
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
        fds[i].fd = -fds[i].fd - 1;  // end of stream: poll ignores negative descriptors
        continue;
      }
      // Standard error is drained so a chatty helper never blocks on a full pipe; nothing reads it.
      if (i != 1) continue;
      std::lock_guard guard(lock_);
      assembler_.append(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), samples_);
    }
  }
  // The wake pipe stays open until stop() has joined this thread, so its write never meets a closed pipe.
  ::close(out_fd);
  ::close(err_fd);
}

std::vector<float> SystemAudioTapSession::stop() {
  if (pid_ > 0) {
    // Readers first, so no chunk lands after the samples are taken; bytes still in the pipe are dropped.
    const char wake = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_write_, &wake, 1);
    if (reader_.joinable()) reader_.join();
    close_fd(wake_write_);
    close_fd(wake_read_);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGTERM);
      // A helper that ignores SIGTERM must not freeze the application: it is killed after a grace period.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTermGraceSeconds);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        ::usleep(2000);
      }
    }
    pid_ = -1;
  }
  std::vector<float> taken;
  std::lock_guard guard(lock_);
  taken.swap(samples_);
  return taken;
}

void SystemAudioTapSession::copy_received(std::size_t from, std::vector<float>& out) const {
  std::lock_guard guard(lock_);
  if (from < samples_.size()) out.insert(out.end(), samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end());
}

std::size_t SystemAudioTapSession::received_samples() const {
  std::lock_guard guard(lock_);
  return samples_.size();
}

}  // namespace corvane::app
