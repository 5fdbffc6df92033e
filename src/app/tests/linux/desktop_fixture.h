// Helpers of the real-desktop tests: child processes, and the entry fixture as one whose
// reports are read without blocking while the main loop is pumped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/testing/support.h"
#include "main_loop.h"

namespace corvane::app::testing_desktop {

// A child process, terminated and reaped when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Waits (pumping the main loop) until the child has ended and reaps it: its exit status, or
  // -1 when a signal ended it; nothing when it is still running after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = pid_ > 0 && pump_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// The entry fixture program in its own process; its report lines are collected as they come.
class EntryApp {
 public:
  explicit EntryApp(std::vector<std::string> args, bool accessible = true) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      if (!accessible) setenv("NO_AT_BRIDGE", "1", 1);
      std::vector<char*> argv;
      static std::string program = CORVANE_ENTRY_FIXTURE;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    fcntl_nonblock();
  }
  ~EntryApp() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads what the fixture wrote so far.
  void poll() {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial_.append(buf, size_t(n));
    }
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
  // Pumps the main loop until a line equal to `line` arrived.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return pump_until(
        [&] {
          poll();
          for (const auto& l : lines)
            if (l == line) return true;
          return false;
        },
        limit);
  }
  // The last report of one entry ("plain" or "password"), or "" when none came.
  std::string last(const std::string& entry) {
    poll();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->rfind(entry + "=", 0) == 0) return it->substr(entry.size() + 1);
    }
    return "";
  }

  std::vector<std::string> lines;
  pid_t pid() const { return pid_; }

 private:
  void fcntl_nonblock() { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string partial_;
};

// Standard error caught in a file while `fn` runs.
inline std::string stderr_of(const std::function<void()>& fn) {
  corvane::testing::TempDir dir;
  const std::string log = dir / "stderr";
  const int saved = dup(2);
  const int file = open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(file, 2);
  fn();
  dup2(saved, 2);
  close(saved);
  close(file);
  return corvane::testing::read_file(log);
}

}  // namespace corvane::app::testing_desktop
