// Test helper: the real worker program as a child process over pipes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::worker::testing {

class WorkerProcess {
 public:
  explicit WorkerProcess(const std::string& program);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Raw bytes into the worker's standard input; false when the worker is gone.
  bool send_bytes(std::string_view bytes);
  // One frame: 4-byte big-endian length, then the body.
  bool send(std::string_view body);
  // The next reply body, or nothing when standard output ended first.
  std::optional<std::string> reply();
  // send() then reply().
  std::optional<std::string> request(std::string_view body);
  void close_input();
  // Everything left on standard output until it ends.
  std::string drain_output();
  // Waits for the exit; the raw wait status.
  int wait();
  // What the worker wrote to standard error (read after wait()).
  const std::string& stderr_text() const { return stderr_text_; }

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string stderr_text_;
};

// Path of the built worker and of the tiny model.
std::string worker_program();
std::string tiny_model();

}  // namespace corvane::worker::testing
