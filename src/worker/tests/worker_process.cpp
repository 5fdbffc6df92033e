/*
 * Runs the worker program as a child process whose standard input, output and error are pipes, so
 * tests can talk to it the way a real client would. The constructor spawns the child and keeps
 * only the parent's ends of the pipes. The send methods write frames to the child's input, while
 * reply and drain_output read its output. Closing the input is how a test signals end of input.
 * The destructor closes input before it waits, so the worker sees end of file and can exit before
 * it is reaped.
 */
#include "worker_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "corvane/llm/framing.h"

extern char** environ;

namespace corvane::worker::testing {
// Both paths come from macros that the build defines.
std::string worker_program() { return CORVANE_WORKER_PROGRAM; }
std::string tiny_model() { return CORVANE_TINY_MODEL; }

WorkerProcess::WorkerProcess(const std::string& program) {
  ::signal(SIGPIPE, SIG_IGN);  // a worker that has ended must not kill the test
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the raw pipe ends out of the child; only the copies duplicated onto
  // descriptors 0, 1 and 2 survive the exec.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ);
  // The parent closes the child's ends so that reads on out_ and err_ see end of file once the
  // child exits, instead of blocking forever.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("spawn failed: " + program);
}

WorkerProcess::~WorkerProcess() {
  close_input();
  // Waiting happens before out_ and err_ are closed, because wait() still reads err_.
  if (pid_ > 0) wait();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool WorkerProcess::send_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(in_, bytes.data(), bytes.size());
    // A zero-byte write or any other error means the worker is gone; with SIGPIPE ignored, this
    // shows up as a failed write.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

bool WorkerProcess::send(std::string_view body) {
  // For example, a body of "abc" goes out as a length header for 3 followed by the three bytes,
  // all in one send_bytes call.
  return send_bytes(llm::frame_header(static_cast<uint32_t>(body.size())) + std::string(body));
}

std::optional<std::string> WorkerProcess::reply() {
  auto frame = llm::read_frame(out_);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::optional<std::string> WorkerProcess::request(std::string_view body) {
  if (!send(body)) return std::nullopt;
  return reply();
}

void WorkerProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  // Resetting to -1 makes a second call, such as the one from the destructor, do nothing.
  in_ = -1;
}

std::string WorkerProcess::drain_output() {
  std::string all;
  char buf[4096];
  while (true) {
    // This blocks until the worker closes its standard output, which normally happens when it
    // exits.
    ssize_t got = ::read(out_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    all.append(buf, static_cast<std::size_t>(got));
  }
  return all;
}

int WorkerProcess::wait() {
  if (pid_ <= 0) return -1;
  char buf[4096];
  while (true) {  // standard error closes when the worker exits
    // Standard error is read to its end before waitpid, so a worker that writes a lot of
    // diagnostics never stalls on a full pipe while the parent waits.
    ssize_t got = ::read(err_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    stderr_text_.append(buf, static_cast<std::size_t>(got));
  }
  int status = 0;
  // The raw status is returned undecoded; callers apply WIFEXITED, WEXITSTATUS and the related
  // macros themselves.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // With pid_ at -1, later calls return -1 and the destructor skips waiting.
  pid_ = -1;
  return status;
}

}  // namespace corvane::worker::testing
